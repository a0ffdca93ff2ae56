// kCmdCheckAccount, kCmdChangePassword, kCmdUpdateAllowedAccounts,
// kCmdOpenPage and kCmdSalesAuth: account check, password change, the
// allowed-account set, page opening and sales authorisation.
#ifndef BEKOBJ_COMMANDS_ACCOUNT_COMMANDS_H_
#define BEKOBJ_COMMANDS_ACCOUNT_COMMANDS_H_

#include <cstdint>

#include "commands/command_context.h"

namespace bek::commands {

// Those that return data carry it only on success (the server's response
// unchanged), as CallService does.
CommandResult CheckAccount(const CommandContext& context,
                           const CommandParams& params);
CommandResult ChangePassword(const CommandContext& context,
                             const CommandParams& params);
// The page's answer is not handed on.
int32_t OpenPage(const CommandContext& context, const CommandParams& params);
CommandResult SalesAuth(const CommandContext& context,
                        const CommandParams& params);
// kCmdUpdateAllowedAccounts calls no server: P0 joins the set when P1 is 1 or
// more, else it leaves it.
int32_t UpdateAllowedAccounts(IAllowedAccounts& accounts,
                              const CommandParams& params);

}  // namespace bek::commands

#endif  // BEKOBJ_COMMANDS_ACCOUNT_COMMANDS_H_
