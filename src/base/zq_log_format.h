// The shape of the log's lines, written without spdlog's pattern machinery.
#ifndef BEKOBJ_BASE_ZQ_LOG_FORMAT_H_
#define BEKOBJ_BASE_ZQ_LOG_FORMAT_H_

#include <spdlog/formatter.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace bek {

// The spdlog pattern of a log line: local date and time to the millisecond,
// the thread's id, the payload.
inline constexpr char kZQLinePattern[] = "%Y-%m-%d %H:%M:%S.%e [%t] %v";

// Writes a line byte for byte as spdlog's pattern_formatter with
// kZQLinePattern writes it (local time, spdlog's default end of line), for
// about a tenth of the instructions: the date and time down to the second are
// worked out and written once per second of the lines' moments, and every
// field is written straight into the buffer, not through one formatter
// object per field. Moments up to the end of the epoch's first second, for
// which spdlog writes a negative fraction or whatever time it formatted last,
// are handed to a pattern_formatter, so they come out as spdlog's own would.
//
// Like spdlog's formatters it keeps that per-second text between calls:
// called under its sink's lock only, one thread at a time.
class ZQLineFormatter final : public spdlog::formatter {
 public:
  ZQLineFormatter();
  ~ZQLineFormatter() override;

  void format(const spdlog::details::log_msg& msg,
              spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  // "YYYY-MM-DD HH:MM:SS." of second_.
  static constexpr size_t kSecondTextSize = 20;
  int64_t second_ = std::numeric_limits<int64_t>::min();
  char second_text_[kSecondTextSize] = {};
  // Made on first need, for the moments above.
  std::unique_ptr<spdlog::formatter> fallback_;
};

}  // namespace bek

#endif  // BEKOBJ_BASE_ZQ_LOG_FORMAT_H_
