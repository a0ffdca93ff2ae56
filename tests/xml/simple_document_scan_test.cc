#include "xml/simple_document_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/xml_events.h"

namespace bek {
namespace {

using testing::LoadedEvents;
using testing::ScannedEvents;
using testing::XmlEvents;

// Whatever the scan reads, pugixml reads the same; a text the scan declines
// says nothing.
void ExpectScanAgreesWithLoad(const std::string& text) {
  // Printed in escaped form, since the texts may hold control bytes and NULs.
  SCOPED_TRACE(::testing::PrintToString(text));
  const std::optional<XmlEvents> scanned = ScannedEvents(text);
  if (!scanned) return;
  const std::optional<XmlEvents> loaded = LoadedEvents(text);
  ASSERT_TRUE(loaded.has_value()) << "scanned a text pugixml rejects";
  EXPECT_EQ(*scanned, *loaded);
}

TEST(SimpleDocumentScanTest, ReadsPlainDocumentsAsTheLoadDoes) {
  const char* const texts[] = {
      "<Request Cmd=\"1\"><Parameters Count=\"2\"><P0>S0001</P0><P1>a b</P1>"
      "</Parameters></Request>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request Cmd='3'>\n"
      "  <Parameters Count='1'>\n    <P0>x</P0>\n  </Parameters>\n</Request>\n",
      " \t\n<Request Cmd=\"7\"/> \n",
      "<Request Cmd=\"1\" Other='it\"s' Gt='>'><P0/><Parameters Count=\"1\">"
      "<P0>1 > 0; \"quoted\" 'too'</P0></Parameters></Request>",
      "<a\tb='1'\nc=\"2\" ><b/><c></c>text<d>more<e>deep</e></d></a>",
      "<Request Cmd=\"1\"><Parameters Count=\"1\"><P0>caf\xC3\xA9 \xE2\x82\xAC"
      "</P0></Parameters></Request>",
      "<x:Request xmlns:x='u' Cmd='1'><a.b-c_d/></x:Request>",
      "<r a='' b=\"\"/>",
      "<r>\n\t </r>",
      // End tags of names around the eight-byte words they are compared in.
      "<abcdefg>x</abcdefg>",
      "<abcdefgh>x</abcdefgh>",
      "<abcdefghi>x</abcdefghi>",
      "<abcdefghijklmnop><abcdefghijklmnopq/></abcdefghijklmnop>",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ScannedEvents(text).has_value()) << "declined";
    ExpectScanAgreesWithLoad(text);
  }
  // Up to kSimpleMaxBytes; a longer text is left to the load.
  const std::string at_limit =
      "<r>" + std::string(kSimpleMaxBytes - 7, 'a') + "</r>";
  ASSERT_EQ(at_limit.size(), kSimpleMaxBytes);
  EXPECT_TRUE(ScannedEvents(at_limit).has_value());
  ExpectScanAgreesWithLoad(at_limit);
  EXPECT_FALSE(ScannedEvents(at_limit + " ").has_value());
  // A long end tag as the last bytes of the longest text.
  const std::string long_name(40, 'n');
  const std::string long_at_limit =
      "<" + long_name + ">" +
      std::string(kSimpleMaxBytes - 5 - 2 * long_name.size(), 'a') + "</" +
      long_name + ">";
  ASSERT_EQ(long_at_limit.size(), kSimpleMaxBytes);
  EXPECT_TRUE(ScannedEvents(long_at_limit).has_value());
  ExpectScanAgreesWithLoad(long_at_limit);
}

TEST(SimpleDocumentScanTest, DeclinesWhatItLeavesToTheLoad) {
  const std::string nul("<r>a\0b</r>", 10);
  const std::string tail_nul("<r/>\0", 5);
  const std::string many_attributes =
      "<r a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8=''/>";
  std::string deep;
  for (int i = 0; i <= kSimpleMaxDepth; ++i) deep += "<e>";
  for (int i = 0; i <= kSimpleMaxDepth; ++i) deep += "</e>";
  const std::string texts[] = {
      "",
      "   ",
      "text",
      "<r>a &amp; b</r>",
      "<r a='&lt;'/>",
      "<r>a\r\nb</r>",
      "<r a='x\ty'/>",
      "<r a='x\ny'/>",
      "<r a='x\ry'/>",
      "<r a='x<y'/>",
      "<r>a]]>b</r>",
      "<r>a]b</r>",
      "<r><![CDATA[x]]></r>",
      "<r><!--c--></r>",
      "<!--c--><r/>",
      "<!DOCTYPE r><r/>",
      "<r><?pi x?></r>",
      " <?xml version='1.0'?><r/>",
      "<?xml version='1.0'?><?xml version='1.0'?><r/>",
      "<?xml?><r/>",
      "<?xml version='1.0'><r/>",
      "<?xml-stylesheet href='a'?><r/>",
      "<r a = '1'/>",
      "<r a ='1'/>",
      "<r a='1'b='2'/>",
      "<r a=1/>",
      "<r a/>",
      "<r></r >",
      "<r></s>",
      // End tags that differ from the open name at each place a word
      // comparison could miss: the last byte of a word, the byte after one,
      // a name one byte shorter or longer, one cut short by the end.
      "<abcdefgh></abcdefgx>",
      "<abcdefgh></abcdefg>",
      "<abcdefgh></abcdefghi>",
      "<abcdefghi></abcdefghj>",
      "<abcdefghijklmnop></abcdefghijklmnoq>",
      "<abcdefghijklmnop></abcdefghijklmno",
      "<abcdefghijklmnop></abcdefghijklmnop",
      "<abc></ab",
      "<r><s></r></s>",
      "<r>",
      "<r/",
      "<r a='1",
      "</r>",
      "<r/><s/>",
      "<r/>tail",
      "<r/><!--c-->",
      "<caf\xC3\xA9/>",
      "<r \xC3\xA9='1'/>",
      "<1r/>",
      "<-r/>",
      "<r a='1' a='2'/>",
      "\xEF\xBB\xBF<r/>",
      nul,
      tail_nul,
      many_attributes,
      deep,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_FALSE(ScannedEvents(text).has_value());
  }
}

// Documents put together from pieces that come near every rule above, then
// some of them changed at one byte, so that the scan meets texts close to
// the edge of what it reads. Whatever it reads, it must read as pugixml
// does.
TEST(SimpleDocumentScanTest, AgreesWithTheLoadOnRandomTexts) {
  // The fixed start value makes each run of the same build try the same texts, so a failure can be
  // repeated.
  uint64_t state = 0x2545F4914F6CDD1Du;
  auto next = [&state](uint32_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Shifting by 33 keeps the upper 31 bits, and the remainder lies between 0 and bound - 1. The
    // bound must not be 0.
    return static_cast<uint32_t>(state >> 33) % bound;
  };
  const char* const names[] = {"Request", "Parameters", "P0", "P1",
                               "a",       "x:y",        "b.c", "d-1"};
  // The empty string stands twice so that it is drawn more often, in 2 of 7 cases.
  const char* const spaces[] = {"", "", " ", "\t", "\n", "  ", "\r\n"};
  const char* const texts[] = {"v",  "1 2", " ",   "\n",   "&amp;", "a>b",
                               "]",  "\"'", "\t",  "\r",   "\xC3\xA9",
                               "<!--c-->", "<![CDATA[z]]>", "<?p x?>"};
  const char* const values[] = {"",  "1", "a b", "'",  "\"", ">",
                                "&amp;", "\t", "\n", "<"};
  // A std::function, because the lambda has to call itself by name.
  std::function<std::string(int)> element = [&](int depth) {
    const std::string name = names[next(std::size(names))];
    std::string out = "<" + name;
    const uint32_t attributes = next(4);
    for (uint32_t i = 0; i < attributes; ++i) {
      const char quote = next(2) == 0 ? '\'' : '"';
      // One attribute in six lacks the blank before it, and one in eight has a blank before or,
      // drawn separately, after the "=". A value may contain the very quote that encloses it,
      // which ends it early.
      out += std::string(next(6) == 0 ? "" : " ") +
             names[next(std::size(names))] + (next(8) == 0 ? " " : "") +
             "=" + (next(8) == 0 ? " " : "") + quote +
             values[next(std::size(values))] + quote;
    }
    out += spaces[next(std::size(spaces))];
    // Depth 0 always closes the element at once, which ends the recursion: element(3) nests at
    // most four elements.
    if (depth == 0 || next(5) == 0) return out + "/>";
    out += ">";
    const uint32_t children = next(4);
    for (uint32_t i = 0; i < children; ++i) {
      out += next(2) == 0 ? std::string(texts[next(std::size(texts))])
                          : element(depth - 1);
    }
    // The name "z" is not in the list, so it gives a mismatched end tag, in about one of 30
    // elements that have one.
    return out + "</" + (next(30) == 0 ? "z" : name) +
           (next(20) == 0 ? " " : "") + ">";
  };
  int scanned = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (next(4) == 0) text += "<?xml version='1.0'?>";
    text += spaces[next(std::size(spaces))] + element(3) +
            spaces[next(std::size(spaces))];
    // A second top-level element, which the scan must not read as part of a single-root document.
    if (next(20) == 0) text += element(1);
    if (next(3) == 0 && !text.empty()) {
      const size_t at = next(static_cast<uint32_t>(text.size()));
      switch (next(3)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          // The literal has 12 characters before its terminator, the NUL and the byte 0x80 among
          // them, so next(12) reaches each one and never the terminator. Changing the list means
          // changing both bounds.
          text.insert(at, 1, "<>/='\" a&]\0\x80"[next(12)]);
          break;
        default:
          text[at] = "<>/='\" a&]\0\x80"[next(12)];
      }
    }
    ExpectScanAgreesWithLoad(text);
    // A failed ASSERT in the helper leaves only the helper, so the loop has to be ended here.
    if (HasFatalFailure()) return;
    if (ScannedEvents(text)) ++scanned;
  }
  // Enough of the texts were read by the scan for the comparison to mean
  // something.
  EXPECT_GT(scanned, 1000);
}

}  // namespace
}  // namespace bek
