#include "base/calendar.h"

#include <ctime>
#include <mutex>

namespace bek {
namespace {

std::mutex calendar_lock;

}  // namespace

bool LocalTimeToEpoch(int year, int month, int day, int hour, int minute,
                      int second, int64_t& seconds_since_1970) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  std::time_t converted;
  {
    std::lock_guard<std::mutex> lock(calendar_lock);
    converted = std::mktime(&fields);
  }
  // -1 is mktime's error value (and also one second before 1970, which no
  // caller here needs).
  if (converted == static_cast<std::time_t>(-1)) return false;
  seconds_since_1970 = static_cast<int64_t>(converted);
  return true;
}

}  // namespace bek
