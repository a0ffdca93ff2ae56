#include "base/byte_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace bek::byte_scan {
namespace {

// The word tests are exact yes/no answers: for every byte value, at every
// place of the word, next to every other kind of byte.
TEST(ByteScanTest, WordTestsAnswerExactlyForEveryByteAndPlace) {
  const unsigned char neighbours[] = {0x00, 0x01, 0x1F, 0x20, 0x5C,
                                      0x7E, 0x7F, 0x80, 0xFE, 0xFF};
  for (unsigned neighbour : neighbours) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      for (unsigned place = 0; place < 8; ++place) {
        unsigned char bytes[8];
        for (unsigned char& b : bytes)
          b = static_cast<unsigned char>(neighbour);
        bytes[place] = static_cast<unsigned char>(byte);
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        bool zero = false, less = false, equal = false;
        for (unsigned char b : bytes) {
          zero |= b == 0;
          less |= b < 0x20;
          equal |= b == 0x5C;
        }
        SCOPED_TRACE(::testing::Message() << "byte " << byte << " place "
                                          << place << " next to " << neighbour);
        EXPECT_EQ(HasZero(word) != 0, zero);
        EXPECT_EQ(HasLess(word, 0x20) != 0, less);
        EXPECT_EQ(HasByte(word, 0x5C) != 0, equal);
      }
    }
  }
}

// FindFirst finds the first wanted byte at any place of texts of any length
// and any start, and the end when there is none.
TEST(ByteScanTest, FindFirstFindsTheFirstWantedByteAnywhere) {
  const auto word_test = [](uint64_t word) { return HasByte(word, '#'); };
  const auto byte_test = [](unsigned char c) { return c == '#'; };
  for (size_t size = 0; size <= 40; ++size) {
    const std::string none(size, '.');
    for (size_t from = 0; from <= size + 1; ++from) {
      EXPECT_EQ(FindFirst(none, from, word_test, byte_test), size);
    }
    for (size_t at = 0; at < size; ++at) {
      std::string text = none;
      text[at] = '#';
      if (at + 3 < size) text[at + 3] = '#';
      for (size_t from = 0; from <= size; ++from) {
        SCOPED_TRACE(::testing::Message()
                     << "size " << size << " at " << at << " from " << from);
        size_t expected = size;
        if (from <= at) {
          expected = at;
        } else if (at + 3 < size && from <= at + 3) {
          expected = at + 3;
        }
        EXPECT_EQ(FindFirst(text, from, word_test, byte_test), expected);
      }
    }
  }
}

}  // namespace
}  // namespace bek::byte_scan
