// The common service call of every web command.
#include "commands/service_call.h"

#include <bekobj/bekobj.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/url_encode.h"
#include "base/zq_log.h"
#include "http/backend_health.h"
#include "http/crack_url.h"
#include "http/http_client.h"
#include "http/http_fetch.h"
#include "stats/request_trace.h"
#include "stats/statistics.h"

namespace bek::commands {

namespace {

// Room for " cmd=<n> cookie=<n>".
constexpr size_t kTagRoom = 40;

// "Get URL: time=<ms> ms URL=<masked URL> cmd=<n> cookie=<n>", built in the
// one string the log then keeps: no format pass and no masked copy of its
// own. The masked URL holds no blank, so the request's tag after it is read
// off unambiguously. `secure`, when
// known, is whether the client spoke TLS: the URL then shows the scheme
// actually used (a URL the command built with http may have gone out as TLS,
// on port 443 or by the tls setting, and an https one as plain text).
void LogGetUrl(std::chrono::milliseconds elapsed, const std::string& url,
               std::optional<bool> secure) {
  static constexpr std::string_view kHead = "Get URL: time=";
  static constexpr std::string_view kMiddle = " ms URL=";
  char ms[16];
  const auto printed =
      std::to_chars(ms, ms + sizeof ms, static_cast<int>(elapsed.count()));
  std::string line;
  line.reserve(kHead.size() + sizeof ms + kMiddle.size() + url.size() +
               kPasswordMask.size() + kTagRoom);
  line.append(kHead);
  line.append(ms, printed.ptr);
  line.append(kMiddle);
  std::string_view sent = url;
  if (secure == true && sent.substr(0, 7) == "http://") {
    line.append("https://");
    sent.remove_prefix(7);
  } else if (secure == false && sent.substr(0, 8) == "https://") {
    line.append("http://");
    sent.remove_prefix(8);
  }
  AppendMaskedPasswords(line, sent);
  stats::AppendRequestTag(line);
  TheLog()(kLogLevelHttp).WriteText(std::move(line));
}

// "Request failed: <reason> cmd=<n> cookie=<n>", after the request's "Get
// URL" line on the same thread.
void LogRequestFailed(std::string_view reason) {
  stats::LogRequestLine("Request failed: ", reason);
}

}  // namespace

CommandResult CallService(const CommandContext& context,
                          const std::string& url) {
  CHttpClient* const client = context.client;
  if (client == nullptr) {
    stats::LogRequestRefused("not connected");
    return {NotConnected, Block()};
  }

  if (url.size() > kMaxUrlLength) {
    // The client refuses it whole as well; saying why here is what lets a
    // reader tell this apart from a server that did not answer. The logged
    // copy is masked first and then cut, so no part of a password shows and
    // a huge parameter cannot make a huge line.
    const std::string masked = MaskPasswords(url);
    std::string tag;
    stats::AppendRequestTag(tag);
    TheLog()(kLogLevelHttp)
        .Write(
            "Get URL: not sent, URL too long (%zu bytes, limit %zu) "
            "URL=%.*s%s%s",
            url.size(), kMaxUrlLength,
            static_cast<int>(std::min(masked.size(), kMaxUrlLength)),
            masked.c_str(), masked.size() > kMaxUrlLength ? "..." : "",
            tag.c_str());
    return {NoResponse, Block()};
  }

  CBackendHealth* const health = context.settings.health.get();
  const auto start = std::chrono::steady_clock::now();
  CBackendHealth::Admission admission;
  if (health != nullptr) admission = health->Admit();
  if (!admission.go) {
    // No exchange: nothing in flight and no latency to count.
    LogGetUrl(std::chrono::milliseconds(0), url, std::nullopt);
    char reason[64];
    std::snprintf(reason, sizeof reason,
                  "back-end unreachable (retry in %u ms)",
                  static_cast<unsigned>(admission.retry_in_ms));
    LogRequestFailed(reason);
    return {NoResponse, Block()};
  }

  stats::Registry& statistics = stats::TheStatistics();
  HttpFetchResult fetched;
  {
    const stats::GaugeHold in_flight(statistics.in_flight);
    try {
      fetched =
          HttpFetch(client, url, std::string(), context.RequestTimeoutMs());
    } catch (const std::bad_alloc&) {
      // The body could not be held: reported like a copy that failed.
      fetched = HttpFetchResult();
    }
  }
  // A failure to hold the body still heard the server; the client's verdict
  // stands either way.
  if (health != nullptr) health->Report(admission, client->GetLastReach());
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const stats::RequestTrace* request = stats::CurrentRequest();
  statistics.CountExchange(request != nullptr ? request->cmd : 0, took);

  LogGetUrl(std::chrono::duration_cast<std::chrono::milliseconds>(took), url,
            client->LastRequestSecure());
  if (!fetched.ok) {
    // The client's reason quotes no query, but is masked all the same.
    const std::string& reason = client->GetFailureReason();
    LogRequestFailed(reason.empty() ? "the body could not be held (memory)"
                                    : MaskPasswords(reason));
  }

  if (fetched.ok) return {Ok, Block(std::move(fetched.body), fetched.length)};
  return {fetched.no_status ? NoResponse : HttpError, Block()};
}

}  // namespace bek::commands
