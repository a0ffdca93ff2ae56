/*
 * Splits text at a separator into owned copies, dropping empty pieces: "a,,b," gives "a" and "b".
 */
#include "commands/split_text.h"

namespace bek {

void SplitText(std::string_view text, char separator,
               std::vector<std::string>& out) {
  out.clear();
  while (!text.empty()) {
    const size_t end = text.find(separator);
    const std::string_view piece = text.substr(0, end);
    if (!piece.empty()) out.emplace_back(piece);
    // Going on would loop forever: npos + 1 wraps to 0 and removes nothing.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace bek
