#include "commands/query_cache_key.h"

#include <charconv>
#include <cstring>

namespace bek {

namespace {

// The most a size_t's decimal digits and their ':' take.
constexpr size_t kLengthRoom = 21;
// Values up to this size are copied byte by byte.
constexpr size_t kShortValue = 8;

// The most bytes the key of these values can take.
size_t KeyBound(std::string_view sid, std::string_view bid,
                std::string_view aid) {
  return sid.size() + bid.size() + aid.size() + 3 * kLengthRoom;
}

char* WriteValue(char* out, std::string_view value) {
  // Written in place: no string is made for the digits. Most values are
  // shorter than 10 bytes: one digit.
  if (value.size() < 10) {
    *out++ = static_cast<char>('0' + value.size());
  } else {
    out = std::to_chars(out, out + kLengthRoom - 1, value.size()).ptr;
  }
  *out++ = ':';
  // The usual values are a few bytes: copied here, not by a call.
  if (value.size() <= kShortValue) {
    for (const char c : value) *out++ = c;
    return out;
  }
  std::memcpy(out, value.data(), value.size());
  return out + value.size();
}

// Writes the key into `out`, which has room for KeyBound bytes; returns its
// length.
size_t WriteKey(char* out, std::string_view sid, std::string_view bid,
                std::string_view aid) {
  char* end = WriteValue(out, sid);
  end = WriteValue(end, bid);
  end = WriteValue(end, aid);
  return static_cast<size_t>(end - out);
}

}  // namespace

std::string QueryCacheKey(std::string_view sid, std::string_view bid,
                          std::string_view aid) {
  std::string key(KeyBound(sid, bid, aid), '\0');
  key.resize(WriteKey(key.data(), sid, bid, aid));
  return key;
}

QueryCacheKeyText::QueryCacheKeyText(std::string_view sid, std::string_view bid,
                                     std::string_view aid) {
  const size_t bound = KeyBound(sid, bid, aid);
  char* out = inline_;
  if (bound > kInlineSize) {
    heap_.resize(bound);
    out = heap_.data();
  }
  view_ = std::string_view(out, WriteKey(out, sid, bid, aid));
}

}  // namespace bek
