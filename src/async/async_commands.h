// kCmdAsyncQuery, kCmdAsyncCheck and kCmdAsyncCancel: submit, check and cancel an asynchronous query.
#ifndef BEKOBJ_ASYNC_ASYNC_COMMANDS_H_
#define BEKOBJ_ASYNC_ASYNC_COMMANDS_H_

#include <cstdint>

#include "commands/command_context.h"

namespace bek::async {

// Each takes P0 to P3 (P3: the field list of a query, the query id of a check
// or cancel) and comes to the result code and, on success, the server's
// response unchanged.
CommandResult AsyncQuery(const CommandContext& context,
                         const CommandParams& params);
CommandResult AsyncCheck(const CommandContext& context,
                         const CommandParams& params);
CommandResult AsyncCancel(const CommandContext& context,
                          const CommandParams& params);

}  // namespace bek::async

#endif  // BEKOBJ_ASYNC_ASYNC_COMMANDS_H_
