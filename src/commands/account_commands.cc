// kCmdCheckAccount, kCmdChangePassword, kCmdUpdateAllowedAccounts,
// kCmdOpenPage and kCmdSalesAuth. The four web commands go through one table:
// parameter count, account test, URL template and the order in which the
// parameters fill it.
#include "commands/account_commands.h"

#include <bekobj/bekobj.h>

#include <array>
#include <string>

#include "base/url_encode.h"
#include "commands/service_call.h"
#include "commands/service_url.h"
#include "stats/request_trace.h"

namespace bek::commands {
namespace {

// The page number (P3 of kCmdOpenPage) is sent as the number it reads as.
constexpr int kPageNumber = -1;
constexpr int kNoValue = -2;

struct WebCommand {
  size_t param_count;
  // The parameter whose account must be allowed, or -1 for none.
  int account_param;
  const char* url_template;
  // The parameters in template order (kPageNumber: P3 as a number); the
  // list ends at the first kNoValue.
  std::array<int, 5> values;
  // Whether the server's response is the command's data.
  bool returns_data;
};

constexpr WebCommand kCheckAccount = {
    5,
    2,
    "http://%s/%s/checkacc.aspx?sid=%s&bid=%s&aid=%s&pwd=%s&kpid=%s",
    {0, 1, 2, 3, 4},
    true};
constexpr WebCommand kChangePassword = {
    5,
    2,
    "http://%s/%s/changepwd.aspx?SID=%s&BID=%s&AID=%s&oldpwd=%s&newpwd=%s",
    {0, 1, 2, 3, 4},
    true};
constexpr WebCommand kOpenPage = {
    5,
    2,
    "http://%s/%s/openpage.aspx?sid=%s&bid=%s&aid=%s&pc=%d&kpid=%s",
    {0, 1, 2, kPageNumber, 4},
    false};
// The page names "bid" first: it takes P1, and "sid" takes P0.
constexpr WebCommand kSalesAuth = {2,
                                   -1,
                                   "http://%s/%s/salesauth.aspx?bid=%s&sid=%s",
                                   {1, 0, kNoValue, kNoValue, kNoValue},
                                   true};

CommandResult RunWebCommand(const WebCommand& command,
                            const CommandContext& context,
                            const CommandParams& p) {
  if (p.size() != command.param_count) {
    stats::LogWrongParameterCount(p.size(), command.param_count);
    return {BadParameters, Block()};
  }
  // Unused entries stay empty; the template has no placeholder for them.
  std::array<std::string, 5> values;
  for (size_t i = 0; i < values.size(); ++i) {
    const int index = command.values[i];
    if (index == kNoValue) break;
    values[i] = index == kPageNumber ? std::to_string(TextToInt(p[3]))
                                     : p[static_cast<size_t>(index)];
  }
  if (command.account_param >= 0 &&
      !context.accounts.IsAccountAllowed(
          p[static_cast<size_t>(command.account_param)])) {
    stats::LogRequestRefused("account not allowed");
    return {AccountDenied, Block()};
  }
  const std::string url =
      BuildServiceUrl(context.settings, command.url_template,
                      {values[0], values[1], values[2], values[3], values[4]});
  CommandResult result = CallService(context, url);
  if (!command.returns_data) result.block = Block();
  return result;
}

}  // namespace

CommandResult CheckAccount(const CommandContext& context,
                           const CommandParams& params) {
  return RunWebCommand(kCheckAccount, context, params);
}

CommandResult ChangePassword(const CommandContext& context,
                             const CommandParams& params) {
  return RunWebCommand(kChangePassword, context, params);
}

int32_t OpenPage(const CommandContext& context, const CommandParams& params) {
  return RunWebCommand(kOpenPage, context, params).code;
}

CommandResult SalesAuth(const CommandContext& context,
                        const CommandParams& params) {
  return RunWebCommand(kSalesAuth, context, params);
}

int32_t UpdateAllowedAccounts(IAllowedAccounts& accounts,
                              const CommandParams& params) {
  if (params.size() != 2) {
    stats::LogWrongParameterCount(params.size(), 2);
    return BadParameters;
  }
  accounts.SetAccountAllowed(params[0], TextToInt(params[1]) >= 1);
  return Ok;
}

}  // namespace bek::commands
