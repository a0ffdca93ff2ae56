// Request documents built by bek: every parameter text a user can type
// reaches the engine unchanged, checked with the engine's own parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request/bek_task.h"
#include "request_xml.h"

namespace bek::cli {
namespace {

// Checks the request text that BuildRequestXml produces, first literally and then by letting
// CBEKTask parse it and comparing the parameters that come back. IsXmlSafe decides beforehand
// whether a text may go into a document, and PeekCmd finds the command number without needing a
// complete document.
TEST(BekCliRequestXmlTest, BuildsTheDocumentShape) {
  EXPECT_EQ(BuildRequestXml(10, {"S1", "B1"}),
            "<Request Cmd=\"10\"><Parameters Count=\"2\"><P0>S1</P0>"
            "<P1>B1</P1></Parameters></Request>");
  EXPECT_EQ(BuildRequestXml(7, {}),
            "<Request Cmd=\"7\"><Parameters Count=\"0\"></Parameters>"
            "</Request>");
}

TEST(BekCliRequestXmlTest, ParametersSurviveTheEnginesParser) {
  // XML parsers turn a raw CR LF into LF and may drop blank text, so these rows fail unless such
  // characters are written in a protected form.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"markup characters", "a&b<c>d\"e'f"},
      {"entity look-alike", "&amp;&lt;&#65;"},
      {"cdata end", "x]]>y"},
      {"empty", ""},
      {"one blank", " "},
      {"blanks only", " \t\n "},
      {"carriage return", "line1\r\nline2\r"},
      {"outer blanks", "  padded  "},
      {"utf-8",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac"},
      {"closing tag text", "</P0><P1>injected</P1>"},
      {"percent and equals", "a=b&c=%41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(IsXmlSafe(c.text));
    // The text appears twice between fixed neighbours, so a lost or split parameter shifts the
    // list and shows up.
    const std::vector<std::string> params = {"S", c.text, "A", c.text};
    CBEKTask task(nullptr);
    ASSERT_TRUE(task.Parse(BuildRequestXml(2, params)))
        << BuildRequestXml(2, params);
    EXPECT_EQ(task.GetCmd(), 2);
    EXPECT_EQ(task.GetParams(), params);
  }
}

TEST(BekCliRequestXmlTest, ControlCharactersAreNotXmlSafe) {
  EXPECT_TRUE(IsXmlSafe("tab\tnewline\ncr\r"));
  // The explicit length 5 keeps the NUL and the x, which a plain literal would lose.
  EXPECT_FALSE(IsXmlSafe(std::string("nul\0x", 5)));
  EXPECT_FALSE(IsXmlSafe("bell\x07"));
  EXPECT_FALSE(IsXmlSafe("esc\x1b[0m"));
  EXPECT_FALSE(IsXmlSafe("del\x7f"));
}

TEST(BekCliRequestXmlTest, PeekCmdReadsTheRootAttribute) {
  // Only the first element counts, past any declaration or comment, and the name must match whole:
  // XCmd does not.
  struct Case {
    const char* xml;
    std::optional<int32_t> cmd;
  } cases[] = {
      {"<Request Cmd=\"3\"/>", 3},
      {"<?xml version=\"1.0\"?><!-- c --><Request  Cmd = '10' x=\"1\">", 10},
      {"<Other a=\"1\" Cmd=\"-4\"></Other>", -4},
      {"<Request XCmd=\"3\"/>", std::nullopt},
      {"<Request Cmd=\"abc\"/>", std::nullopt},
      {"<Request Cmd=\"\"/>", std::nullopt},
      {"<Request/><P Cmd=\"3\"/>", std::nullopt},
      {"<Request Cmd=\"3", std::nullopt},
      {"not xml", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(PeekCmd(c.xml), c.cmd);
  }
}

}  // namespace
}  // namespace bek::cli
