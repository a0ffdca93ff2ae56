// Local calendar conversion shared by the server clock and the result cache.
#ifndef BEKOBJ_BASE_CALENDAR_H_
#define BEKOBJ_BASE_CALENDAR_H_

#include <cstdint>

namespace bek {

// Converts a local wall-clock time (month 1..12) into seconds since 1970,
// letting the C library decide whether daylight saving applies; a day past
// the end of its month is carried into the following month. False when the
// conversion fails. The fields are not range-checked here: callers check
// them by their own rules first.
//
// Safe on any thread: conversions are serialised by one process-wide lock,
// because glibc guards its time-zone state with a lock that ThreadSanitizer
// cannot see. Nothing else is taken under it (a leaf lock).
bool LocalTimeToEpoch(int year, int month, int day, int hour, int minute,
                      int second, int64_t& seconds_since_1970);

}  // namespace bek

#endif  // BEKOBJ_BASE_CALENDAR_H_
