// The common service call of every web command.
#ifndef BEKOBJ_COMMANDS_SERVICE_CALL_H_
#define BEKOBJ_COMMANDS_SERVICE_CALL_H_

#include <cstdint>
#include <string>

namespace bek {

class CHttpClient;

// How long one server call may take, connection included.
inline constexpr int32_t kRequestTimeoutMs = 120000;

namespace commands {

// One timed GET of `url` with its log line; 0, 1, 3 or 4. Writes the out
// values only on 0 (the block is a new[] array owned by the caller; with
// `data` null it is freed). `client` may be null: not connected (3). A URL
// longer than kMaxUrlLength (http/crack_url.h) is not sent: 1, with a log
// line saying so.
int32_t CallService(CHttpClient* client, const std::string& url,
                    unsigned char** data, int32_t& length);

}  // namespace commands
}  // namespace bek

#endif  // BEKOBJ_COMMANDS_SERVICE_CALL_H_
