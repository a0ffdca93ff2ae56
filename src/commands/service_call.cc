// The common service call of every web command.
#include "commands/service_call.h"

#include <bekobj/bekobj.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "base/url_encode.h"
#include "base/zq_log.h"
#include "http/crack_url.h"
#include "http/http_fetch.h"

namespace bek::commands {

CommandResult CallService(CHttpClient* client, const std::string& url) {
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
    fetched = HttpFetch(client, url, std::string(), kRequestTimeoutMs);
  } catch (const std::bad_alloc&) {
    // The body could not be held: reported like a copy that failed.
    fetched = HttpFetchResult();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

  TheLog()(kLogLevelHttp)
      .Write("Get URL: time=%d ms URL=%s", static_cast<int>(elapsed.count()),
             MaskPasswords(url).c_str());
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
