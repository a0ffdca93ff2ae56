/*
 * Checks CMemBuffer through its public calls: how capacity grows with Append, what GetText adds
 * after the content, what Reset keeps, and what remains when an allocation fails. Position and
 * size count content bytes only, while capacity must also hold a closing zero, so many expected
 * numbers sit one byte either side of a step. The failure tests swap in a subclass whose Alloc can
 * return null, then use the same buffer again to show that it still works.
 */
#include "http/mem_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

namespace bek {
namespace {

// Append needs position + length + 1 bytes, and capacity rises from its present value by whole
// steps until that fits. From 100 with step 256, 300 bytes need 301 and get 356; 600 need 601,
// which 356 can't hold, so a second step gives 612.
TEST(MemBufferTest, GrowthInWholeSteps) {
  const std::string text(600, 't');
  struct Case {
    const char* name;
    uint32_t initial_capacity;
    uint32_t grow_step;
    int32_t append;  // bytes of `text`; -1 appends "twelve chars"
    uint32_t capacity;
    uint32_t grow_step_after;
    uint32_t position;
  } cases[] = {
      {"default step stored on first growth", 0, 0, 3, 1024, 1024, 3},
      {"one step is enough", 100, 256, 300, 356, 256, 300},
      {"two steps", 100, 256, 600, 612, 256, 600},
      {"fits: no growth", 100, 256, 99, 100, 256, 99},
      {"terminator needs a step", 100, 256, 100, 356, 256, 100},
      {"length 0 does nothing", 0, 0, 0, 0, 0, 0},
      {"length -1 takes the text up to its zero", 0, 0, -1, 1024, 1024, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMemBuffer buffer(c.initial_capacity, c.grow_step);
    if (c.append < 0) {
      buffer.Append("twelve chars", -1);
    } else {
      buffer.Append(text.data(), c.append);
    }
    EXPECT_EQ(buffer.GetCapacity(), c.capacity);
    EXPECT_EQ(buffer.GetGrowStep(), c.grow_step_after);
    EXPECT_EQ(buffer.GetPosition(), c.position);
    EXPECT_EQ(buffer.GetSize(), c.position);
    // Length 0 returns before any storage is made, so the default step isn't stored either.
    if (c.capacity == 0) {
      EXPECT_EQ(buffer.GetData(), nullptr);
    }
  }
}

// Unlike an explicit length of 0, -1 measures the text first and still reserves one byte for the
// zero, which costs a whole default step.
TEST(MemBufferTest, EmptyTextWithLengthMinusOneStillMakesRoom) {
  CMemBuffer buffer(0, 0);
  buffer.Append("", -1);
  EXPECT_EQ(buffer.GetPosition(), 0u);
  EXPECT_EQ(buffer.GetCapacity(), 1024u);
  EXPECT_NE(buffer.GetData(), nullptr);
}

TEST(MemBufferTest, AppendsAccumulateAndGetTextTerminates) {
  CMemBuffer buffer(0, 4);
  buffer.Append("ab", 2);
  buffer.Append("cdefg", -1);
  EXPECT_EQ(buffer.GetCapacity(), 8u);  // 3 -> 4, then 8 needed -> 8
  char* text = buffer.GetText();
  EXPECT_STREQ(text, "abcdefg");
  EXPECT_EQ(buffer.GetPosition(), 7u);
  EXPECT_EQ(buffer.GetSize(), 7u);
}

TEST(MemBufferTest, GetTextAfterTwoBytes) {
  CMemBuffer buffer(0, 0);
  buffer.Append("ab", 2);
  const char* text = buffer.GetText();
  // Three bytes are compared, so the zero after "ab" is checked too.
  EXPECT_EQ(std::memcmp(text, "ab", 3), 0);
  EXPECT_EQ(buffer.GetPosition(), 2u);
  EXPECT_EQ(buffer.GetSize(), 2u);
}

TEST(MemBufferTest, GetTextOnABufferWithoutStorageStaysInBounds) {
  CMemBuffer buffer(0, 0);
  // Even an empty string needs one byte for its zero, so GetText has to obtain storage here.
  EXPECT_STREQ(buffer.GetText(), "");
  EXPECT_GE(buffer.GetCapacity(), 1u);
}

TEST(MemBufferTest, ResetKeepsStorage) {
  CMemBuffer buffer(16, 16);
  buffer.Append("hello", 5);
  unsigned char* data = buffer.GetData();
  buffer.Reset();
  EXPECT_EQ(buffer.GetPosition(), 0u);
  EXPECT_EQ(buffer.GetSize(), 0u);
  EXPECT_EQ(buffer.GetCapacity(), 16u);
  EXPECT_EQ(buffer.GetData(), data);
  buffer.Append("xy", 2);
  // "hello" was in the same storage, so the zero must land right after "xy" or the old "llo" would
  // show.
  EXPECT_STREQ(buffer.GetText(), "xy");
}

// A buffer whose heap can be told to fail, to see the failure path.
class FailingBuffer : public CMemBuffer {
 public:
  using CMemBuffer::CMemBuffer;
  // Runs while the object is still a FailingBuffer; once the base destructor starts, virtual calls
  // no longer reach this class.
  ~FailingBuffer() override { ReleaseStorage(); }
  unsigned char* Alloc(uint32_t count) override {
    ++allocations;
    return fail ? nullptr : CMemBuffer::Alloc(count);
  }
  bool fail = false;
  int allocations = 0;
};

TEST(MemBufferTest, FailedGrowthRaisesAndLeavesTheBufferAsItWas) {
  FailingBuffer buffer(8, 8);
  // Seven characters and the zero fill the 8 bytes exactly, so the next append must grow, while
  // GetText below still works with the heap failing.
  buffer.Append("1234567", 7);
  unsigned char* data = buffer.GetData();
  buffer.fail = true;
  EXPECT_THROW(buffer.Append("more bytes", -1), std::bad_alloc);
  EXPECT_EQ(buffer.GetData(), data);
  EXPECT_EQ(buffer.GetCapacity(), 8u);
  EXPECT_EQ(buffer.GetPosition(), 7u);
  EXPECT_STREQ(buffer.GetText(), "1234567");
  buffer.fail = false;
  buffer.Append("89", 2);
  EXPECT_STREQ(buffer.GetText(), "123456789");
  // 7 + 2 + 1 = 10 bytes are needed, so one step of 8 is added.
  EXPECT_EQ(buffer.GetCapacity(), 16u);
}

TEST(MemBufferTest, CapacityPast4GiBIsRefused) {
  CMemBuffer buffer(16, 0x80000000u);
  // One step from 16 gives 0x80000010, still too small; the second gives 0x100000010, which in 32
  // bits would wrap to 16.
  EXPECT_THROW(buffer.Reserve(0xFFFFFFF0u), std::bad_alloc);
  EXPECT_EQ(buffer.GetCapacity(), 16u);
}

}  // namespace
}  // namespace bek
