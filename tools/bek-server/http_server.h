// The HTTP/1.1 server under the reference back-end: listening, reading
// requests, keep-alive and writing answers. It knows nothing of the pages;
// BekServer supplies them through HttpCallbacks. This header is the only
// surface the rest of bek_server_lib sees, so the implementation
// (http_server.cc) can be replaced on its own.
//
// What it does with a connection:
// - Requests on a connection are answered one after the other, in order;
//   pipelined requests are read as they come and answered in turn.
// - A request target longer than max_target bytes is answered 414, a head
//   (request line and header lines) over max_head bytes or with more than
//   max_header_lines header lines 431; the connection is then closed
//   without reading the rest. Memory per connection stays within those
//   bounds.
// - HTTP/1.1 requests without a Host header, or with more than one, are
//   answered 400. An absolute-form target ("http://host:port/path?query")
//   is served as its path and query.
// - Persistence follows RFC 9112: HTTP/1.1 keeps the connection unless the
//   client sends "Connection: close"; HTTP/1.0 only with "Connection:
//   keep-alive" (tokens without regard to letter case).
// - HEAD gets the headers GET would get, without the body. Range is not
//   supported and ignored: always the full body, never Accept-Ranges.
// - A request head that does not arrive within header_timeout of its first
//   byte, and a connection idle for idle_timeout between requests, is
//   closed.
#ifndef BEK_SERVER_HTTP_SERVER_H_
#define BEK_SERVER_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bek::server {

struct HttpRequest {
  // The request line as sent. For a request the server refuses on its own
  // these hold what had been read when it stopped (possibly nothing).
  std::string method;
  std::string target;
  // The target's path (without scheme and authority for the absolute form)
  // and the part after '?', both still percent-encoded.
  std::string path;
  std::string query;
  int version_minor = 1;  // HTTP/1.x
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  // Further header fields (name, value), sent as they stand.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Called on the server's event-loop threads, for different connections at
// the same time; they must not block (a slow call holds up every
// connection of its thread) and must not call Stop.
struct HttpCallbacks {
  // A request has arrived in full. Returns how long to hold it before
  // `handle` is called (zero or less: at once). Stop ends the hold early.
  std::function<std::chrono::milliseconds(const HttpRequest&)> hold;
  // Fills in the answer. An exception becomes a 500 answer.
  std::function<void(const HttpRequest&, HttpResponse*)> handle;
  // A request the server answered on its own (malformed, too large), with
  // that answer; `hold` and `handle` are not called for it. May be empty.
  std::function<void(const HttpRequest&, const HttpResponse&)> refused;
};

struct HttpServerOptions {
  std::size_t max_target = 8192;
  std::size_t max_head = 64 * 1024;
  std::size_t max_header_lines = 100;
  // Request bodies are read and dropped; a longer one is answered 413.
  std::size_t max_body = 64 * 1024;
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds idle_timeout{5000};
  // A connection whose answer makes no progress for this long is closed.
  std::chrono::milliseconds write_timeout{10000};
  // Connections beyond this are closed as soon as they are accepted.
  std::size_t max_connections = 10000;
  // Event-loop threads; 0: one per core, at most 4.
  int threads = 0;
  // How long Stop lets answers already written out reach their clients.
  std::chrono::milliseconds stop_grace{100};
};

// Start, Stop and the destructor are called by the owning thread only.
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpCallbacks callbacks);
  ~HttpServer();  // Stop()

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0: an ephemeral port) and serves on threads of
  // its own until Stop. Returns the bound port, or -1 with *error set
  // ("cannot bind HOST:PORT: reason").
  int Start(const std::string& host, int port, std::string* error);

  // Stops accepting, ends holds, lets answers already produced go out for
  // at most stop_grace, closes every connection and joins the threads.
  // Does nothing when not running.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bek::server

#endif  // BEK_SERVER_HTTP_SERVER_H_
