#include "commands/split_text.h"

#include <cstdint>
#include <new>

#include "http/mem_buffer.h"

namespace bek {
namespace {

// Room the private copy keeps beyond the text: the terminator and some slack,
// so that appending the text never grows the buffer.
constexpr uint32_t kCopySlack = 10;
constexpr uint32_t kCopyGrowStep = 256;

}  // namespace

void SplitText(std::string_view text, char separator,
               std::vector<std::string>& out) {
  out.clear();
  if (text.size() > static_cast<size_t>(INT32_MAX) - kCopySlack) {
    throw std::bad_alloc();
  }
  const auto length = static_cast<uint32_t>(text.size());
  CMemBuffer copy(length + kCopySlack, kCopyGrowStep);
  // An explicit length rather than -1, so that a zero byte inside the text
  // does not end the copy early.
  copy.Append(text.data(), static_cast<int32_t>(length));
  char* const cursor = copy.GetText();
  uint32_t start = 0;
  for (uint32_t i = 0; i <= length; ++i) {
    if (i == length || cursor[i] == separator) {
      if (i > start) out.emplace_back(cursor + start, i - start);
      start = i + 1;
    }
  }
}

}  // namespace bek
