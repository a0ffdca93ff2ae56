#include "bek-server/bek_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "bek-server/http_server.h"
#include "bek-server/pages.h"

namespace bek::server {
namespace {

// Longest request target served; longer ones get 414 (from the HTTP
// server, before the rest of the line is read).
constexpr std::size_t kMaxTargetSize = 8192;
// Request bodies are never used; a larger one is refused.
constexpr std::size_t kMaxPayloadSize = 64 * 1024;

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch())
                          .count() %
                      1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

// The path for a log line: printable, and short.
std::string LoggablePath(std::string_view path) {
  constexpr std::size_t kLoggedPathMax = 80;
  return path.empty() ? std::string("-") : LogSafe(path, kLoggedPathMax);
}

}  // namespace

std::string RequestRecord::Text() const {
  std::string text = what + " -> " + std::to_string(http_status);
  if (!status.empty()) text += " " + status;
  return text;
}

struct BekServer::Impl {
  explicit Impl(ServerOptions options)
      : model(std::move(options.data),
              ModelOptions{options.async_delay, options.expiry,
                           options.max_queries, std::move(options.steady_now),
                           std::move(options.wall_now)}),
        log_sink(std::move(options.log_sink)),
        on_request(std::move(options.on_request)),
        idle_timeout(options.idle_timeout),
        header_timeout(options.header_timeout),
        threads(options.threads),
        latency_ms(options.latency.count()) {}

  // The page for a request, and its report.
  void Handle(const HttpRequest& request, HttpResponse* response);
  void ReportRefused(const HttpRequest& request, const HttpResponse& response);
  // Hands `record` to on_request and its line to log_sink.
  void Report(const RequestRecord& record);
  bool Reporting() const { return log_sink || on_request; }

  // Safe from any thread.
  BekModel model;

  // Constant after construction.
  const std::function<void(std::string_view)> log_sink;
  const std::function<void(const RequestRecord&)> on_request;
  const std::chrono::milliseconds idle_timeout;
  const std::chrono::milliseconds header_timeout;
  const int threads;

  std::atomic<int64_t> latency_ms;
  std::atomic<uint64_t> handled{0};
  // Wakes WaitForHandled; handled_mutex orders a count with a waiter's
  // test of it.
  std::mutex handled_mutex;
  std::condition_variable handled_changed;

  // Serializes the log_sink and on_request calls, so that lines never
  // interleave and records come in the order of the lines.
  std::mutex log_mutex;

  // Touched only by the owning thread (Start, Stop).
  std::unique_ptr<HttpServer> http;
  std::atomic<int> bound_port{-1};
};

void BekServer::Impl::Handle(const HttpRequest& request,
                             HttpResponse* response) {
  const std::string path = DecodeUrl(request.path, /*plus_is_space=*/false);
  RequestRecord record;
  record.what = request.method + " " + LoggablePath(path);
  [&] {
    if (request.method != "GET" && request.method != "HEAD") {
      response->status = 405;
      response->headers.emplace_back("Allow", "GET, HEAD");
      response->body = "method not allowed\n";
      return;
    }
    const std::optional<std::string> page = PageName(path);
    if (!page.has_value() || !IsKnownPage(*page)) {
      response->status = 404;
      response->body = "unknown page\n";
      return;
    }
    const std::vector<QueryParam> params = ParseQuery(request.query);
    record.page = *page;
    record.what = *page;
    if (!params.empty()) record.what += " " + DescribeParams(params);

    PageReply reply = HandlePage(model, *page, params);
    record.status = reply.status;
    response->status = reply.http_status;
    response->content_type = "application/octet-stream";
    response->body = std::move(reply.body);
  }();
  if (!Reporting()) return;
  record.http_status = response->status;
  Report(record);
}

void BekServer::Impl::ReportRefused(const HttpRequest& request,
                                    const HttpResponse& response) {
  if (!Reporting()) return;
  constexpr std::size_t kLoggedMethodMax = 16;
  RequestRecord record;
  record.what =
      (request.method.empty() ? std::string("-")
                              : LogSafe(request.method, kLoggedMethodMax)) +
      " " + LoggablePath(request.path);
  record.http_status = response.status;
  Report(record);
}

void BekServer::Impl::Report(const RequestRecord& record) {
  // A failed report must not take the request down with it.
  try {
    const std::string line =
        log_sink ? Timestamp() + " " + record.Text() : std::string();
    std::lock_guard lock(log_mutex);
    if (on_request) {
      try {
        on_request(record);
      } catch (...) {
      }
    }
    if (log_sink) log_sink(line);
  } catch (...) {
  }
}

BekServer::BekServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

BekServer::~BekServer() { Stop(); }

int BekServer::Start(const std::string& host, int port, std::string* error) {
  auto fail = [error](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return -1;
  };
  if (impl_->http) return fail("server already running");
  if (port < 0 || port > 65535) return fail("port out of range");

  // The event loops format local times (localtime_r), and the C library
  // sets up its time-zone state on the first such call. Doing it here,
  // before any loop exists, keeps that one-time write off the loops.
  tzset();

  HttpServerOptions http_options;
  http_options.max_target = kMaxTargetSize;
  http_options.max_body = kMaxPayloadSize;
  http_options.idle_timeout = impl_->idle_timeout;
  http_options.header_timeout = impl_->header_timeout;
  http_options.threads = impl_->threads;
  Impl* impl = impl_.get();
  HttpCallbacks callbacks;
  // Counted here, before the latency is waited out and before the answer
  // exists: a client holding an answer finds its request counted.
  callbacks.hold = [impl](const HttpRequest&) {
    {
      std::lock_guard<std::mutex> lock(impl->handled_mutex);
      impl->handled.fetch_add(1);
    }
    impl->handled_changed.notify_all();
    return std::chrono::milliseconds(impl->latency_ms.load());
  };
  callbacks.handle = [impl](const HttpRequest& request,
                            HttpResponse* response) {
    impl->Handle(request, response);
  };
  callbacks.refused = [impl](const HttpRequest& request,
                             const HttpResponse& response) {
    impl->ReportRefused(request, response);
  };
  auto http = std::make_unique<HttpServer>(std::move(http_options),
                                           std::move(callbacks));
  std::string why;
  const int bound = http->Start(host, port, &why);
  if (bound <= 0) return fail(why);
  impl_->http = std::move(http);
  impl_->bound_port.store(bound);
  return bound;
}

void BekServer::Stop() {
  if (!impl_->http) return;
  impl_->http->Stop();
  impl_->http.reset();
  impl_->bound_port.store(-1);
}

bool BekServer::running() const { return impl_->bound_port.load() > 0; }

int BekServer::port() const { return impl_->bound_port.load(); }

uint64_t BekServer::HandledCount() const { return impl_->handled.load(); }

bool BekServer::WaitForHandled(uint64_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->handled_mutex);
  return impl_->handled_changed.wait_for(
      lock, timeout, [&] { return impl_->handled.load() >= count; });
}

BekModel& BekServer::model() { return impl_->model; }

void BekServer::SetLatency(std::chrono::milliseconds latency) {
  impl_->latency_ms.store(latency.count());
}

}  // namespace bek::server
