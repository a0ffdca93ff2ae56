// The reference back-end as an embeddable object: an HTTP server on a
// thread pool that answers the engine's pages from an in-memory model.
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
// see pages.h for the answers.
//
// Side effect: the HTTP library sets SIGPIPE to "ignored" for the whole
// process when a server is made (so that a peer closing early cannot kill
// it); writes to closed pipes and sockets then fail with EPIPE instead.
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
  // How long an idle kept-alive connection is held open. Stop waits up to
  // this long for idle connections to close.
  int keep_alive_seconds = 1;
  // Clock seams; see ModelOptions.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
};

// Start, Stop and the destructor are called by the owning thread, never at
// the same time as each other. model() and SetLatency may be called from
// any thread while the server runs. Requests are served on the HTTP
// library's worker threads.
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

  // Stops accepting, cuts latency waits short and waits for the requests
  // in progress and for idle connections (at most keep_alive_seconds) to
  // end. Does nothing when the server is not running.
  void Stop();

  bool running() const;
  // The bound port while running, else -1.
  int port() const;
  // Requests a page handler has run for, counted before the answer is
  // written: a client holding an answer finds its request counted. Requests
  // the HTTP library refuses on its own are not counted. Any thread.
  uint64_t HandledCount() const;

  BekModel& model();
  void SetLatency(std::chrono::milliseconds latency);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bek::server

#endif  // BEK_SERVER_BEK_SERVER_H_
