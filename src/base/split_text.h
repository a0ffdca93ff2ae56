// Splitting of a separated list (the field list of the table query).
#ifndef BEKOBJ_BASE_SPLIT_TEXT_H_
#define BEKOBJ_BASE_SPLIT_TEXT_H_

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bek {

// Calls `piece(std::string_view)` for every piece of `text` between
// `separator` characters, in order, leaving out empty pieces, exactly the
// pieces SplitText gives; the views point into `text`. Stops at the first
// call that returns false and returns false then; true when every piece was
// given. Allocates nothing.
template <typename PieceFn>
bool ForEachPiece(std::string_view text, char separator, PieceFn&& piece) {
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at != end) {
    // memchr, not a byte loop: the text is only read, and a zero byte in it
    // is an ordinary byte.
    const void* found =
        std::memchr(at, separator, static_cast<size_t>(end - at));
    const char* const stop =
        found == nullptr ? end : static_cast<const char*>(found);
    if (stop != at &&
        !piece(std::string_view(at, static_cast<size_t>(stop - at)))) {
      return false;
    }
    if (stop == end) break;
    at = stop + 1;
  }
  return true;
}

// Empties `out`, then appends every piece of `text` between `separator`
// characters, in order. Empty pieces are left out: separators at either end
// or next to each other give nothing, and an empty text gives no pieces.
// `text` is only read and may contain zero bytes, which stay inside their
// pieces. Throws std::bad_alloc when memory runs out; `out` may then hold the
// pieces found so far.
void SplitText(std::string_view text, char separator,
               std::vector<std::string>& out);

// The same pieces as views into `text`, which must outlive them (no piece is
// copied).
void SplitText(std::string_view text, char separator,
               std::vector<std::string_view>& out);

}  // namespace bek

#endif  // BEKOBJ_BASE_SPLIT_TEXT_H_
