// How much log CZQLog keeps on disk (see base/zq_log_sink.h).
#ifndef BEKOBJ_BASE_ZQ_LOG_LIMITS_H_
#define BEKOBJ_BASE_ZQ_LOG_LIMITS_H_

#include <cstdint>
#include <ctime>
#include <functional>

namespace bek {

// Bounds of the log on disk. The defaults keep at most
// max_days * max_parts_per_day * max_file_bytes (14 * 5 * 16 MiB) of log.
struct ZQLogLimits {
  // A file is rolled over before a line would take it past this size; a
  // single line longer than the limit gets a file of its own.
  uint64_t max_file_bytes = 16u << 20;
  // Files kept per day (or, without daily files, in all): the file being
  // written and max_parts_per_day - 1 rolled parts. At least 1.
  int max_parts_per_day = 5;
  // Days whose files are kept, the current day included. At least 1.
  int max_days = 14;
  // Seconds since 1970, read for every line to find the day; null means
  // time(). A seam for tests of the day change.
  std::function<std::time_t()> clock;
};

}  // namespace bek

#endif  // BEKOBJ_BASE_ZQ_LOG_LIMITS_H_
