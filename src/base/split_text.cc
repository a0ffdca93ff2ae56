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
  PieceReader reader(text, separator);
  std::string_view piece;
  while (reader.Next(piece)) out.emplace_back(piece);
}

}  // namespace

void SplitText(std::string_view text, char separator,
               std::vector<std::string>& out) {
  SplitInto(text, separator, out);
}

void SplitText(std::string_view text, char separator,
               std::vector<std::string_view>& out) {
  SplitInto(text, separator, out);
}

}  // namespace bek
