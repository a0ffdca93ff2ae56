/*
 * Decides whether a command line ends in an automation switch by comparing the whole rest of the
 * line after each switch character, so the line is never split into words.
 */
#include "engine/cmd_line.h"

#include <cstddef>
#include <string_view>

namespace bek {
namespace {

constexpr std::string_view kSwitchChars = "-/";

// ASCII-only, so that the result does not depend on the host's locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool IsAutomationCmdLine(const char* cmd_line) {
  if (cmd_line == nullptr) return false;
  const std::string_view line(cmd_line);
  size_t switch_pos = line.find_first_of(kSwitchChars);
  while (switch_pos != std::string_view::npos) {
    const size_t token_pos = switch_pos + 1;
    // token_pos is at most the line's size, where substr gives an empty view instead of throwing.
    const std::string_view token = line.substr(token_pos);
    if (EqualsIgnoringCase(token, "Embedding") ||
        EqualsIgnoringCase(token, "Automation")) {
      return true;
    }
    if (token.empty()) return false;
    // Searching from token_pos lets "--Embedding" match: "-Embedding" fails first, then the second
    // hyphen yields "Embedding".
    switch_pos = line.find_first_of(kSwitchChars, token_pos);
  }
  return false;
}

}  // namespace bek
