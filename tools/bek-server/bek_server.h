// The reference back-end as an embeddable object: an HTTP server on a few
// event-loop threads (http_server.h) that answers the engine's pages from an
// in-memory model.
//
// Embedding (for example in the command-line host or a test):
//
//   bek::server::ServerOptions options;           // sample data built in
//   options.async_delay = std::chrono::milliseconds(50);
//   bek::server::BekServer server(std::move(options));
//   int port = server.Start("127.0.0.1", 0);      // -1 on failure
//   ... BEKConnect(("127.0.0.1:" + std::to_string(port)).c_str(), "bek") ...
//   server.Stop();                                // or let it go out of scope
//
// Requests are accepted under any virtual directory (".../<page>.aspx");
// see pages.h for the answers. The server never raises SIGPIPE (it sends
// with MSG_NOSIGNAL) and leaves the process's signal dispositions alone.
#ifndef BEK_SERVER_BEK_SERVER_H_
#define BEK_SERVER_BEK_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bek-server/bek_model.h"
#include "bek-server/data_set.h"

namespace bek::server {

// One request the server answered: what its log line says, in fields.
struct RequestRecord {
  // The page the request reached ("checkacc", "query2", ...); empty when it
  // reached none (unknown page, another method, or refused by the HTTP
  // server before any page was looked at).
  std::string page;
  // The page and its parameters, passwords masked ("query2 SID=S1 ..."), or
  // the method and the path ("GET /x") of a request that reached no page.
  // Printable and short.
  std::string what;
  int http_status = 0;
  // The status text of the answer's body ("0000"); empty when it has none.
  std::string status;

  // The log line after its time stamp: "<what> -> <http status>[ <status>]".
  std::string Text() const;
};

struct ServerOptions {
  DataSet data = SampleDataSet();
  // Added to every answer before it is sent. Stop cuts the wait short.
  std::chrono::milliseconds latency{0};
  // See ModelOptions.
  std::chrono::milliseconds async_delay{6000};
  std::chrono::minutes expiry{10};
  std::size_t max_queries = 4096;
  // Receives one line (without newline) per request, on the server's
  // threads; calls are serialized. Empty: no log. Must not call Stop.
  std::function<void(std::string_view line)> log_sink;
  // Receives every request the log has a line for, as a record, on the
  // server's threads and before its answer is sent: a client holding an
  // answer finds its request reported. Calls are serialized with each other
  // and with log_sink's (the record first). Empty: none. Must not call Stop.
  std::function<void(const RequestRecord& record)> on_request;
  // A kept-alive connection with no request under way is closed after this.
  std::chrono::milliseconds idle_timeout{5000};
  // A request's head (and body) must arrive within this from its first
  // byte; slower connections are closed.
  std::chrono::milliseconds header_timeout{10000};
  // Event-loop threads; 0: one per core, at most 4.
  int threads = 0;
  // Clock seams; see ModelOptions.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
};

// Start, Stop and the destructor are called by the owning thread, never at
// the same time as each other. model() and SetLatency may be called from
// any thread while the server runs. Requests are served on the HTTP
// server's event-loop threads.
class BekServer {
 public:
  explicit BekServer(ServerOptions options = {});
  ~BekServer();  // Stop()

  BekServer(const BekServer&) = delete;
  BekServer& operator=(const BekServer&) = delete;

  // Binds host:port (port 0: an ephemeral port chosen by the system) and
  // serves until Stop. Returns the bound port, or -1 with *error set when
  // the server already runs or the address cannot be bound. The model
  // keeps its state across a Stop and a later Start.
  int Start(const std::string& host, int port, std::string* error = nullptr);

  // Stops accepting, answers requests waiting out the latency at once, gives
  // answers on their way at most 100 ms to go out, closes every connection
  // and joins the threads. Does nothing when the server is not running.
  void Stop();

  bool running() const;
  // The bound port while running, else -1.
  int port() const;
  // Requests a page handler has run for, counted before the answer is
  // written: a client holding an answer finds its request counted. Requests
  // the HTTP server refuses on its own (malformed, too large) are not
  // counted. Any thread.
  uint64_t HandledCount() const;
  // Waits until HandledCount() reaches `count`; false after `timeout`. Any
  // thread.
  bool WaitForHandled(uint64_t count, std::chrono::milliseconds timeout) const;

  BekModel& model();
  void SetLatency(std::chrono::milliseconds latency);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bek::server

#endif  // BEK_SERVER_BEK_SERVER_H_
