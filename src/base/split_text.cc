#include "base/split_text.h"

#include <algorithm>

namespace bek {

namespace {

// `Piece` is std::string (copies) or std::string_view (views into `text`).
template <typename Piece>
void SplitInto(std::string_view text, char separator, std::vector<Piece>& out) {
  out.clear();
  // Room for every piece at once: one allocation, however many pieces.
  out.reserve(
      static_cast<size_t>(std::count(text.begin(), text.end(), separator)) + 1);
  // Splits the view itself: a zero byte inside the text is an ordinary byte
  // and does not end it.
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace

size_t SplitText(std::string_view text, char separator,
                 std::span<std::string_view> out) {
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      if (i > start) {
        if (count < out.size()) out[count] = text.substr(start, i - start);
        ++count;
      }
      start = i + 1;
    }
  }
  return count;
}

void SplitText(std::string_view text, char separator,
               std::vector<std::string>& out) {
  SplitInto(text, separator, out);
}

void SplitText(std::string_view text, char separator,
               std::vector<std::string_view>& out) {
  SplitInto(text, separator, out);
}

}  // namespace bek
