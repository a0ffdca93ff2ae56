// The common service call of every web command.
#ifndef BEKOBJ_COMMANDS_SERVICE_CALL_H_
#define BEKOBJ_COMMANDS_SERVICE_CALL_H_

#include <cstdint>
#include <string>

#include "commands/command_context.h"

namespace bek {

class CHttpClient;

namespace commands {

// One timed GET of `url` with its log line, each wait for data bounded by
// `timeout_ms`; Ok, NoResponse, NotConnected or
// HttpError. Only Ok carries a block: the server's body followed by a zero
// byte that the length leaves out. `client` may be null: not connected. A
// URL longer than kMaxUrlLength (http/crack_url.h) is not sent: NoResponse,
// with a log line saying so.
CommandResult CallService(CHttpClient* client, const std::string& url,
                          int32_t timeout_ms = kRequestTimeoutMs);

}  // namespace commands
}  // namespace bek

#endif  // BEKOBJ_COMMANDS_SERVICE_CALL_H_
