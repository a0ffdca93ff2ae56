// Scans of short texts eight bytes at a time, for per-request texts (the
// log lines) in which the bytes looked for are rare: a word without any of
// them is passed over with a few arithmetic steps instead of a test per
// byte. Texts in which they are frequent (a query's separators) gain
// nothing from it. Pure; any thread.
#ifndef BEKOBJ_BASE_BYTE_SCAN_H_
#define BEKOBJ_BASE_BYTE_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bek::byte_scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t Load(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Non-zero when a byte of `word` is 0. Exact as a yes/no answer (which byte
// it marks is not: a borrow may mark a byte after the first zero one).
constexpr uint64_t HasZero(uint64_t word) {
  return (word - kOnes) & ~word & kHighs;
}

// Non-zero when a byte of `word` equals `byte`.
constexpr uint64_t HasByte(uint64_t word, unsigned char byte) {
  return HasZero(word ^ (kOnes * byte));
}

// Non-zero when a byte of `word` is below `limit` (at most 128). Exact as a
// yes/no answer.
constexpr uint64_t HasLess(uint64_t word, unsigned char limit) {
  return (word - kOnes * limit) & ~word & kHighs;
}

// The index of the first byte of `text` at or after `from` for which
// `is_wanted(byte)` holds, or text.size() when none does. `word_may_hold(w)`
// must be non-zero for every 8-byte word that holds a wanted byte (it may be
// non-zero for others too; those are then looked at byte by byte).
template <typename WordTest, typename ByteTest>
size_t FindFirst(std::string_view text, size_t from, WordTest word_may_hold,
                 ByteTest is_wanted) {
  const char* const data = text.data();
  const size_t size = text.size();
  size_t i = from;
  for (; i + 8 <= size; i += 8) {
    if (word_may_hold(Load(data + i)) == 0) continue;
    for (size_t j = i; j < i + 8; ++j) {
      if (is_wanted(static_cast<unsigned char>(data[j]))) return j;
    }
  }
  for (; i < size; ++i) {
    if (is_wanted(static_cast<unsigned char>(data[i]))) return i;
  }
  return size;
}

}  // namespace bek::byte_scan

#endif  // BEKOBJ_BASE_BYTE_SCAN_H_
