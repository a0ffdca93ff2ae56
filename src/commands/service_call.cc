// The common service call of every web command.
#include "commands/service_call.h"

#include <bekobj/bekobj.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/url_encode.h"
#include "base/zq_log.h"
#include "http/crack_url.h"
#include "http/http_fetch.h"

namespace bek::commands {

CommandResult CallService(CHttpClient* client, const std::string& url,
                          int32_t timeout_ms) {
  if (client == nullptr) return {NotConnected, Block()};

  if (url.size() > kMaxUrlLength) {
    // The client refuses it whole as well; saying why here is what lets a
    // reader tell this apart from a server that did not answer. The logged
    // copy is masked first and then cut, so no part of a password shows and
    // a huge parameter cannot make a huge line.
    const std::string masked = MaskPasswords(url);
    TheLog()(kLogLevelHttp)
        .Write(
            "Get URL: not sent, URL too long (%zu bytes, limit %zu) URL=%.*s%s",
            url.size(), kMaxUrlLength,
            static_cast<int>(std::min(masked.size(), kMaxUrlLength)),
            masked.c_str(), masked.size() > kMaxUrlLength ? "..." : "");
    return {NoResponse, Block()};
  }

  const auto start = std::chrono::steady_clock::now();
  HttpFetchResult fetched;
  try {
    fetched = HttpFetch(client, url, std::string(), timeout_ms);
  } catch (const std::bad_alloc&) {
    // The body could not be held: reported like a copy that failed.
    fetched = HttpFetchResult();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

  {
    // "Get URL: time=<ms> ms URL=<masked URL>", built in the one string the
    // log then keeps: no format pass and no masked copy of its own.
    static constexpr std::string_view kHead = "Get URL: time=";
    static constexpr std::string_view kMiddle = " ms URL=";
    char ms[16];
    const auto printed =
        std::to_chars(ms, ms + sizeof ms, static_cast<int>(elapsed.count()));
    std::string line;
    line.reserve(kHead.size() + sizeof ms + kMiddle.size() + url.size() +
                 kPasswordMask.size());
    line.append(kHead);
    line.append(ms, printed.ptr);
    line.append(kMiddle);
    AppendMaskedPasswords(line, url);
    TheLog()(kLogLevelHttp).WriteText(std::move(line));
  }
  if (!fetched.ok) {
    // Follows its "Get URL" line on the same thread, which names the URL.
    // The client's reason quotes no query, but is masked all the same.
    const std::string& reason = client->GetFailureReason();
    TheLog()(kLogLevelHttp)
        .Write("Request failed: %s", reason.empty()
                                         ? "the body could not be held (memory)"
                                         : MaskPasswords(reason).c_str());
  }

  if (fetched.ok) return {Ok, Block(std::move(fetched.body), fetched.length)};
  return {fetched.no_status ? NoResponse : HttpError, Block()};
}

}  // namespace bek::commands
