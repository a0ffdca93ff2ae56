/*
 * Finds out why a request to a given host failed by reading the log the engine writes. A mark
 * taken before the call remembers the day's log file and its size, so that afterwards only the
 * bytes added since are searched. FailureSince polls ReadFailure, which loads that tail and hands
 * it to LastFailureReason for parsing. The mark must therefore be taken before the request is
 * sent, or its lines may already lie behind the offset.
 */
#include "failure_log.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

namespace bek::cli {
namespace {

constexpr std::string_view kGetUrl = " [64] Get URL: ";
constexpr std::string_view kFailed = " [64] Request failed: ";
constexpr std::string_view kUrlKey = " URL=";
constexpr uint64_t kMaxTail = 1 << 20;

// Whether `text` is all decimal digits, and not empty.
bool IsNumber(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The reason without the request tag the engine appends to its request
// lines (" cmd=<n>" and, for a queued request, " cookie=<n>").
std::string_view WithoutRequestTag(std::string_view reason) {
  // The last " cmd=" is taken, so one inside the reason itself survives. "timed out cmd=12
  // cookie=7" leaves "12 cookie=7", both numbers check out, and "timed out" is returned; "bad
  // cmd=x" is returned whole.
  const std::size_t tag = reason.rfind(" cmd=");
  if (tag == std::string_view::npos) return reason;
  std::string_view rest = reason.substr(tag + 5);
  const std::size_t cookie = rest.find(" cookie=");
  if (cookie != std::string_view::npos) {
    if (!IsNumber(rest.substr(cookie + 8))) return reason;
    rest = rest.substr(0, cookie);
  }
  return IsNumber(rest) ? reason.substr(0, tag) : reason;
}

}  // namespace

// A failure line is not matched by URL but by thread: it counts only if the latest "Get URL" line
// of the same thread was for `host`. Threads interleave in the log, hence one flag for each.
std::optional<std::string> LastFailureReason(std::string_view text,
                                             std::string_view host) {
  // The log names the scheme actually spoken: https for TLS.
  const std::string url_start = "http://" + std::string(host) + "/";
  const std::string tls_url_start = "https://" + std::string(host) + "/";
  // Per thread id: whether its last "Get URL" line was for `host`.
  std::map<std::string, bool, std::less<>> last_get_matches;
  std::optional<std::string> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t open = line.find(" [");
    const std::size_t close =
        open == std::string_view::npos ? open : line.find(']', open);
    if (close == std::string_view::npos) continue;
    const std::string_view thread = line.substr(open + 2, close - open - 2);
    const std::string_view rest = line.substr(close + 1);
    if (rest.rfind(kGetUrl, 0) == 0) {
      const std::size_t url = rest.find(kUrlKey);
      const std::string_view logged = url == std::string_view::npos
                                          ? std::string_view()
                                          : rest.substr(url + kUrlKey.size());
      last_get_matches[std::string(thread)] =
          url != std::string_view::npos &&
          (logged.rfind(url_start, 0) == 0 ||
           logged.rfind(tls_url_start, 0) == 0);
    } else if (rest.rfind(kFailed, 0) == 0) {
      const auto it = last_get_matches.find(thread);
      if (it != last_get_matches.end() && it->second) {
        // Later matches overwrite earlier ones, so the last failure in the text wins.
        found = std::string(WithoutRequestTag(rest.substr(kFailed.size())));
      }
    }
  }
  return found;
}

LogMark LogMark::At(const std::string& log_dir) {
  LogMark mark;
  if (log_dir.empty()) return mark;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return mark;
  char name[64];
  if (std::strftime(name, sizeof name, "ZQBEKObj_%Y-%m-%d.log", &local) == 0) {
    return mark;
  }
  mark.file_ = (std::filesystem::path(log_dir) / name).string();
  std::error_code error;
  const auto size = std::filesystem::file_size(mark.file_, error);
  // A file that can't be sized, such as one not created yet, gives offset 0: all it later holds
  // counts as new.
  mark.offset_ = error ? 0 : size;
  return mark;
}

std::optional<std::string> LogMark::ReadFailure(std::string_view host) const {
  if (file_.empty()) return std::nullopt;
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(file_, error);
  if (error || size <= offset_) return std::nullopt;
  // At most the newest kMaxTail bytes are read. With offset 100, size 500 reads from 100, but size
  // 3000000 reads from 1951424. The subtraction can't wrap, since size > offset_ here.
  const uint64_t from = size - offset_ > kMaxTail ? size - kMaxTail : offset_;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Drops the unfilled zero bytes if the read came up short.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return LastFailureReason(text, host);
}

std::optional<std::string> LogMark::FailureSince(std::string_view host) const {
  // The engine writes its per-request lines within a fraction of a second,
  // not always before the call returns; the line is waited for that long.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (true) {
    std::optional<std::string> reason = ReadFailure(host);
    // Tested after the read, so the log is read at least once; without a log file there is nothing
    // to wait for. When no failure was logged, the call takes the full second.
    if (reason || file_.empty() ||
        std::chrono::steady_clock::now() >= deadline) {
      return reason;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace bek::cli
