// Local-time moments computed straight with the C library, as the expected
// values of tests of the engine's own calendar conversions.
#ifndef BEKOBJ_TESTS_SUPPORT_LOCAL_TIME_H_
#define BEKOBJ_TESTS_SUPPORT_LOCAL_TIME_H_

#include <cstdint>
#include <ctime>

namespace bek::testing {

// Seconds since 1970 of the given local date and time, daylight saving left
// to the platform (tm_isdst = -1); the C library's mktime, called on the
// test's own thread.
inline int64_t LocalMoment(int year, int month, int day, int hour, int minute,
                           int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&fields));
}

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_LOCAL_TIME_H_
