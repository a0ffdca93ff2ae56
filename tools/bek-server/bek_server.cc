#include "bek-server/bek_server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "bek-server/pages.h"

namespace bek::server {
namespace {

// Longest request target served; longer ones get 414. (The HTTP library
// refuses targets above its own limit before they reach us.)
constexpr std::size_t kMaxTargetSize = 8192;
// Request bodies are never used; anything larger is refused by the library.
constexpr std::size_t kMaxPayloadSize = 64 * 1024;
constexpr int kReadWriteTimeoutSeconds = 5;

// What a request's handler wants logged. The library calls the handler and
// then the logger for a request on the same worker thread, so the handler
// leaves its summary here, tagged with the request's address and target; a
// request the library answered on its own (malformed, target too long) finds
// no summary for itself and is logged from what the library parsed. The
// target guards against a stale summary (one whose logger call never came)
// of an earlier request that lived at the same address.
struct RequestSummary {
  const httplib::Request* request = nullptr;
  std::string target;
  std::string what;    // page and parameters, or method and path
  std::string status;  // body status text, may be empty
};
thread_local RequestSummary t_summary;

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

struct BekServer::Impl {
  explicit Impl(ServerOptions options)
      : model(std::move(options.data),
              ModelOptions{options.async_delay, options.expiry,
                           options.max_queries, std::move(options.steady_now),
                           std::move(options.wall_now)}),
        log_sink(std::move(options.log_sink)),
        keep_alive_seconds(
            options.keep_alive_seconds < 1 ? 1 : options.keep_alive_seconds),
        latency_ms(options.latency.count()) {}

  void Handle(const httplib::Request& request, httplib::Response& response);
  void LogRequest(const httplib::Request& request,
                  const httplib::Response& response);
  // Sleeps for the configured latency, or until Stop.
  void WaitLatency();

  // Safe from any thread.
  BekModel model;

  // Constant after construction.
  const std::function<void(std::string_view)> log_sink;
  const int keep_alive_seconds;

  std::atomic<int64_t> latency_ms;
  std::atomic<uint64_t> handled{0};

  // Serializes log_sink calls, so lines never interleave.
  std::mutex log_mutex;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // Guarded by stop_mutex. Set by Stop while the server winds down.
  bool stopping = false;

  // Touched only by the owning thread (Start, Stop).
  std::unique_ptr<httplib::Server> http;
  std::thread listener;
  std::atomic<int> bound_port{-1};
};

void BekServer::Impl::WaitLatency() {
  const int64_t ms = latency_ms.load();
  if (ms <= 0) return;
  std::unique_lock lock(stop_mutex);
  stop_cv.wait_for(lock, std::chrono::milliseconds(ms),
                   [this] { return stopping; });
}

void BekServer::Impl::Handle(const httplib::Request& request,
                             httplib::Response& response) {
  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  const std::string path =
      DecodeUrl(target.substr(0, question), /*plus_is_space=*/false);
  t_summary = RequestSummary{
      &request, request.target, request.method + " " + LoggablePath(path), {}};
  WaitLatency();

  if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    response.set_content("method not allowed\n", "text/plain");
    return;
  }
  if (target.size() > kMaxTargetSize) {
    response.status = 414;
    response.set_content("request target too long\n", "text/plain");
    return;
  }
  const std::optional<std::string> page = PageName(path);
  if (!page.has_value() || !IsKnownPage(*page)) {
    response.status = 404;
    response.set_content("unknown page\n", "text/plain");
    return;
  }
  const std::vector<QueryParam> params = ParseQuery(
      question == std::string_view::npos ? std::string_view()
                                         : target.substr(question + 1));
  t_summary.what = *page;
  if (!params.empty()) t_summary.what += " " + DescribeParams(params);

  PageReply reply = HandlePage(model, *page, params);
  t_summary.status = reply.status;
  response.status = reply.http_status;
  response.set_content(std::move(reply.body), "application/octet-stream");
}

void BekServer::Impl::LogRequest(const httplib::Request& request,
                                 const httplib::Response& response) {
  const RequestSummary summary = std::exchange(t_summary, RequestSummary{});
  if (!log_sink) return;
  std::string line = Timestamp() + " ";
  if (summary.request == &request && summary.target == request.target) {
    line += summary.what;
    line += " -> " + std::to_string(response.status);
    if (!summary.status.empty()) line += " " + summary.status;
  } else {
    constexpr std::size_t kLoggedMethodMax = 16;
    line +=
        (request.method.empty() ? std::string("-")
                                : LogSafe(request.method, kLoggedMethodMax)) +
        " " + LoggablePath(request.path) + " -> " +
        std::to_string(response.status);
  }
  std::lock_guard lock(log_mutex);
  log_sink(line);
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

  // The worker threads format local times (localtime_r), and the C library
  // sets up its time-zone state on the first such call. Doing it here, before
  // any worker exists, keeps that one-time write off the workers.
  tzset();

  auto http = std::make_unique<httplib::Server>();
  Impl* impl = impl_.get();
  // Every request goes through Handle. Registering no routes also keeps
  // request paths away from the library's regular-expression matching.
  http->set_pre_routing_handler(
      [impl](const httplib::Request& request, httplib::Response& response) {
        impl->handled.fetch_add(1);
        try {
          impl->Handle(request, response);
        } catch (...) {
          response.status = 500;
          response.set_content("internal error\n", "text/plain");
        }
        return httplib::Server::HandlerResponse::Handled;
      });
  http->set_logger([impl](const httplib::Request& request,
                          const httplib::Response& response) {
    try {
      impl->LogRequest(request, response);
    } catch (...) {
      // A failed log line must not take the request down with it.
    }
  });
  // The library's default also sets SO_REUSEPORT, which lets a second
  // server bind a port that is in use and share its connections. Only
  // SO_REUSEADDR (a quick restart on the same port) is wanted.
  http->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http->set_keep_alive_timeout(impl_->keep_alive_seconds);
  http->set_read_timeout(kReadWriteTimeoutSeconds, 0);
  http->set_write_timeout(kReadWriteTimeoutSeconds, 0);
  http->set_payload_max_length(kMaxPayloadSize);
  http->set_tcp_nodelay(true);

  int bound = -1;
  if (port == 0) {
    bound = http->bind_to_any_port(host);
  } else if (http->bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    return fail("cannot bind " + host + ":" + std::to_string(port));
  }

  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = false;
  }
  auto listen_ended = std::make_shared<std::atomic<bool>>(false);
  httplib::Server* raw = http.get();
  impl_->listener = std::thread([raw, listen_ended] {
    raw->listen_after_bind();
    listen_ended->store(true);
  });
  // The library's stop() only takes effect once the accept loop runs, so
  // Start returns only after that, and Stop can never be missed.
  while (!raw->is_running() && !listen_ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->http = std::move(http);
  if (!raw->is_running()) {
    Stop();
    return fail("server did not start on " + host + ":" +
                std::to_string(bound));
  }
  impl_->bound_port.store(bound);
  return bound;
}

void BekServer::Stop() {
  if (!impl_->http) return;
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->http->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_->http.reset();
  impl_->bound_port.store(-1);
}

bool BekServer::running() const { return impl_->bound_port.load() > 0; }

int BekServer::port() const { return impl_->bound_port.load(); }

uint64_t BekServer::HandledCount() const { return impl_->handled.load(); }

BekModel& BekServer::model() { return impl_->model; }

void BekServer::SetLatency(std::chrono::milliseconds latency) {
  impl_->latency_ms.store(latency.count());
}

}  // namespace bek::server
