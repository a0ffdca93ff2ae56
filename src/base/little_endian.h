// Reading and writing the little-endian integers of server responses and
// result blocks, byte by byte, whatever the host's byte order. The caller
// has checked that the bytes are there.
#ifndef BEKOBJ_BASE_LITTLE_ENDIAN_H_
#define BEKOBJ_BASE_LITTLE_ENDIAN_H_

#include <cstdint>

namespace bek {

inline uint32_t ReadLE32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

inline uint16_t ReadLE16(const unsigned char* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

inline void WriteLE16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value & 0xFF);
  at[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace bek

#endif  // BEKOBJ_BASE_LITTLE_ENDIAN_H_
