#include "engine/server_time.h"

#include <limits>

#include "base/calendar.h"
#include "bekobj/bekobj.h"

namespace bek {

int32_t ComputeServerClockOffset(int date, int time, std::time_t now,
                                 int32_t* offset) {
  const int year = date / 10000;
  const int month = (date % 10000) / 100;
  const int day = date % 100;
  const int hour = time / 10000;
  const int minute = (time % 10000) / 100;
  const int second = time % 100;
  // Negative inputs give negative fields through truncating division and fail
  // here as well.
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return E_FAIL;
  }

  // Linux represents moments before 1970 as negative values; those count as
  // not representable, as seconds since 1970 are what the rest of the engine
  // works with.
  int64_t server = 0;
  if (!LocalTimeToEpoch(year, month, day, hour, minute, second, server) ||
      server < 0) {
    return E_INVALIDARG;
  }

  const long long difference =
      static_cast<long long>(now) - static_cast<long long>(server);
  if (difference < std::numeric_limits<int32_t>::min() ||
      difference > std::numeric_limits<int32_t>::max()) {
    return E_INVALIDARG;
  }
  if (offset != nullptr) *offset = static_cast<int32_t>(difference);
  return S_OK;
}

}  // namespace bek
