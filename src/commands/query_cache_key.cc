#include "commands/query_cache_key.h"

#include <charconv>
#include <cstring>
#include <memory>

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

// WriteValue for a value shorter than 10 bytes.
inline char* WriteShortValue(char* out, std::string_view value) {
  *out++ = static_cast<char>('0' + value.size());
  *out++ = ':';
  // At most 9 bytes, copied here rather than by a call (which a byte loop
  // would be turned into): two copies of a fixed size that overlap in the
  // middle cover every length from that size to twice it.
  const char* const in = value.data();
  const size_t n = value.size();
  if (n >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(out, in, 2);
    std::memcpy(out + n - 2, in + n - 2, 2);
  } else if (n == 1) {
    *out = *in;
  }
  return out + n;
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
  // The usual identities: each value shorter than 10 bytes, so each length
  // is one digit and the key (at most 3 * (2 + 9) bytes) fits inline. Written
  // here in one go, without the bound or a call per value.
  if (sid.size() < 10 && bid.size() < 10 && aid.size() < 10) {
    static_assert(3 * (2 + 9) <= kInlineSize);
    char* out = WriteShortValue(inline_, sid);
    out = WriteShortValue(out, bid);
    out = WriteShortValue(out, aid);
    view_ = std::string_view(inline_, static_cast<size_t>(out - inline_));
    return;
  }
  const size_t bound = KeyBound(sid, bid, aid);
  char* out = inline_;
  if (bound > kInlineSize) {
    heap_ = std::make_unique<char[]>(bound);
    out = heap_.get();
  }
  view_ = std::string_view(out, WriteKey(out, sid, bid, aid));
}

}  // namespace bek
