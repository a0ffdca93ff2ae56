// Splitting of a separated list (the field list of the table query).
#ifndef BEKOBJ_BASE_SPLIT_TEXT_H_
#define BEKOBJ_BASE_SPLIT_TEXT_H_

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bek {

// The pieces of `text` between `separator` characters, one at a time, in
// order, leaving out empty pieces: exactly the pieces SplitText gives, as
// views into `text`, which must outlive the reader. Allocates nothing. A
// zero byte in the text is an ordinary byte.
class PieceReader {
 public:
  PieceReader(std::string_view text, char separator)
      : at_(text.data()),
        end_(text.empty() ? text.data() : text.data() + text.size()),
        separator_(separator) {}

  // The next piece into `piece`; false, with `piece` untouched, when none is
  // left.
  bool Next(std::string_view& piece) {
    while (at_ != end_) {
      const void* found =
          std::memchr(at_, separator_, static_cast<size_t>(end_ - at_));
      const char* const stop =
          found == nullptr ? end_ : static_cast<const char*>(found);
      const char* const start = at_;
      at_ = stop == end_ ? end_ : stop + 1;
      if (stop != start) {
        piece = std::string_view(start, static_cast<size_t>(stop - start));
        return true;
      }
    }
    return false;
  }

 private:
  const char* at_;
  const char* end_;
  char separator_;
};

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
