// Splitting of a separated list (the field list of the table query).
#ifndef BEKOBJ_BASE_SPLIT_TEXT_H_
#define BEKOBJ_BASE_SPLIT_TEXT_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bek {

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

// The same pieces as views into `text`, written into `out` from its start as
// far as it has room, with no allocation. Returns the number of pieces the
// text has; when that is more than out.size(), only the first out.size() are
// written.
size_t SplitText(std::string_view text, char separator,
                 std::span<std::string_view> out);

}  // namespace bek

#endif  // BEKOBJ_BASE_SPLIT_TEXT_H_
