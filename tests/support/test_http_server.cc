// Included by its own name: the support folder is on the include path of the
// library's users only.
#include "test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "test_tls.h"

#if defined(BEK_TEST_SERVER_WITHOUT_GTEST)
#include <iostream>
#else
#include <gtest/gtest.h>
#endif

namespace bek::testing {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(BEK_TEST_SERVER_WITHOUT_GTEST)
// The benchmarks build this server without the test framework: a failure
// that a test would record is written to stderr instead, one line each.
struct FailureLine {
  // The object ADD_FAILURE() makes lives to the end of the full statement, so the newline comes
  // after the last value streamed into it.
  ~FailureLine() { std::cerr << '\n'; }
  template <typename T>
  FailureLine& operator<<(const T& value) {
    std::cerr << value;
    return *this;
  }
};
#define ADD_FAILURE() FailureLine() << "test server: "
#endif

// Tests reach their servers on 127.0.0.0/8 and nothing else. libcurl sends a
// request through any proxy the environment names (http_proxy, https_proxy,
// all_proxy), which would carry loopback URLs off this machine; a no_proxy of
// "*" turns every proxy off, also for programs the tests start. Set before
// main, while the process still has a single thread.
[[maybe_unused]] const bool kProxiesOff = ::setenv("no_proxy", "*", 1) == 0;

// Loopback addresses a fixed-port server tries in turn, so that parallel test
// processes wanting the same port each get one: 127.0.0.1, then 127.0.0.2 up
// to 127.0.0.kFixedPortAddresses.
constexpr uint32_t kFixedPortAddresses = 64;

// A request head larger than this is not HTTP we want to read; the
// connection is dropped (its bytes stay in ReceivedBytes()).
constexpr size_t kMaxHeadBytes = 256 * 1024;
constexpr uint64_t kMaxRequestBody = 64 * 1024 * 1024;
// How often a held response looks at its condition again.
constexpr auto kHoldPoll = std::chrono::milliseconds(5);
// How long a closing connection waits for the client's end before closing
// anyway; closing with unread input would send a reset that could destroy
// the response the client has not read yet.
constexpr auto kLingerBound = std::chrono::seconds(2);

// The sizes are compared first, which lets std::equal walk b without an end of its own. The casts
// to unsigned char keep std::tolower defined for bytes above 127, where char may be negative.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs only; text that is all blank comes back empty. The result is a view of
// the caller's bytes.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string ReasonFor(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Leaves -1 in the caller's variable, so a second call does nothing instead of closing a number
// the process may have reused.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Takes port and host in host byte order, so callers can calculate with addresses: INADDR_LOOPBACK
// + 1 is 127.0.0.2.
sockaddr_in Loopback(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::string HostPortText(uint32_t host, uint16_t port) {
  in_addr address{};
  address.s_addr = htonl(host);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(port);
}

std::string LoopbackHostPort(uint16_t port) {
  return HostPortText(INADDR_LOOPBACK, port);
}

// What an OpenSSL call that returned `result` on `ssl` waits for: POLLIN or
// POLLOUT, or 0 when the call failed for good.
short SslWaitEvents(SSL* ssl, int result) {
  // SSL_get_error also looks at the thread's error queue, where leftovers of an earlier failure
  // could be misread; the callers empty that queue when an operation has failed for good.
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    default:
      return 0;
  }
}

}  // namespace

// One accepted connection, served by its own thread. `fd` and `id` are
// constant while the thread runs; the thread closes fd before setting done.
struct TestHttpServer::Connection {
  int fd = -1;
  int id = 0;
  SSL* ssl = nullptr;  // owned by the connection's thread; null for plain
  std::thread thread;
  // Set as the thread's last act, so the acceptor can join a connection marked done without
  // waiting for any I/O.
  std::atomic<bool> done{false};
};

int RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<int>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
        return EqualsIgnoreCase(header.first, name);
      }));
}

// The first match wins, and an absent header gives the same empty string as one sent without a
// value; HeaderCount tells the two apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return "";
}

ScriptedResponse ScriptedResponse::Ok(std::string body) {
  ScriptedResponse response;
  response.body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::Status(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::NoAnswer() {
  ScriptedResponse response;
  response.no_answer = true;
  return response;
}

ScriptedResponse ScriptedResponse::Reset() {
  ScriptedResponse response;
  response.reset = true;
  return response;
}

// Answer sends these bytes in place of the status line, headers and body, and closes the
// connection afterwards. Empty bytes count as no raw answer, so Answer then builds a normal
// response.
ScriptedResponse ScriptedResponse::Raw(std::string bytes) {
  ScriptedResponse response;
  response.raw = std::move(bytes);
  return response;
}

// Appends, so using one name twice sends the header twice. Like the other setters it returns the
// object itself, so a chain on a temporary must be copied or consumed within the same statement.
ScriptedResponse& ScriptedResponse::Header(std::string name,
                                           std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedResponse& ScriptedResponse::Delay(std::chrono::milliseconds value) {
  delay = value;
  return *this;
}

ScriptedResponse& ScriptedResponse::Drip(size_t bytes,
                                         std::chrono::milliseconds interval) {
  drip_bytes = bytes;
  drip_interval = interval;
  return *this;
}

ScriptedResponse& ScriptedResponse::AnnounceLength(uint64_t length) {
  content_length = length;
  return *this;
}

ScriptedResponse& ScriptedResponse::OmitContentLength() {
  omit_content_length = true;
  return *this;
}

ScriptedResponse& ScriptedResponse::EndlessBody() {
  endless_body = true;
  return *this;
}

ScriptedResponse& ScriptedResponse::Close() {
  close = true;
  return *this;
}

// The count covers the whole server and includes the held request, which Serve records before
// answering: 2 holds the first request until a second one has arrived. 0 means no hold.
ScriptedResponse& ScriptedResponse::HoldUntilRequests(size_t count) {
  hold_until_requests = count;
  return *this;
}

// The connection's thread polls the gate, and shared ownership keeps it alive for as long as that
// lasts. Combined with HoldUntilRequests, both conditions must be met.
ScriptedResponse& ScriptedResponse::HoldUntil(std::shared_ptr<Gate> value) {
  gate = std::move(value);
  return *this;
}

TestHttpServer::TestHttpServer() { Listen(0, /*report_failure=*/true); }

TestHttpServer::TestHttpServer(uint16_t port) {
  Listen(port, /*report_failure=*/false);
}

// The TLS context must exist before Listen starts the acceptor, because Serve reads ssl_ctx_
// without a lock to decide whether to shake hands. With an unusable identity the server does not
// listen at all, rather than answering in plain text.
TestHttpServer::TestHttpServer(const TlsIdentity& identity) {
  SetUpTls(identity);
  if (ssl_ctx_ != nullptr) Listen(0, /*report_failure=*/true);
}

// The context goes only after Stop has joined the threads, since Handshake uses it from them.
// SSL_CTX_free accepts null, so a plain server needs no check.
TestHttpServer::~TestHttpServer() {
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Sets ssl_ctx_ only once certificate and key have been loaded and found to match; after a failure
// it stays unset, which the constructor takes as the sign not to listen.
void TestHttpServer::SetUpTls(const TlsIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    ADD_FAILURE() << "SSL_CTX_new failed";
    return;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Writes go out in pieces (drip), and a write may be retried with the
  // rest of the buffer after WANT_WRITE.
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(),
                                  static_cast<int>(identity.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(),
                                 static_cast<int>(identity.key_pem.size()));
  X509* cert = cert_bio != nullptr
                   ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr)
                   : nullptr;
  EVP_PKEY* key = key_bio != nullptr ? PEM_read_bio_PrivateKey(key_bio, nullptr,
                                                               nullptr, nullptr)
                                     : nullptr;
  const bool usable = cert != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                      SSL_CTX_check_private_key(ctx) == 1;
  // Freed whether or not the setup worked: the context holds references of its own, and these
  // functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!usable) {
    ADD_FAILURE() << "the TLS identity cannot be used";
    SSL_CTX_free(ctx);
    return;
  }
  ssl_ctx_ = ctx;
}

// Runs SSL_accept on the non-blocking socket and waits in WaitFd whenever it asks to read or
// write. Once the SSL object is set up, a protocol error, the deadline, a vanished client and Stop
// all count as a failed handshake.
bool TestHttpServer::Handshake(Connection* connection) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  if (ssl == nullptr || SSL_set_fd(ssl, connection->fd) != 1) {
    SSL_free(ssl);
    return false;
  }
  // From here the thread function in AcceptLoop frees ssl, also when the handshake fails.
  connection->ssl = ssl;
  // A client that stops half-way does not hold the thread for long.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  bool done = false;
  for (;;) {
    const int result = SSL_accept(ssl);
    if (result == 1) {
      done = true;
      break;
    }
    const short events = SslWaitEvents(ssl, result);
    if (events == 0) break;
    if (WaitFd(connection->fd, events, deadline) != WaitResult::kReady) break;
  }
  ERR_clear_error();
  {
    std::lock_guard lock(mutex_);
    if (done) {
      ++tls_handshakes_;
      // A resumed session counts in both totals, so the number of full handshakes is the
      // difference between them.
      if (SSL_session_reused(ssl) == 1) ++tls_resumed_;
    } else {
      ++tls_failed_;
    }
  }
  changed_.notify_all();
  return done;
}

int TestHttpServer::TlsHandshakeCount() const {
  std::lock_guard lock(mutex_);
  return tls_handshakes_;
}

int TestHttpServer::TlsResumedCount() const {
  std::lock_guard lock(mutex_);
  return tls_resumed_;
}

int TestHttpServer::TlsFailedHandshakeCount() const {
  std::lock_guard lock(mutex_);
  return tls_failed_;
}

// Failed handshakes count too, so a test that expects a refusal need not run into the timeout: one
// success and one failure satisfy a count of 2.
bool TestHttpServer::WaitForTlsHandshakes(
    size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(tls_handshakes_ + tls_failed_) >= count;
  });
}

// Makes the stop pipe, binds, listens and only then starts the acceptor. A client can connect as
// soon as this returns, since the kernel queues it even before the first accept. After an early
// return there is no acceptor thread, which Stop allows for.
void TestHttpServer::Listen(uint16_t port, bool report_failure) {
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (report_failure) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (report_failure) ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // An ephemeral port is free on 127.0.0.1 by construction. A fixed port may
  // be held by another test process: move on to the next loopback address.
  const uint32_t attempts = port == 0 ? 1 : kFixedPortAddresses;
  bool bound = false;
  for (uint32_t i = 0; i < attempts && !bound; ++i) {
    sockaddr_in address = Loopback(port, INADDR_LOOPBACK + i);
    bound =
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (bound) host_ = INADDR_LOOPBACK + i;
    // Only a taken address is worth another try; a different bind error ends the loop.
    if (!bound && errno != EADDRINUSE) break;
  }
  if (!bound || ::listen(fd, SOMAXCONN) != 0) {
    if (report_failure) {
      ADD_FAILURE() << "bind/listen on 127.0.0.1:" << port << ": "
                    << std::strerror(errno);
    }
    ::close(fd);
    return;
  }
  port_ = BoundPort(fd);
  // Stored before the thread starts: AcceptLoop reads listen_fd_ without a lock, and starting the
  // thread makes this write visible to it.
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

std::string TestHttpServer::HostPort() const {
  return HostPortText(host_, port_);
}

std::string TestHttpServer::Url(std::string_view path) const {
  return (tls() ? "https://" : "http://") + HostPort() + std::string(path);
}

// A queued response serves one request and is taken ahead of the handler and the default response.
void TestHttpServer::Enqueue(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void TestHttpServer::SetDefault(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  default_response_ = std::move(response);
}

void TestHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Returns a copy made under the lock, because connection threads may append to the vector at the
// same moment.
std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool TestHttpServer::WaitForRequests(size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return requests_.size() >= count; });
}

int TestHttpServer::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(received_.size());
}

std::vector<std::string> TestHttpServer::ReceivedBytes() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// The count is a total over all connections. With TLS it counts decrypted bytes, as NoteReceived
// is given what Receive returns.
bool TestHttpServer::WaitForReceivedBytes(
    size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return received_total_ >= count; });
}

// A repeated call, such as the destructor's after a test's own, returns at once. The order
// matters: flag and pipe wake the threads, the acceptor is joined before the connections, and the
// listening socket and pipe close only when no thread can still poll them.
void TestHttpServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.store(true);
  if (stop_pipe_[1] >= 0) {
    // Never drained: every later poll on the read end returns at once.
    [[maybe_unused]] ssize_t written = ::write(stop_pipe_[1], "x", 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so no connection is added after this swap.
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // Joined without the lock, since a connection's thread may need mutex_ to finish, for example in
  // NoteReceived.
  for (auto& connection : connections) connection->thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  CloseFd(stop_pipe_[0]);
  CloseFd(stop_pipe_[1]);
}

// Waits for clients and for the stop pipe in one poll without a timeout, so Stop ends the wait
// immediately.
void TestHttpServer::AcceptLoop() {
  while (!stopping()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd =
        ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The client may have gone between poll and accept. The listening socket is non-blocking, so
    // that shows as an error instead of a hang, and the loop polls again.
    if (fd < 0) continue;
    // Answers go out in several writes (head, drip pieces); without this,
    // Nagle's algorithm and the client's delayed ACK add 40 ms to each.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    std::vector<std::unique_ptr<Connection>> finished;
    {
      std::lock_guard lock(mutex_);
      // The entry is made before the thread starts, and its position gives the id: the first
      // connection gets id 1 and records into received_[0].
      received_.emplace_back();
      connection->id = static_cast<int>(received_.size());
      // Finished connections are joined here so that a long run (a
      // benchmark) does not pile up threads.
      auto split =
          std::stable_partition(connections_.begin(), connections_.end(),
                                [](const auto& c) { return !c->done.load(); });
      std::move(split, connections_.end(), std::back_inserter(finished));
      connections_.erase(split, connections_.end());
      // The unique_ptr moves into connections_, but the Connection it points to stays where it is,
      // so the thread can use this pointer. The object is destroyed only after its thread has been
      // joined.
      Connection* raw = connection.get();
      connection->thread = std::thread([this, raw] {
        // OpenSSL writes with write(2), which raises SIGPIPE when the client
        // has gone; blocked here, it stays pending on this thread instead.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        Serve(raw);
        SSL_free(raw->ssl);
        raw->ssl = nullptr;
        CloseFd(raw->fd);
        raw->done.store(true);
      });
      connections_.push_back(std::move(connection));
    }
    changed_.notify_all();
    // Joined outside the lock, so other connections can go on recording meanwhile.
    for (auto& done : finished) done->thread.join();
  }
}

// Answers requests on one connection in turn until the client ends it, an answer calls for a close
// or the server stops. pending carries bytes read beyond one request over to the next, so
// pipelined requests are answered in order.
void TestHttpServer::Serve(Connection* connection) {
  if (ssl_ctx_ != nullptr && !Handshake(connection)) return;
  std::string pending;
  while (!stopping()) {
    RecordedRequest request;
    if (!ReadRequest(connection, pending, request)) return;
    request.connection = connection->id;
    const bool client_wants_close =
        EqualsIgnoreCase(request.Header("Connection"), "close");
    // The request is recorded and takes the next queued answer under one
    // lock: queued answers go to requests in the order WaitForRequests
    // counts them, whichever connection's thread runs first.
    std::optional<ScriptedResponse> queued;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!queue_.empty()) {
        queued = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    changed_.notify_all();
    const ScriptedResponse response =
        queued ? std::move(*queued) : ChooseResponse(request);
    if (!Answer(connection, response, client_wants_close)) return;
  }
}

// Takes one request off the front of pending, reading more as needed. False covers the client's
// end, a stop, and input that is refused: an oversized head, a malformed request line or an
// unusable Content-Length. Serve then closes without an answer, and the request is not recorded.
bool TestHttpServer::ReadRequest(Connection* connection, std::string& pending,
                                 RecordedRequest& request) {
  auto read_more = [&]() -> bool {
    char chunk[16384];
    const size_t got = Receive(connection, chunk, sizeof(chunk), std::nullopt);
    if (got == 0) return false;
    pending.append(chunk, got);
    // Noted before parsing, so ReceivedBytes() also shows input that is refused later.
    NoteReceived(connection->id, std::string_view(chunk, got));
    return true;
  };

  size_t head_end;
  // The size is checked only while the blank line is missing, and before each read, so pending can
  // pass the limit by up to one chunk.
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHeadBytes || !read_more()) return false;
  }
  // A view into pending, valid only until read_more appends and perhaps moves the bytes; what is
  // needed from it is copied into request before the body is read.
  const std::string_view head(pending.data(), head_end);
  size_t line_end = head.find("\r\n");
  request.request_line = std::string(head.substr(0, line_end));
  {
    std::string_view line = request.request_line;
    // Splitting at the first and last space keeps a target with spaces whole: "GET /a b HTTP/1.1"
    // gives "/a b". A line with fewer than two spaces is refused.
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return false;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, last - first - 1));
    request.version = std::string(line.substr(last + 1));
  }
  // Content-Length alone frames the body; without that header the body is taken as empty.
  uint64_t content_length = 0;
  // line_end is the CRLF before the next header, and + 2 steps over it. head stops short of the
  // blank line, so the last header has no CRLF, find gives npos and the loop ends.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos
                                                  : line_end - start);
    size_t colon = line.find(':');
    // A line without a colon is kept with the whole line as its name and an empty value.
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos
                                 ? std::string_view()
                                 : Trim(line.substr(colon + 1));
    if (EqualsIgnoreCase(name, "Content-Length")) {
      // Comparing end with the end of the value refuses trailing text such as "12x"; an empty
      // value fails as well.
      auto [end, error] = std::from_chars(
          value.data(), value.data() + value.size(), content_length);
      if (error != std::errc() || end != value.data() + value.size() ||
          content_length > kMaxRequestBody) {
        return false;
      }
    }
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  // The 4 is the length of the blank line's "\r\n\r\n". With head_end 50 and a length of 10, total
  // is 64: the body starts at byte 54, and whatever follows byte 63 stays in pending for the next
  // request.
  const size_t total = head_end + 4 + static_cast<size_t>(content_length);
  while (pending.size() < total) {
    if (!read_more()) return false;
  }
  request.raw = pending.substr(0, total);
  request.body = pending.substr(head_end + 4, total - head_end - 4);
  pending.erase(0, total);
  return true;
}

ScriptedResponse TestHttpServer::ChooseResponse(
    const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) return default_response_;
    // Copied and then called without the lock, so a handler may itself use Enqueue or Requests,
    // which take the same mutex.
    handler = handler_;
  }
  try {
    return handler(request);
  } catch (...) {
    // An exception leaving the thread's function would end the whole program; as a 500 it reaches
    // the client instead.
    return ScriptedResponse::Status(500, "handler threw");
  }
}

// Sends one response and tells Serve whether the connection can take another request; false stands
// for failures and planned closes alike. The steps run as hold, no answer, delay, reset, then the
// bytes, so a reset waits out its delay while no_answer ignores it.
bool TestHttpServer::Answer(Connection* connection,
                            const ScriptedResponse& response,
                            bool client_wants_close) {
  const int fd = connection->fd;
  if (response.gate || response.hold_until_requests > 0) {
    // The lock is held just for the comparison. With a gate alone the count is 0, which is met at
    // once.
    auto released = [&] {
      if (response.gate && !response.gate->IsOpen()) return false;
      std::lock_guard lock(mutex_);
      return requests_.size() >= response.hold_until_requests;
    };
    if (WaitUntil(fd, released, std::nullopt) != WaitResult::kReady) {
      return false;
    }
  }
  if (response.no_answer) {
    // WaitFd does not report kReady for POLLRDHUP, so without a deadline this lasts until the
    // client ends the connection or the server stops.
    WaitFd(fd, POLLRDHUP, std::nullopt);
    return false;
  }
  // Running into the deadline is the wanted outcome here; another result means the client left or
  // Stop was called during the delay.
  if (response.delay.count() > 0 &&
      WaitFd(fd, POLLRDHUP, Clock::now() + response.delay) !=
          WaitResult::kTimedOut) {
    return false;
  }
  if (response.reset) {
    // A zero linger time turns the close into a reset (RST).
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    return false;
  }

  // The body's own size would be a wrong length for an endless body, so the header is left out
  // unless a length was announced.
  const bool endless_unframed =
      response.endless_body && !response.content_length;
  const bool unframed = response.omit_content_length || endless_unframed;
  // With 100 bytes announced and a body of 40, the client would wait for 60 that do not come;
  // closing after the 40 shows it a body cut short.
  const bool truncated = response.content_length &&
                         *response.content_length > response.body.size();
  const bool close = response.close || client_wants_close || unframed ||
                     truncated || !response.raw.empty();
  std::string head;
  std::string_view body;
  if (!response.raw.empty()) {
    body = response.raw;
  } else {
    head = "HTTP/1.1 " + std::to_string(response.status) + " " +
           (response.reason.empty() ? ReasonFor(response.status)
                                    : response.reason) +
           "\r\n";
    if (!unframed) {
      head += "Content-Length: " +
              std::to_string(
                  response.content_length.value_or(response.body.size())) +
              "\r\n";
    }
    if (close) head += "Connection: close\r\n";
    for (const auto& [name, value] : response.headers) {
      head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    body = response.body;
  }

  // Head and body go out together unless the body is dripped or repeated. body is emptied so that
  // the later send has nothing left to do.
  if (response.drip_bytes == 0 && !response.endless_body) {
    head.append(body);
    body = std::string_view();
  }
  if (!SendAll(connection, head)) return false;
  if (response.endless_body) {
    // Sent when the response has no body; otherwise that body is repeated. The loop ends only when
    // SendAll fails, because the client has gone or the server stops.
    const std::string filler(64 * 1024, 'x');
    const std::string_view chunk = body.empty() ? filler : body;
    while (SendAll(connection, chunk)) {
    }
    return false;
  }
  if (response.drip_bytes == 0) {
    if (!SendAll(connection, body)) return false;
  } else {
    // A 10-byte body with drip_bytes 4 goes out as 4, 4 and 2 bytes, with the interval before the
    // second and third piece. The first follows the head at once.
    for (size_t offset = 0; offset < body.size();
         offset += response.drip_bytes) {
      if (offset > 0 &&
          WaitFd(fd, POLLRDHUP, Clock::now() + response.drip_interval) !=
              WaitResult::kTimedOut) {
        return false;
      }
      if (!SendAll(connection, body.substr(offset, response.drip_bytes))) {
        return false;
      }
    }
  }
  if (!close) return true;
  // Graceful close: our end first, then wait (bounded) for the client's, so
  // that unread input does not turn the close into a reset.
  if (connection->ssl != nullptr) SSL_shutdown(connection->ssl);
  ::shutdown(fd, SHUT_WR);
  const auto linger_end = Clock::now() + kLingerBound;
  char sink[4096];
  // What arrives here is thrown away and does not show in ReceivedBytes().
  while (Receive(connection, sink, sizeof(sink), linger_end) > 0) {
  }
  return false;
}

// Returns the number of bytes read, or 0 for the client's end, an error, the deadline and a stop
// alike. Without a deadline it waits as long as it takes.
size_t TestHttpServer::Receive(Connection* connection, char* buffer,
                               size_t size,
                               std::optional<Clock::time_point> deadline) {
  const int fd = connection->fd;
  if (SSL* ssl = connection->ssl) {
    for (;;) {
      // Tried before polling, because decrypted bytes may already lie inside OpenSSL, where a poll
      // on the socket cannot see them.
      const int got = SSL_read(ssl, buffer, static_cast<int>(size));
      if (got > 0) return static_cast<size_t>(got);
      const short events = SslWaitEvents(ssl, got);
      if (events == 0) {
        ERR_clear_error();
        return 0;
      }
      if (WaitFd(fd, events, deadline) != WaitResult::kReady) return 0;
    }
  }
  for (;;) {
    if (WaitFd(fd, POLLIN, deadline) != WaitResult::kReady) return 0;
    const ssize_t got = ::recv(fd, buffer, size, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return 0;
    // A socket reported readable can still have nothing to read; these errors lead back to the
    // wait.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
  }
}

// True means the kernel took all the bytes, not that the client has read them. Empty input
// succeeds at once.
bool TestHttpServer::SendAll(Connection* connection, std::string_view bytes) {
  const int fd = connection->fd;
  if (SSL* ssl = connection->ssl) {
    while (!bytes.empty()) {
      // The cap of 1 MiB keeps the size within SSL_write's int. Partial writes are enabled in
      // SetUpTls, so sent may be less than asked for and the rest follows on the next turn.
      const int sent =
          SSL_write(ssl, bytes.data(),
                    static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (sent > 0) {
        bytes.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      const short events = SslWaitEvents(ssl, sent);
      if (events == 0) {
        ERR_clear_error();
        return false;
      }
      if (WaitFd(fd, events, std::nullopt) != WaitResult::kReady) return false;
    }
    return true;
  }
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a vanished client shows as an error and ends in the false below, not as a
    // SIGPIPE.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFd(fd, POLLOUT, std::nullopt) != WaitResult::kReady) {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

// Polls fd together with the stop pipe, so Stop interrupts the wait. kReady is given for POLLIN
// and POLLOUT alone; a caller passing POLLRDHUP is watching for the client's end and gets
// kPeerGone.
TestHttpServer::WaitResult TestHttpServer::WaitFd(
    int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (stopping()) return WaitResult::kStopped;
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up: 0.4 ms cut to 0 would be taken as timed out before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               Clock::now());
      if (left.count() <= 0) return WaitResult::kTimedOut;
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kPeerGone;
    }
    if (fds[1].revents != 0) return WaitResult::kStopped;
    // A poll timeout goes round again, and the check of the time left then reports kTimedOut.
    if (ready == 0) continue;
    const short seen = fds[0].revents;
    // Checked before the hang-up bits, so that bytes sent just before the client closed are still
    // read.
    if ((seen & events & (POLLIN | POLLOUT)) != 0) return WaitResult::kReady;
    if ((seen & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return WaitResult::kPeerGone;
    }
  }
}

// Asks ready() again about every 5 ms and lets WaitFd watch for the client's end and Stop in
// between. ready() comes first, so a condition already met wins over a deadline already past.
TestHttpServer::WaitResult TestHttpServer::WaitUntil(
    int fd, const std::function<bool()>& ready,
    std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (ready()) return WaitResult::kReady;
    auto next = Clock::now() + kHoldPoll;
    if (deadline && *deadline < next) next = *deadline;
    WaitResult result = WaitFd(fd, POLLRDHUP, next);
    if (result != WaitResult::kTimedOut) return result;
    if (deadline && Clock::now() >= *deadline) return WaitResult::kTimedOut;
  }
}

// Ids start at 1, hence the - 1 for the index. The total is updated under the same lock, so
// WaitForReceivedBytes sees both in step.
void TestHttpServer::NoteReceived(int connection_id, std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    received_[static_cast<size_t>(connection_id - 1)].append(bytes);
    received_total_ += bytes.size();
  }
  changed_.notify_all();
}

// Binds without listening: the kernel refuses connections to the port, and holding the socket
// keeps the port from being handed to another process meanwhile.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                        sizeof(address)) != 0) {
    ADD_FAILURE() << "RefusingPort: " << std::strerror(errno);
    return;
  }
  port_ = BoundPort(fd_);
}

RefusingPort::~RefusingPort() { CloseFd(fd_); }

std::string RefusingPort::HostPort() const { return LoopbackHostPort(port_); }

// Listens but does not accept, and fills the queue with connections of its own, so that a later
// client is left waiting in its connect rather than refused.
SilentPort::SilentPort() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address),
             sizeof(address)) != 0 ||
      ::listen(listen_fd_, 0) != 0) {
    ADD_FAILURE() << "SilentPort: " << std::strerror(errno);
    return;
  }
  port_ = BoundPort(listen_fd_);
  // With a backlog of 0 the accept queue holds one connection; once it is
  // taken, the kernel drops further SYNs instead of answering them.
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    sockaddr_in target = Loopback(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    // Kept open until destruction, because closing them would stop them from occupying the queue.
    // Only the first connect is waited for, for at most a second.
    fillers_.push_back(fd);
    if (i == 0) {
      // Let the first handshake finish so that it occupies the queue.
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, 1000);
    }
  }
}

SilentPort::~SilentPort() {
  for (int& fd : fillers_) CloseFd(fd);
  CloseFd(listen_fd_);
}

std::string SilentPort::HostPort() const { return LoopbackHostPort(port_); }

}  // namespace bek::testing
