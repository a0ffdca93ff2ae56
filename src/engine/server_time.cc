#include "engine/server_time.h"

#include <limits>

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

  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  // mktime on Linux represents moments before 1970 as negative values; those
  // (and its error value -1) count as not representable, as seconds since
  // 1970 are what the rest of the engine works with.
  const std::time_t server = std::mktime(&fields);
  if (server < 0) return E_INVALIDARG;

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
