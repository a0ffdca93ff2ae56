#include "base/zq_log_format.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>

namespace bek {
namespace {

void Put2(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

ZQLineFormatter::ZQLineFormatter() = default;
ZQLineFormatter::~ZQLineFormatter() = default;

void ZQLineFormatter::format(const spdlog::details::log_msg& msg,
                             spdlog::memory_buf_t& dest) {
  using std::chrono::duration_cast;
  const auto since_epoch = msg.time.time_since_epoch();
  const auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  // As spdlog's fraction: the milliseconds past the whole second.
  const int64_t millis =
      (duration_cast<std::chrono::milliseconds>(since_epoch) -
       duration_cast<std::chrono::milliseconds>(seconds))
          .count();
  // From the first second after the epoch on, the fraction is 0..999, and
  // the year has four digits (the clock's nanoseconds end in 2262).
  if (seconds.count() > 0 && seconds.count() != second_) {
    const std::tm local =
        spdlog::details::os::localtime(spdlog::log_clock::to_time_t(msg.time));
    char* out = second_text_;
    std::to_chars(out, out + 4, local.tm_year + 1900);
    out[4] = '-';
    Put2(out + 5, local.tm_mon + 1);
    out[7] = '-';
    Put2(out + 8, local.tm_mday);
    out[10] = ' ';
    Put2(out + 11, local.tm_hour);
    out[13] = ':';
    Put2(out + 14, local.tm_min);
    out[16] = ':';
    Put2(out + 17, local.tm_sec);
    out[19] = '.';
    second_ = seconds.count();
  }
  if (seconds.count() <= 0) {
    if (!fallback_) {
      fallback_ = std::make_unique<spdlog::pattern_formatter>(
          kZQLinePattern, spdlog::pattern_time_type::local);
    }
    fallback_->format(msg, dest);
    return;
  }
  // The second's text, the milliseconds, the thread, the payload and the end
  // of line, in one growth of the buffer.
  char thread[24];
  const auto thread_end =
      std::to_chars(thread, thread + sizeof thread, msg.thread_id).ptr;
  const std::string_view eol(spdlog::details::os::default_eol);
  const size_t start = dest.size();
  const size_t thread_size = static_cast<size_t>(thread_end - thread);
  dest.resize(start + kSecondTextSize + 3 + 2 + thread_size + 2 +
              msg.payload.size() + eol.size());
  char* out = dest.data() + start;
  std::memcpy(out, second_text_, kSecondTextSize);
  out += kSecondTextSize;
  out[0] = static_cast<char>('0' + millis / 100);
  out[1] = static_cast<char>('0' + millis / 10 % 10);
  out[2] = static_cast<char>('0' + millis % 10);
  out[3] = ' ';
  out[4] = '[';
  out += 5;
  std::memcpy(out, thread, thread_size);
  out += thread_size;
  out[0] = ']';
  out[1] = ' ';
  out += 2;
  if (msg.payload.size() > 0) {
    std::memcpy(out, msg.payload.data(), msg.payload.size());
    out += msg.payload.size();
  }
  std::memcpy(out, eol.data(), eol.size());
}

std::unique_ptr<spdlog::formatter> ZQLineFormatter::clone() const {
  return std::make_unique<ZQLineFormatter>();
}

}  // namespace bek
