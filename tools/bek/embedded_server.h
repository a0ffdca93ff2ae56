// The reference back-end run inside `bek` when no --host is given, with a
// record of the requests it has served.
#ifndef BEK_TOOLS_BEK_EMBEDDED_SERVER_H_
#define BEK_TOOLS_BEK_EMBEDDED_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_args.h"
#include "served_request.h"

namespace bek::server {
class BekServer;
struct RequestRecord;
}  // namespace bek::server

namespace bek::cli {

// Owned by main or the demo. Start and the destructor run on the main
// thread; the server's threads only append to the record, through the
// server's per-request hook (ServerOptions::on_request), which reports each
// request before its answer is sent. So the record holds every request whose
// answer the engine has received, without waiting.
class EmbeddedServer {
 public:
  struct Options {
    std::chrono::milliseconds async_delay{kDefaultAsyncDelayMs};
    std::optional<std::string> data_file;  // none: the sample data
    bool log_to_stderr = false;
  };

  // Binds an ephemeral port on 127.0.0.1. Null with *error on failure.
  static std::unique_ptr<EmbeddedServer> Start(const Options& options,
                                               std::string* error);
  ~EmbeddedServer();  // stops the server

  EmbeddedServer(const EmbeddedServer&) = delete;
  EmbeddedServer& operator=(const EmbeddedServer&) = delete;

  // "127.0.0.1:PORT", for BEKConnect.
  std::string HostPort() const;

  // Requests served so far, in all and for one page.
  std::size_t RequestCount() const;
  std::size_t PageCount(std::string_view page) const;
  // The requests served since the first `from` of them.
  std::vector<ServedRequest> RequestsSince(std::size_t from) const;

  // Waits (at most `limit`) until more than `count` requests for `page`
  // have been served, for a request the engine sends in the background;
  // false when the limit passed first.
  bool WaitForPageCountAbove(std::string_view page, std::size_t count,
                             std::chrono::milliseconds limit) const;

 private:
  EmbeddedServer() = default;
  void Record(const server::RequestRecord& record);
  // REQUIRES: mutex_ held.
  std::size_t PageCountLocked(std::string_view page) const;

  std::unique_ptr<server::BekServer> server_;
  int port_ = -1;
  bool log_to_stderr_ = false;

  mutable std::mutex mutex_;
  // Signalled (under mutex_) whenever a request is recorded.
  mutable std::condition_variable recorded_;
  // Guarded by mutex_.
  std::vector<ServedRequest> served_;
};

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_EMBEDDED_SERVER_H_
