#include "base/split_text.h"

namespace bek {

void SplitText(std::string_view text, char separator,
               std::vector<std::string>& out) {
  out.clear();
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

}  // namespace bek
