// Every string over a small alphabet up to a length, for tests that must
// see all the short texts that could confuse a key or a lookup.
#ifndef BEKOBJ_TESTS_SUPPORT_SHORT_STRINGS_H_
#define BEKOBJ_TESTS_SUPPORT_SHORT_STRINGS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace bek::testing {

// The empty string, then every string of length 1, 2, ... `max_length` over
// the bytes of `alphabet` (which may hold NUL), shorter ones first and, for
// one length, in the alphabet's order position by position.
inline std::vector<std::string> StringsUpTo(const std::string& alphabet,
                                            size_t max_length) {
  std::vector<std::string> out = {""};
  size_t previous = 0;  // where the strings one byte shorter start
  for (size_t length = 1; length <= max_length; ++length) {
    const size_t end = out.size();
    for (size_t i = previous; i < end; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    previous = end;
  }
  return out;
}

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_SHORT_STRINGS_H_
