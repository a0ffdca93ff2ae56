// Reading the reason of a failed server exchange back from the engine's log.
//
// The engine explains a failed exchange only in its log, with one line at
// level 64 right after the request's "Get URL" line, on the same thread:
//   "<date> <time> [<thread>] [64] Get URL: time=<n> ms URL=<url><tag>"
//   "<date> <time> [<thread>] [64] Request failed: <reason><tag>"
// where <tag> names the request: " cmd=<n>", and " cookie=<n>" after it for
// a queued request.
// bek marks the end of the log file before a request and, when the request
// failed, reads what was written after the mark.
#ifndef BEK_TOOLS_BEK_FAILURE_LOG_H_
#define BEK_TOOLS_BEK_FAILURE_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bek::cli {

// The reason of the last "Request failed:" line in `text` whose thread's
// "Get URL" line just before it names a URL beginning with
// "http://<host>/" or "https://<host>/" (the scheme spoken), without its
// request tag, or nothing. Other hosts' lines (another process logging into
// the same file) are passed over.
std::optional<std::string> LastFailureReason(std::string_view text,
                                             std::string_view host);

// A position in today's log file of the engine, taken before a request.
// Used on one thread.
class LogMark {
 public:
  // The end of today's file "ZQBEKObj_YYYY-MM-DD.log" (local date) in
  // `log_dir`; the start of it when it does not exist yet. An empty
  // directory gives a mark that finds nothing.
  static LogMark At(const std::string& log_dir);

  // LastFailureReason over what was written after the mark, reading at most
  // the last 1 MiB of it. Nothing when the file cannot be read. The line
  // is waited for up to a second, as the engine's log writes per-request
  // lines within a fraction of a second.
  std::optional<std::string> FailureSince(std::string_view host) const;

 private:
  // One look at the file.
  std::optional<std::string> ReadFailure(std::string_view host) const;

  std::string file_;
  uint64_t offset_ = 0;
};

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_FAILURE_LOG_H_
