// clang-format off
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests.
//
// It is written on plain sockets so that it can misbehave on purpose: answer
// late, drip a body, drop a connection mid-body, never answer, or hold an
// answer until the test (or a later request) lets it go. It records the exact
// bytes of every request it reads.
//
//   bek::testing::TestHttpServer server;            // listening on return
//   server.Enqueue(ScriptedResponse::Ok("hello"));  // answers the 1st request
//   server.Enqueue(ScriptedResponse::Status(404, "gone"));
//   server.SetDefault(ScriptedResponse::Ok("later"));  // queue empty
//   client.SendGet(server.Url("/page.aspx?a=1"), "", nullptr, nullptr, 5000);
//   ASSERT_TRUE(server.WaitForRequests(1));
//   EXPECT_EQ(server.Requests()[0].target, "/page.aspx?a=1");
//
//   // Two requests in flight at once: the first is held until the second
//   // has arrived.
//   server.Enqueue(ScriptedResponse::Ok("first").HoldUntilRequests(2));
//   server.Enqueue(ScriptedResponse::Ok("second"));
//
//   // Misbehaviour:
//   ScriptedResponse::NoAnswer();                          // hold until stop
//   ScriptedResponse::Reset();                   // reset before any answer
//   ScriptedResponse::Ok(body).Drip(100, 10ms);            // 100 bytes / 10 ms
//   ScriptedResponse::Ok("part").AnnounceLength(1000);     // drop mid-body
//   ScriptedResponse::Status(404, "x").EndlessBody();      // body never ends
//   auto gate = std::make_shared<Gate>();
//   ScriptedResponse::Ok("x").HoldUntil(gate);  ... gate->Open();
//   ScriptedResponse::Raw("HTTP/1.0 200 OK\r\n\r\nbody");  // any bytes
//   server.SetHandler([](const RecordedRequest& r) {        // dynamic
//     return ScriptedResponse::Ok(r.target);
//   });
//
//   // Proofs: one kept-alive connection, and the exact bytes sent.
//   EXPECT_EQ(server.ConnectionCount(), 1);
//   EXPECT_EQ(server.Requests()[0].HeaderCount("Content-Length"), 1);
//
//   // No server at all: a refused port, or one that never completes a
//   // connection (for connect time-outs).
//   RefusingPort refusing;  "http://" + refusing.HostPort() + "/x"
//   SilentPort silent;      "http://" + silent.HostPort() + "/x"
//
//   // A server that goes away and comes back on the same port:
//   server.Stop();  ...  TestHttpServer again(server.port());
//
//   // TLS (test_tls.h makes the certificates): every connection is
//   // handshaken first; requests and ReceivedBytes() are the plain text.
//   TestCa ca;
//   TestHttpServer tls_server(ca.Issue({"localhost"}, {"127.0.0.1"}));
//   tls_server.Url("/x");                    // "https://127.0.0.1:PORT/x"
//   EXPECT_EQ(tls_server.TlsHandshakeCount(), 2);
//   EXPECT_EQ(tls_server.TlsResumedCount(), 1);  // one of them resumed
//
// A response is chosen per request: the front of the queue if it is not
// empty, else the handler's answer if a handler is set, else the default
// (200 with an empty body). Every connection has its own thread, so a held or
// slow answer never delays other connections. Connections are kept alive
// unless the response or the request says "Connection: close".
//
// Thread safety: every public member may be called from any thread. Stop()
// (and the destructor) closes every connection, including those held, dripping
// or blocked on a client that does not read, and joins all server threads;
// the only thing it cannot interrupt is a handler that never returns. A
// handler must not call Stop() (or destroy the server): it runs on a thread
// that Stop() joins.
// clang-format on
#ifndef BEKOBJ_TESTS_SUPPORT_TEST_HTTP_SERVER_H_
#define BEKOBJ_TESTS_SUPPORT_TEST_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bek::testing {

struct TlsIdentity;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it off the wire.
struct RecordedRequest {
  std::string raw;           // every byte of the request: head and body
  std::string request_line;  // first line, without its CRLF
  std::string method;
  std::string target;   // exactly as sent: no decoding, no normalising
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in order; names as sent, values without outer blanks
  std::string body;     // as framed by Content-Length
  int connection = 0;   // 1-based number of the connection it came on

  // Number of header lines with this name (compared case-insensitively).
  int HeaderCount(std::string_view name) const;
  // The first value of the header, or "" when it is absent.
  std::string Header(std::string_view name) const;
};

// A latch a held response waits for. Shared by the test and the server.
class Gate {
 public:
  void Open() { open_.store(true); }
  bool IsOpen() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

// What the server sends for one request. The builders return *this, so that
// ScriptedResponse::Ok("x").Delay(50ms).Close() reads as one value.
struct ScriptedResponse {
  int status = 200;
  std::string reason;  // "" gives the usual text for the status
  std::string body;
  Headers headers;  // sent after the server's own Content-Length/Connection
  std::chrono::milliseconds delay{0};  // before the status line
  size_t drip_bytes = 0;               // 0: head and body in one write
  std::chrono::milliseconds drip_interval{0};
  // The Content-Length sent; unset means body.size(). More than body.size()
  // sends the body and then drops the connection (a truncated response).
  std::optional<uint64_t> content_length;
  bool omit_content_length = false;  // body ends when the connection closes
  bool endless_body = false;  // repeat `body` (or filler) until the client goes
  bool no_answer = false;     // read the request, answer nothing, keep it open
  bool reset = false;  // read the request, then reset the connection (RST)
  bool close = false;         // send "Connection: close" and close after it
  // When not empty, sent instead of the status line, headers and body (still
  // subject to delay, drip and close). For malformed answers.
  std::string raw;
  // Answer only once this many requests have arrived at the server in total.
  size_t hold_until_requests = 0;
  // Answer only once this gate is open.
  std::shared_ptr<Gate> gate;

  static ScriptedResponse Ok(std::string body = "");
  static ScriptedResponse Status(int status, std::string body = "");
  static ScriptedResponse NoAnswer();
  static ScriptedResponse Reset();
  static ScriptedResponse Raw(std::string bytes);

  ScriptedResponse& Header(std::string name, std::string value);
  ScriptedResponse& Delay(std::chrono::milliseconds delay);
  ScriptedResponse& Drip(size_t bytes, std::chrono::milliseconds interval);
  ScriptedResponse& AnnounceLength(uint64_t length);
  ScriptedResponse& OmitContentLength();
  ScriptedResponse& EndlessBody();
  ScriptedResponse& Close();
  ScriptedResponse& HoldUntilRequests(size_t count);
  ScriptedResponse& HoldUntil(std::shared_ptr<Gate> gate);
};

class TestHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at an ephemeral port. Reports a test failure (and
  // listening() is false) when it cannot.
  TestHttpServer();
  // Listens on a fixed port (port 443 needs root). When another process
  // holds the port on 127.0.0.1, the next free loopback address is taken
  // (127.0.0.2, 127.0.0.3, ...): build URLs with HostPort() or Url(). Does
  // not report a failure: check listening() and skip the test when it is
  // false.
  explicit TestHttpServer(uint16_t port);
  // Listens on 127.0.0.1 at an ephemeral port and speaks TLS (1.2 or 1.3)
  // with this certificate and key; session resumption (tickets) is on.
  // Reports a test failure when the identity cannot be used.
  explicit TestHttpServer(const TlsIdentity& identity);
  ~TestHttpServer();  // Stop()
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string HostPort() const;  // "127.0.0.1:PORT" (see above for others)
  // "http://" (a TLS server: "https://") + HostPort() + path.
  std::string Url(std::string_view path = "/") const;
  bool tls() const { return ssl_ctx_ != nullptr; }

  // TLS handshakes completed, those of them that resumed an earlier
  // session, and those that failed (the client refused the certificate, or
  // spoke no TLS).
  int TlsHandshakeCount() const;
  int TlsResumedCount() const;
  int TlsFailedHandshakeCount() const;
  // True once at least `count` handshakes have completed or failed.
  bool WaitForTlsHandshakes(size_t count, std::chrono::milliseconds timeout =
                                              std::chrono::seconds(10)) const;

  void Enqueue(ScriptedResponse response);
  void SetDefault(ScriptedResponse response);
  // Called on the connection's thread with no server lock held, once the
  // queue is empty. An empty function removes the handler. A handler that
  // throws gets a 500.
  void SetHandler(Handler handler);

  // Snapshot of the requests read so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // True once at least `count` requests have arrived.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout =
                                         std::chrono::seconds(10)) const;

  // Number of TCP connections accepted so far.
  int ConnectionCount() const;
  // All bytes received on each accepted connection, in accept order,
  // including bytes that never formed a request (a TLS ClientHello sent to a
  // plain server). A TLS server records the decrypted bytes.
  std::vector<std::string> ReceivedBytes() const;
  // True once at least `count` bytes have arrived over all connections.
  bool WaitForReceivedBytes(size_t count, std::chrono::milliseconds timeout =
                                              std::chrono::seconds(10)) const;

  // Closes every connection and joins every server thread. Idempotent.
  void Stop();

 private:
  struct Connection;
  enum class WaitResult { kReady, kTimedOut, kStopped, kPeerGone };

  void Listen(uint16_t port, bool report_failure);
  void AcceptLoop();
  void Serve(Connection* connection);
  bool ReadRequest(Connection* connection, std::string& pending,
                   RecordedRequest& request);
  // The answer for a request that found no queued one: the handler's, else
  // the default.
  ScriptedResponse ChooseResponse(const RecordedRequest& request);
  // False when the connection must be closed afterwards.
  bool Answer(Connection* connection, const ScriptedResponse& response,
              bool client_wants_close);
  bool SendAll(Connection* connection, std::string_view bytes);
  // Up to `size` bytes, waiting for them until the deadline; 0 at the end
  // of the stream, on failure, time-out or stop.
  size_t Receive(Connection* connection, char* buffer, size_t size,
                 std::optional<std::chrono::steady_clock::time_point> deadline);
  bool Handshake(Connection* connection);
  void SetUpTls(const TlsIdentity& identity);
  // Waits until `events` on fd, the deadline, a stop, or the peer closing.
  WaitResult WaitFd(
      int fd, short events,
      std::optional<std::chrono::steady_clock::time_point> deadline);
  // Waits for `ready` to turn true, checking every few milliseconds.
  WaitResult WaitUntil(
      int fd, const std::function<bool()>& ready,
      std::optional<std::chrono::steady_clock::time_point> deadline);
  void NoteReceived(int connection_id, std::string_view bytes);
  bool stopping() const { return stopping_.load(); }

  // Constant after construction.
  int listen_fd_ = -1;
  uint32_t host_ = 0x7F000001;  // IPv4 address listened on, host order
  uint16_t port_ = 0;
  int stop_pipe_[2] = {-1, -1};  // written once by Stop(); never drained
  void* ssl_ctx_ = nullptr;      // SSL_CTX*, owned; null for plain HTTP

  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a request or bytes arrived
  // Guarded by mutex_.
  std::deque<ScriptedResponse> queue_;
  ScriptedResponse default_response_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> received_;  // per connection, index id - 1
  size_t received_total_ = 0;
  int tls_handshakes_ = 0;
  int tls_resumed_ = 0;
  int tls_failed_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  bool stopped_ = false;
};

// A port on 127.0.0.1 that refuses connections: a socket bound to it but not
// listening, kept for the object's life so that nobody else takes the port.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }
  std::string HostPort() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 whose listening socket never accepts and whose accept
// queue is kept full, so that new connection attempts get no answer at all
// (the kernel drops their SYNs): the loopback stand-in for an unreachable
// host.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  uint16_t port() const { return port_; }
  std::string HostPort() const;

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_TEST_HTTP_SERVER_H_
