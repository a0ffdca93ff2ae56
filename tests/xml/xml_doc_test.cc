/*
 * Checks how CXmlDoc loads a text, hands out its root and shares the parsed document with copies
 * and element handles. A load either replaces the root or fails and leaves the old one in place. A
 * document lives as long as some wrapper or handle refers to it, which one test confirms by
 * counting pugixml's memory blocks. The remaining tests fix what becomes of entities, DOCTYPEs,
 * raw bytes and very deep nesting. Contents are read back by path through the Text helper.
 */
#include "xml/xml_doc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "xml/xml_reader.h"

namespace bek {
namespace {

using namespace std::string_literals;

std::string Text(const XmlElement& element, const char* xpath) {
  // The start value survives when the path matches nothing, which tells a missing node from one
  // with empty text.
  std::string text = "<none>";
  GetNodeText(element, xpath, text);
  return text;
}

TEST(CXmlDocTest, NewDocHoldsNothing) {
  CXmlDoc doc;
  EXPECT_TRUE(doc.GetRoot().IsNull());
  EXPECT_FALSE(doc.GetRoot());
  // The name of a null element is an empty string and not a null pointer, so it can be compared
  // directly.
  EXPECT_STREQ(doc.GetRoot().Name(), "");
}

TEST(CXmlDocTest, LoadHoldsRootElement) {
  CXmlDoc doc;
  // The declaration and the comment come before the element, yet the root must be the element
  // itself.
  ASSERT_TRUE(
      doc.LoadXml("<?xml version=\"1.0\"?><!-- c --><Request Cmd=\"3\">"
                  "<P0>abc</P0></Request>"));
  const XmlElement root = doc.GetRoot();
  ASSERT_TRUE(root);
  EXPECT_STREQ(root.Name(), "Request");
  EXPECT_EQ(Text(root, "/Request/P0"), "abc");
}

// Every failing load leaves the element held before in place, still usable.
TEST(CXmlDocTest, FailedLoadKeepsPreviousRoot) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blanks", "   \n\t"},
      {"plain text", "abc"},
      {"unclosed", "<Request Cmd=\"1\">"},
      {"mismatched end tag", "<Request><P0></P1></Request>"},
      {"truncated tag", "<Request Cmd=\"1\""},
      {"unquoted attribute", "<Request Cmd=1/>"},
      {"bad name", "<1Request/>"},
      {"two top-level elements", "<Request Cmd=\"1\"/><Request Cmd=\"2\"/>"},
      {"duplicate attribute", "<Request Cmd=\"1\" Cmd=\"2\"/>"},
      {"duplicate attribute deeper",
       "<Request Cmd=\"1\"><Parameters Count=\"1\" x=\"\" Count=\"2\"/>"
       "</Request>"},
      {"embedded NUL", "<Request Cmd=\"1\"/>\0<x/>"s},
      {"NUL inside", "<Request Cmd=\"1\">a\0b</Request>"s},
      {"only a comment", "<!-- nothing -->"},
      {"only a doctype", "<!DOCTYPE Request>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CXmlDoc doc;
    ASSERT_TRUE(doc.LoadXml("<Old><P0>kept</P0></Old>"));
    // Passed as a string_view to keep the full length: a C string would end at the first NUL, and
    // the text with the NUL after its root would then look valid.
    EXPECT_FALSE(doc.LoadXml(std::string_view(c.text)));
    ASSERT_STREQ(doc.GetRoot().Name(), "Old");
    EXPECT_EQ(Text(doc.GetRoot(), "/Old/P0"), "kept");

    // Without an earlier load, a failure must leave the wrapper empty and not holding a
    // half-parsed tree.
    CXmlDoc fresh;
    EXPECT_FALSE(fresh.LoadXml(std::string_view(c.text)));
    EXPECT_TRUE(fresh.GetRoot().IsNull());
  }
}

TEST(CXmlDocTest, NullTextFailsAndKeepsRoot) {
  CXmlDoc doc;
  // The cast makes the argument a null C string. The next line tries a view with no data.
  EXPECT_FALSE(doc.LoadXml(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(doc.LoadXml(std::string_view()));
  ASSERT_TRUE(doc.LoadXml("<Old/>"));
  EXPECT_FALSE(doc.LoadXml(static_cast<const char*>(nullptr)));
  EXPECT_STREQ(doc.GetRoot().Name(), "Old");
}

TEST(CXmlDocTest, SecondLoadReplacesRoot) {
  CXmlDoc doc;
  ASSERT_TRUE(doc.LoadXml("<First><P0>1</P0></First>"));
  ASSERT_TRUE(doc.LoadXml("<Second><P0>2</P0></Second>"));
  EXPECT_STREQ(doc.GetRoot().Name(), "Second");
  // The first document is gone from this wrapper: absolute paths see only
  // the second.
  EXPECT_EQ(Text(doc.GetRoot(), "/First/P0"), "<none>");
  EXPECT_EQ(Text(doc.GetRoot(), "/Second/P0"), "2");
}

// Copies share the document; the copy keeps it alive after the original has
// moved on or gone (ASan would report a use after free otherwise).
TEST(CXmlDocTest, CopiesAndHandlesKeepTheDocumentAlive) {
  XmlElement handle;
  CXmlDoc copy;
  {
    CXmlDoc doc;
    ASSERT_TRUE(doc.LoadXml("<Request><P0>shared</P0></Request>"));
    // One copy is made by assignment and one by construction, since both must share the document.
    copy = doc;
    CXmlDoc constructed(doc);
    // Gives doc a new document and must not change what the copies see.
    ASSERT_TRUE(doc.LoadXml("<Other/>"));
    EXPECT_EQ(Text(constructed.GetRoot(), "/Request/P0"), "shared");
    // Both doc and constructed end with this block, leaving copy and handle as the holders.
    handle = constructed.GetRoot();
  }
  EXPECT_STREQ(copy.GetRoot().Name(), "Request");
  EXPECT_EQ(Text(copy.GetRoot(), "/Request/P0"), "shared");
  copy = CXmlDoc();
  EXPECT_TRUE(copy.GetRoot().IsNull());
  // Only the bare element handle holds the document now.
  EXPECT_EQ(Text(handle, "/Request/P0"), "shared");
  // An absolute path starts at the document and a relative one at the element, so this also shows
  // that the element itself is still usable.
  EXPECT_EQ(Text(handle, "P0"), "shared");
}

// Counts the blocks pugixml holds, to see when a document is really freed.
std::atomic<long> live_blocks{0};
void* CountingAllocate(size_t size) {
  void* block = std::malloc(size);
  // Failed allocations are not counted, just as freeing null is not below, so the number stays
  // equal to the blocks in use.
  if (block != nullptr) ++live_blocks;
  return block;
}
void CountingDeallocate(void* block) {
  if (block != nullptr) --live_blocks;
  std::free(block);
}

class CountingAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The former functions are kept for TearDown. A block has to be freed by the partner of the
    // function that allocated it, so documents must be made and destroyed between the two calls.
    saved_allocate_ = pugi::get_memory_allocation_function();
    saved_deallocate_ = pugi::get_memory_deallocation_function();
    pugi::set_memory_management_functions(CountingAllocate, CountingDeallocate);
  }
  void TearDown() override {
    pugi::set_memory_management_functions(saved_allocate_, saved_deallocate_);
  }

  // Large enough to need blocks of its own beyond the document object.
  static std::string Doc(char tag) {
    // The tag is a single character, so each document has the same length, 3 + 2000 * 4 + 4 = 8007
    // bytes, and needs the same number of blocks. The test relies on this when it counts in
    // multiples of one document.
    std::string text = "<R>";
    for (int i = 0; i < 2000; ++i) text += std::string("<") + tag + "/>";
    return text + "</R>";
  }

 private:
  pugi::allocation_function saved_allocate_ = nullptr;
  pugi::deallocation_function saved_deallocate_ = nullptr;
};

TEST_F(CountingAllocatorTest, ReplacedDocumentIsFreedOnceNoHandleIsLeft) {
  // Counts are taken relative to this value, so blocks that were live before do not matter.
  const long base = live_blocks;
  {
    CXmlDoc doc;
    ASSERT_TRUE(doc.LoadXml(Doc('a')));
    const long one = live_blocks - base;
    ASSERT_GT(one, 0);

    // Nothing else refers to the first document, so replacing it must free it and leave the count
    // at one document.
    ASSERT_TRUE(doc.LoadXml(Doc('b')));
    EXPECT_EQ(live_blocks - base, one) << "first document still held";

    CXmlDoc copy = doc;
    // The copy still holds the second document while doc moves on to the third, so two are live
    // until the copy is cleared.
    ASSERT_TRUE(doc.LoadXml(Doc('c')));
    EXPECT_EQ(live_blocks - base, 2 * one) << "copy must keep its document";
    copy = CXmlDoc();
    EXPECT_EQ(live_blocks - base, one);

    // The parse allocates before it finds the missing end tag. Those blocks must go, while the
    // third document stays.
    EXPECT_FALSE(doc.LoadXml("<broken>"));
    EXPECT_EQ(live_blocks - base, one) << "failed load must free its work";
  }
  // The inner block has destroyed both wrappers by now, so nothing may be left.
  EXPECT_EQ(live_blocks - base, 0);
}

// What DOCTYPEs and entities do: nothing is fetched and nothing declared is
// expanded; predefined entities and character references decode.
TEST(CXmlDocTest, DoctypeAndEntities) {
  struct Case {
    const char* name;
    const char* text;
    const char* p0;
  } cases[] = {
      {"predefined entities", "<R><P0>&amp;&lt;&gt;&quot;&apos;</P0></R>",
       "&<>\"'"},
      {"character references", "<R><P0>&#x41;&#66;&#xE9;</P0></R>",
       "AB\xC3\xA9"},
      {"internal entity not expanded",
       "<!DOCTYPE R [<!ENTITY e \"EXPANDED\">]><R><P0>a&e;b</P0></R>", "a&e;b"},
      {"external system entity not fetched",
       "<!DOCTYPE R [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<R><P0>&x;</P0></R>",
       "&x;"},
      {"external dtd ignored",
       "<!DOCTYPE R SYSTEM \"http://127.0.0.1:1/r.dtd\"><R><P0>v</P0></R>",
       "v"},
      {"public id ignored",
       "<!DOCTYPE R PUBLIC \"-//X//Y\" \"http://127.0.0.1:1/r.dtd\">"
       "<R><P0>v</P0></R>",
       "v"},
      {"attribute default not applied",
       "<!DOCTYPE R [<!ATTLIST P0 a CDATA \"dflt\">]><R><P0>v</P0></R>", "v"},
      {"undeclared entity kept", "<R><P0>&nope;</P0></R>", "&nope;"},
      {"parameter entity ignored",
       "<!DOCTYPE R [<!ENTITY % p \"<!ENTITY e 'X'>\"> %p;]>"
       "<R><P0>&e;</P0></R>",
       "&e;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CXmlDoc doc;
    // Each text must load, even those with undeclared entities: an unknown reference is kept as
    // plain text and is no error.
    ASSERT_TRUE(doc.LoadXml(c.text));
    EXPECT_EQ(Text(doc.GetRoot(), "/R/P0"), c.p0);
  }
}

TEST(CXmlDocTest, BillionLaughsStaysItsOwnSize) {
  std::string text = "<?xml version=\"1.0\"?><!DOCTYPE lolz [";
  text += "<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    text += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) {
      // The first entity refers to "lol" ten times and each later one to its predecessor ten
      // times. Expanded in full, lol9 would be 10^9 copies of three letters, about 3 GB.
      text += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    }
    text += "\">";
  }
  text += "]><lolz><P0>&lol9;</P0></lolz>";
  CXmlDoc doc;
  ASSERT_TRUE(doc.LoadXml(text));
  // The reference comes back as its own six characters.
  EXPECT_EQ(Text(doc.GetRoot(), "/lolz/P0"), "&lol9;");
}

TEST(CXmlDocTest, BytesComeBackUnchanged) {
  // UTF-8 with a BOM, a declaration naming another encoding (ignored: the
  // bytes are taken as they are), and invalid UTF-8 passed through.
  const std::string text =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
      "<R><P0>\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80</P0><P1>\xE4\xFF</P1></R>";
  CXmlDoc doc;
  ASSERT_TRUE(doc.LoadXml(text));
  EXPECT_EQ(Text(doc.GetRoot(), "/R/P0"),
            "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Had the declared encoding been applied, the byte E4 would have come back as the two bytes C3
  // A4.
  EXPECT_EQ(Text(doc.GetRoot(), "/R/P1"), "\xE4\xFF");
}

TEST(CXmlDocTest, DeepNestingLoadsAndReads) {
  constexpr int kDepth = 100000;
  std::string text = "<R><P0>";
  // Every level adds one x of its own, so the expected text is 100000 letters long. It also shows
  // that the text of a node is gathered from all its descendants and not just from its direct
  // children.
  for (int i = 0; i < kDepth; ++i) text += "<a>x";
  for (int i = 0; i < kDepth; ++i) text += "</a>";
  text += "</P0></R>";
  CXmlDoc doc;
  ASSERT_TRUE(doc.LoadXml(text));
  EXPECT_EQ(Text(doc.GetRoot(), "/R/P0"), std::string(kDepth, 'x'));
}

}  // namespace
}  // namespace bek
