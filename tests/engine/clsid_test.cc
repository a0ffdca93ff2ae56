/*
 * Checks how the class identifier in the static CApplication2::m_clsID is set and read. SetCLSID
 * parses text and answers 1 or 0, and the tests then compare the stored bytes through SameGuid.
 * The identifier is shared by the whole process and outlives each test, so tests first store a
 * known value before they look for a change. BEKInit reaches the same identifier through its third
 * argument and keeps its second one as text in the application object.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bekobj/bekobj.h"
#include "engine/bek_obj_app.h"

namespace {

constexpr BEKGuid kGuidA = {0x01234567,
                            0x89AB,
                            0xCDEF,
                            {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
constexpr char kGuidAText[] = "01234567-89ab-CDEF-FEDC-BA9876543210";
constexpr char kGuidABraced[] = "{01234567-89AB-cdef-fedc-ba9876543210}";

// Differs from kGuidA in every byte, so an identifier that was only partly written matches neither
// constant.
constexpr BEKGuid kGuidB = {0xA0B1C2D3,
                            0xE4F5,
                            0x0617,
                            {0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F}};
constexpr char kGuidBText[] = "{a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f}";

bool SameGuid(const BEKGuid& a, const BEKGuid& b) {
  // Compares raw storage, which is meaningful only while BEKGuid has no padding between its
  // fields.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Read during static initialisation, before any test can have set it.
const BEKGuid clsid_at_load = CApplication2::GetObjectCLSID();

TEST(ClsidTest, StartsAllZero) {
  EXPECT_TRUE(SameGuid(clsid_at_load, BEKGuid{}));
}

TEST(ClsidTest, AcceptsRegistryFormWithOrWithoutBraces) {
  ASSERT_EQ(CApplication2::SetCLSID(kGuidBText), 1);
  ASSERT_TRUE(SameGuid(CApplication2::m_clsID, kGuidB));
  EXPECT_EQ(CApplication2::SetCLSID(kGuidAText), 1);
  EXPECT_TRUE(SameGuid(CApplication2::m_clsID, kGuidA));
  // The identifier already equals kGuidA here. Without this reset, a braced parse that answered 1
  // but stored nothing would still pass.
  ASSERT_EQ(CApplication2::SetCLSID(kGuidBText), 1);
  EXPECT_EQ(CApplication2::SetCLSID(kGuidABraced), 1);
  EXPECT_TRUE(SameGuid(CApplication2::m_clsID, kGuidA));
}

TEST(ClsidTest, RejectsEverythingElseAndKeepsTheIdentifier) {
  // The rows with shifted groups, such as 7-5 and 9-3, keep the full 36 characters, so a length
  // check alone would not reject them. The row with \xe9 is split into two literals because a hex
  // escape would otherwise swallow the final 0 as another digit.
  const char* const rejected[] = {
      nullptr,
      "",
      "{}",
      "{not a guid}",
      "01234567-89AB-CDEF-FEDC-BA9876543210x",    // trailing garbage
      "{01234567-89AB-CDEF-FEDC-BA9876543210}x",  // after the brace
      " 01234567-89AB-CDEF-FEDC-BA9876543210",    // leading blank
      "{01234567-89AB-CDEF-FEDC-BA9876543210",    // no closing brace
      "01234567-89AB-CDEF-FEDC-BA9876543210}",    // no opening brace
      "{{01234567-89AB-CDEF-FEDC-BA9876543210}}",
      "0123456-789AB-CDEF-FEDC-BA9876543210",   // groups 7-5
      "012345678-9AB-CDEF-FEDC-BA9876543210",   // groups 9-3
      "01234567-89AB-CDEF-FEDCB-A9876543210",   // groups ...-5-11
      "01234567-89AB-CDEF-FEDC-BA987654321",    // last group short
      "01234567-89AB-CDEF-FEDC-BA98765432100",  // last group long
      "0123456789ABCDEFFEDCBA9876543210",       // no hyphens
      "01234567-89AB-CDEF-FEDC-BA98765432G0",   // non-hex digit
      "0123456x-89AB-CDEF-FEDC-BA9876543210",
      "01234567 89AB CDEF FEDC BA9876543210",
      "+1234567-89AB-CDEF-FEDC-BA9876543210",  // sign is not a digit
      "01234567-89AB-CDEF-FEDC-BA98765432\xe9"
      "0",
  };
  // The rejected rows are built from the digits of kGuidA, so starting from kGuidB exposes a
  // parser that stores fields before it has validated the whole text.
  ASSERT_EQ(CApplication2::SetCLSID(kGuidBText), 1);
  for (const char* text : rejected) {
    SCOPED_TRACE(text ? text : "(null)");
    EXPECT_EQ(CApplication2::SetCLSID(text), 0);
    EXPECT_TRUE(SameGuid(CApplication2::m_clsID, kGuidB));
  }
}

TEST(ClsidTest, AccessorsReachTheStaticIdentifier) {
  ASSERT_EQ(CApplication2::SetCLSID(kGuidAText), 1);
  BEKGuid* writable = CApplication2::GetCLSID();
  ASSERT_EQ(writable, &CApplication2::m_clsID);
  // Compares addresses, not values: the accessor must return a reference to the static itself, so
  // that the write through the pointer below is visible through it.
  EXPECT_EQ(&CApplication2::GetObjectCLSID(), &CApplication2::m_clsID);
  *writable = kGuidB;
  EXPECT_TRUE(SameGuid(CApplication2::GetObjectCLSID(), kGuidB));
}

TEST(ClsidTest, BEKInitKeepsText1AndSetsTheIdentifierFromText2) {
  EXPECT_EQ(BEKInit(nullptr, "first", kGuidAText, "ignored"), 1);
  EXPECT_EQ(bek::theApp().KeptText(), "first");
  EXPECT_TRUE(SameGuid(CApplication2::m_clsID, kGuidA));

  // A bad identifier does not fail the start; the text is still replaced.
  EXPECT_EQ(BEKInit(nullptr, "second", "not a guid", nullptr), 1);
  EXPECT_EQ(bek::theApp().KeptText(), "second");
  EXPECT_TRUE(SameGuid(CApplication2::m_clsID, kGuidA));

  // A null text replaces the kept "second" with an empty string; it does not leave the earlier
  // text in place.
  EXPECT_EQ(BEKInit(nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(bek::theApp().KeptText(), "");
}

}  // namespace
