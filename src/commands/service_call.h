// The common service call of every web command.
#ifndef BEKOBJ_COMMANDS_SERVICE_CALL_H_
#define BEKOBJ_COMMANDS_SERVICE_CALL_H_

#include <cstdint>
#include <string>

#include "commands/command_context.h"

namespace bek {

class CHttpClient;

namespace commands {

// One timed GET of `url` through the context's client, with its log line,
// each wait for data bounded by the context's RequestTimeoutMs(); Ok, NoResponse, NotConnected or HttpError. Only Ok carries a block: the
// server's body followed by a zero byte that the length leaves out. A null
// client means not connected. A URL longer than kMaxUrlLength
// (http/crack_url.h) is not sent: NoResponse, with a log line saying so.
//
// The back-end's health record (the settings' `health`, when there is one)
// is asked first and told what the exchange found. While it holds the
// back-end down, the call makes no attempt: NoResponse at once, with the
// usual "Get URL" line followed by "Request failed: back-end unreachable
// (retry in N ms)".
CommandResult CallService(const CommandContext& context,
                          const std::string& url);

}  // namespace commands
}  // namespace bek

#endif  // BEKOBJ_COMMANDS_SERVICE_CALL_H_
