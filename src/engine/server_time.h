// The server clock offset handed over by BEKSetServerTime.
#ifndef BEKOBJ_ENGINE_SERVER_TIME_H_
#define BEKOBJ_ENGINE_SERVER_TIME_H_

#include <cstdint>
#include <ctime>

namespace bek {

// Computes local clock minus server clock, in seconds, for a server clock
// reading of `date` (YYYYMMDD) and `time` (HHMMSS) taken as local wall-clock
// time (daylight saving decided by the calendar; a day past the end of its
// month rolls into the next month) at the local moment `now`.
//
// Returns S_OK and writes *offset; E_FAIL when a field is out of range (year
// below 1900, month 1..12, day 1..31, hour 0..23, minute and second 0..59);
// E_INVALIDARG when the moment cannot be represented: before 1 January 1970,
// not convertible at all, or an offset that does not fit 32 bits. *offset is
// untouched on failure.
int32_t ComputeServerClockOffset(int date, int time, std::time_t now,
                                 int32_t* offset);

}  // namespace bek

#endif  // BEKOBJ_ENGINE_SERVER_TIME_H_
