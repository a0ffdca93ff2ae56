#include "commands/query_cache_key.h"

#include <charconv>

namespace bek {

namespace {

void AppendValue(std::string& key, std::string_view value) {
  // Written in place: no string is made for the digits.
  char digits[20];  // the most a size_t needs
  const auto written =
      std::to_chars(digits, digits + sizeof(digits), value.size());
  key.append(digits, written.ptr);
  key += ':';
  key += value;
}

}  // namespace

std::string QueryCacheKey(std::string_view sid, std::string_view bid,
                          std::string_view aid) {
  std::string key;
  // Three lengths of at most 20 digits each, with their colons.
  key.reserve(sid.size() + bid.size() + aid.size() + 3 * 21);
  AppendValue(key, sid);
  AppendValue(key, bid);
  AppendValue(key, aid);
  return key;
}

}  // namespace bek
