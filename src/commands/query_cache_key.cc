#include "commands/query_cache_key.h"

namespace bek {

namespace {

void AppendValue(std::string& key, std::string_view value) {
  key += std::to_string(value.size());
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
