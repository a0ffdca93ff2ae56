#include "engine/guid_text.h"

#include <cstddef>
#include <cstdint>

namespace bek {
namespace {

constexpr size_t kRegistryGuidLength = 38;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos...]; false on a non-digit. The caller
// has checked that they lie inside the text.
bool ReadHex(std::string_view text, size_t pos, size_t digits,
             uint64_t* value) {
  uint64_t result = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int v = HexValue(text[pos + i]);
    if (v < 0) return false;
    result = (result << 4) | static_cast<uint64_t>(v);
  }
  *value = result;
  return true;
}

}  // namespace

bool ParseRegistryGuid(std::string_view text, BEKGuid* guid) {
  // Layout: {8-4-4-4-12}; hyphens at 9, 14, 19 and 24.
  if (guid == nullptr || text.size() != kRegistryGuidLength) return false;
  if (text.front() != '{' || text.back() != '}') return false;
  for (size_t pos : {9u, 14u, 19u, 24u}) {
    if (text[pos] != '-') return false;
  }
  BEKGuid parsed{};
  uint64_t value = 0;
  if (!ReadHex(text, 1, 8, &value)) return false;
  parsed.Data1 = static_cast<uint32_t>(value);
  if (!ReadHex(text, 10, 4, &value)) return false;
  parsed.Data2 = static_cast<uint16_t>(value);
  if (!ReadHex(text, 15, 4, &value)) return false;
  parsed.Data3 = static_cast<uint16_t>(value);
  // Data4 is the fourth group (two bytes) followed by the fifth (six bytes).
  static constexpr size_t kData4Pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!ReadHex(text, kData4Pos[i], 2, &value)) return false;
    parsed.Data4[i] = static_cast<uint8_t>(value);
  }
  *guid = parsed;
  return true;
}

}  // namespace bek
