// Arbitrary bytes as two identities of a table query: the result cache key of
// each must read back to exactly that identity, and the two keys must be equal
// only when the identities are. A key shared by two identities would hand one
// account's cached records to another; any such key ends the run.
//
// Input: five control bytes, then the text the values are cut from.
//   0, 1  where the first identity's text is cut into its three values
//   2, 3  the same for the second identity
//   4     bit 0 clear: both identities are cut from the whole text (the same
//         bytes, split differently: what a plain join confuses); bit 0 set:
//         the text is divided at (byte 4 >> 1), the first identity cut from
//         the front part and the second from the rest
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/query_cache_key.h"

namespace {

using Triple = std::array<std::string, 3>;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The values of `text` cut at the two points (each reduced into the text).
Triple Cut(std::string_view text, uint8_t first, uint8_t second) {
  size_t i = first % (text.size() + 1);
  size_t j = second % (text.size() + 1);
  if (i > j) std::swap(i, j);
  return {std::string(text.substr(0, i)), std::string(text.substr(i, j - i)),
          std::string(text.substr(j))};
}

// The key read back as decimal length, ':', bytes, three times, and nothing
// after; none when it is not of that form.
std::optional<Triple> ReadKey(std::string_view key) {
  Triple out;
  for (std::string& value : out) {
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 19) {
      return std::nullopt;
    }
    size_t length = 0;
    for (char c : key.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    key.remove_prefix(colon + 1);
    if (length > key.size()) return std::nullopt;
    value = std::string(key.substr(0, length));
    key.remove_prefix(length);
  }
  if (!key.empty()) return std::nullopt;
  return out;
}

std::string KeyOf(const Triple& t) {
  return bek::QueryCacheKey(t[0], t[1], t[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kControlBytes = 5;
  if (size < kControlBytes) return 0;
  const std::string_view text(
      reinterpret_cast<const char*>(data) + kControlBytes,
      size - kControlBytes);
  std::string_view first_text = text;
  std::string_view second_text = text;
  if ((data[4] & 1) != 0) {
    const size_t middle = static_cast<size_t>(data[4] >> 1) % (text.size() + 1);
    first_text = text.substr(0, middle);
    second_text = text.substr(middle);
  }
  const Triple first = Cut(first_text, data[0], data[1]);
  const Triple second = Cut(second_text, data[2], data[3]);

  const std::string first_key = KeyOf(first);
  const std::string second_key = KeyOf(second);
  Check(!first_key.empty() && !second_key.empty());
  Check(ReadKey(first_key) == first);
  Check(ReadKey(second_key) == second);
  Check((first_key == second_key) == (first == second));
  // The same identity always finds its own table again.
  Check(KeyOf(first) == first_key);
  // The key written into its own storage (inline or, for long values, on
  // the heap) is the same key.
  Check(bek::QueryCacheKeyText(first[0], first[1], first[2]).view() ==
        first_key);
  Check(bek::QueryCacheKeyText(second[0], second[1], second[2]).view() ==
        second_key);
  return 0;
}
