// Shape checks for texts the engine writes, without std::regex (which
// recurses per character and trips GCC warnings under the sanitizers).
#ifndef BEKOBJ_TESTS_ENGINE_TEXT_SHAPE_H_
#define BEKOBJ_TESTS_ENGINE_TEXT_SHAPE_H_

#include <cstddef>
#include <string_view>

namespace bek::testing_shape {

// True when `text` has exactly the shape: 'D' stands for a decimal digit,
// 'H' for a hexadecimal digit of either case, any other character for itself.
inline bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (shape[i] == 'D' ? !digit : shape[i] == 'H' ? !hex : c != shape[i]) {
      return false;
    }
  }
  return true;
}

// The shape of a GUID in registry form.
inline constexpr std::string_view kGuidShape =
    "{HHHHHHHH-HHHH-HHHH-HHHH-HHHHHHHHHHHH}";

}  // namespace bek::testing_shape

#endif  // BEKOBJ_TESTS_ENGINE_TEXT_SHAPE_H_
