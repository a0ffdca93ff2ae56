/*
 * Runs small XML documents, parsed from strings, through the attribute and XPath readers and
 * compares the result with tables of expected values. GetAttributeInt is the strict reader, which
 * throws XmlConversionError for a present value that is not a 32-bit integer. GetNodeInt is
 * lenient: it repairs some malformed numbers and returns false for the rest. Outputs start from a
 * sentinel, so the same checks show that a failed call leaves its output alone.
 */
#include "xml/xml_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "xml/xml_doc.h"

namespace bek {
namespace {

// No successful row expects -777, so finding it after a call means that nothing was written.
constexpr int32_t kUntouched = -777;
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// ASSERT_TRUE needs a void function, so a failed parse is only recorded here, with the text, and
// the caller goes on with whatever doc holds.
CXmlDoc Load(const std::string& text) {
  CXmlDoc doc;
  EXPECT_TRUE(doc.LoadXml(text)) << text;
  return doc;
}

// Blanks around the number are dropped, even a tab or carriage return written as a character
// reference, which attribute normalisation keeps. Both ends of the int32_t range convert; one step
// beyond either end throws in the next test.
TEST(GetAttributeIntTest, Converts) {
  struct Case {
    const char* value;
    int32_t expected;
  } cases[] = {
      {"3", 3},
      {"0", 0},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {" 12 ", 12},
      {"\t12\n", 12},  // attribute normalisation makes these blanks anyway
      {"&#9;12&#13;", 12},
      {"2147483647", kMax},
      {"-2147483648", kMin},
      {"-0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const CXmlDoc doc = Load(std::string("<Request Cmd=\"") + c.value + "\"/>");
    int32_t value = kUntouched;
    EXPECT_TRUE(GetAttributeInt(doc.GetRoot(), "Cmd", value));
    EXPECT_EQ(value, c.expected);
  }
}

// Several of these values are accepted by GetNodeInt, so the two conversions cannot share one
// parser unchanged: "12-3" gives 12 there, an empty value 0 and "99999999999" kMax. The fullwidth
// digit shows that only ASCII digits count.
TEST(GetAttributeIntTest, NonNumbersThrow) {
  const char* values[] = {"abc",  "1.5",         "1.0",         "",
                          "  ",   "2147483648",  "-2147483649", "99999999999",
                          "12-3", "+-5",         "+",           "-",
                          "- 5",  "0x10",        "1e3",         "1,000",
                          "12ab", "\xEF\xBC\x91" /* fullwidth 1 */};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    const CXmlDoc doc = Load(std::string("<Request Cmd=\"") + v + "\"/>");
    int32_t value = kUntouched;
    EXPECT_THROW(GetAttributeInt(doc.GetRoot(), "Cmd", value),
                 XmlConversionError);
    // The output may be assigned only once the whole value has converted, not digit by digit.
    EXPECT_EQ(value, kUntouched);
  }
}

// Absence is reported by false, never by the exception, and that covers a null or empty name and a
// default-constructed element.
TEST(GetAttributeIntTest, AbsentGivesFalse) {
  const CXmlDoc doc = Load("<Other Cmd=\"1\" cmd=\"2\" Count=\"x\"/>");
  int32_t value = kUntouched;
  EXPECT_FALSE(GetAttributeInt(doc.GetRoot(), "Missing", value));
  EXPECT_FALSE(GetAttributeInt(doc.GetRoot(), "CMD", value));
  EXPECT_FALSE(GetAttributeInt(doc.GetRoot(), "", value));
  EXPECT_FALSE(GetAttributeInt(doc.GetRoot(), nullptr, value));
  EXPECT_FALSE(GetAttributeInt(XmlElement(), "Cmd", value));
  EXPECT_EQ(value, kUntouched);
  // Any root name; names are case-sensitive.
  EXPECT_TRUE(GetAttributeInt(doc.GetRoot(), "Cmd", value));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(GetAttributeInt(doc.GetRoot(), "cmd", value));
  EXPECT_EQ(value, 2);
}

// A sign after the digits ends the number, so "12-3" reads as 12, while two leading signs or no
// digits at all give 0. Values out of range clamp to kMax or kMin, and leading zeros do not count
// towards overflow. Letters, dots, inner blanks and non-ASCII digits make the call return false.
TEST(GetNodeIntTest, ReadsCounts) {
  struct Case {
    const char* count;
    bool ok;
    int32_t expected;
  } cases[] = {
      {"12", true, 12},
      {" 12 ", true, 12},
      {"\t 12 \n", true, 12},
      {"", true, 0},
      {"   ", true, 0},
      {"0", true, 0},
      {"-1", true, -1},
      {"+4", true, 4},
      {"12-3", true, 12},
      {"+-5", true, 0},
      {"-+5", true, 0},
      {"--", true, 0},
      {"+", true, 0},
      {"5+", true, 5},
      {"99999999999", true, kMax},
      {"-99999999999", true, kMin},
      {"000000000000000000000000042", true, 42},
      {"1.5", false, kUntouched},
      {"x", false, kUntouched},
      {"1 2", false, kUntouched},
      {"0x10", false, kUntouched},
      {"1e3", false, kUntouched},
      {"\xD9\xA3", false, kUntouched},  // Arabic-Indic digit three
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const CXmlDoc doc =
        Load(std::string("<Request Cmd=\"1\"><Parameters Count=\"") + c.count +
             "\"/></Request>");
    int32_t value = kUntouched;
    EXPECT_EQ(GetNodeInt(doc.GetRoot(), "/Request/Parameters/@Count", value),
              c.ok);
    EXPECT_EQ(value, c.expected);
  }
}

// The lookup fails once for a missing element and once for a missing attribute. The final read of
// a path that exists shows that the document itself was usable.
TEST(GetNodeIntTest, MissingNodeGivesFalse) {
  const CXmlDoc doc = Load("<Request Cmd=\"1\"><Other Count=\"3\"/></Request>");
  int32_t value = kUntouched;
  EXPECT_FALSE(GetNodeInt(doc.GetRoot(), "/Request/Parameters/@Count", value));
  EXPECT_FALSE(GetNodeInt(doc.GetRoot(), "/Request/Other/@Cnt", value));
  EXPECT_EQ(value, kUntouched);
  EXPECT_TRUE(GetNodeInt(doc.GetRoot(), "/Request/Other/@Count", value));
  EXPECT_EQ(value, 3);
}

// The number is split over two text nodes: joined they give 42 with blanks and newlines around it,
// which the conversion trims. Reading only the first text node would give 4.
TEST(GetNodeIntTest, ReadsElementText) {
  const CXmlDoc doc = Load("<R><N>\n  4<b>2</b>  \n</N></R>");
  int32_t value = kUntouched;
  EXPECT_TRUE(GetNodeInt(doc.GetRoot(), "/R/N", value));
  EXPECT_EQ(value, 42);
}

// An element's text joins all text below it in document order: P1 gives "abcde", with the comment
// and the processing instruction adding nothing. Blank-only text between elements is kept, as P7
// shows, and CDATA content is taken literally, so its "&amp;" stays five characters. The parser
// turns both line endings in P8 into "\n".
TEST(GetNodeTextTest, Texts) {
  const CXmlDoc doc = Load(
      "<Request Cmd=\"1\"><Parameters Count=\"9\" Empty=\"\">"
      "<P0>abc</P0>"
      "<P1>a<b>b<c>c</c></b>d<!-- gone --><?pi gone?>e</P1>"
      "<P2>x&amp;y&#x41;&lt;</P2>"
      "<P3><![CDATA[<not>&amp;markup]]>tail</P3>"
      "<P4>\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80</P4>"
      "<P5/>"
      "<P6>  </P6>"
      "<P7> a <i>b</i> <i>c</i> </P7>"
      "<P8>l1\r\nl2\rl3</P8>"
      "<P0>second</P0>"
      "</Parameters></Request>");
  struct Case {
    const char* xpath;
    const char* text;
  } cases[] = {
      {"/Request/Parameters/P0", "abc"},  // first in document order
      {"/Request/Parameters/P1", "abcde"},
      {"/Request/Parameters/P2", "x&yA<"},
      {"/Request/Parameters/P3", "<not>&amp;markuptail"},
      {"/Request/Parameters/P4", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"/Request/Parameters/P5", ""},
      {"/Request/Parameters/P6", "  "},
      {"/Request/Parameters/P7", " a b c "},
      {"/Request/Parameters/P8", "l1\nl2\nl3"},
      {"/Request/Parameters/@Count", "9"},
      {"/Request/Parameters/@Empty", ""},
      {"/Request/Parameters/P1/b", "bc"},
      {"/Request/Parameters/P0/text()", "abc"},
      {"/Request/Parameters/P0[2]", "second"},
      {"Parameters/P0", "abc"},  // relative to the root element
      {"//c", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xpath);
    // The sentinel matters for the P5 and @Empty rows: a match without text must return true and
    // overwrite the output with an empty string, unlike a missing node.
    std::string text = "<untouched>";
    EXPECT_TRUE(GetNodeText(doc.GetRoot(), c.xpath, text));
    EXPECT_EQ(text, c.text);
  }
}

TEST(GetNodeTextTest, NoMatchOrBadExpressionGivesFalse) {
  const CXmlDoc doc = Load(
      "<Other Cmd=\"1\"><Parameters><P0>abc</P0>"
      "</Parameters></Other>");
  // These are valid paths that match nothing, expressions that cannot be compiled or evaluated,
  // and expressions that yield a number. "1 + 1" must not come back as the text "2".
  const char* xpaths[] = {
      "/Request/Parameters/P0",  // absolute: the root is not Request
      "/Other/Parameters/P1",
      "/Other/Parameters/P0/@x",
      "",
      "/Other[",
      "///",
      "1 + 1",          // not a node set
      "count(/Other)",  // not a node set
      "/Other/Parameters/P0[unknown()]",
      "$var",
  };
  for (const char* xpath : xpaths) {
    SCOPED_TRACE(xpath);
    std::string text = "<untouched>";
    EXPECT_FALSE(GetNodeText(doc.GetRoot(), xpath, text));
    EXPECT_EQ(text, "<untouched>");
    int32_t value = kUntouched;
    // The same failures through GetNodeInt also end in false and not in an exception, so callers
    // need no handler for a bad expression.
    EXPECT_FALSE(GetNodeInt(doc.GetRoot(), xpath, value));
    EXPECT_EQ(value, kUntouched);
  }
  std::string text = "<untouched>";
  EXPECT_FALSE(GetNodeText(doc.GetRoot(), nullptr, text));
  EXPECT_FALSE(GetNodeText(XmlElement(), "/Other", text));
  EXPECT_EQ(text, "<untouched>");
}

}  // namespace
}  // namespace bek
