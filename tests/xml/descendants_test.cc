#include "xml/descendants.h"

#include <gtest/gtest.h>

#include <string>

namespace bek {
namespace {

// One letter per visited node: the element's name or the text's value.
std::string Visited(pugi::xml_node top, int stop_after = -1) {
  std::string seen;
  int count = 0;
  const bool finished = ForEachDescendant(top, [&](pugi::xml_node node) {
    seen += node.type() == pugi::node_element ? node.name() : node.value();
    return ++count != stop_after;
  });
  if (!finished) seen += "!";
  return seen;
}

TEST(ForEachDescendantTest, DocumentOrderWithinTheSubtreeOnly) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<r><a>1<b>2</b>3<c/></a><d>4</d></r>"));
  const pugi::xml_node a = doc.child("r").child("a");
  struct Case {
    const char* name;
    pugi::xml_node top;
    int stop_after;
    std::string expected;
  } cases[] = {
      {"whole document", doc, -1, "ra1b23cd4"}, {"one element", a, -1, "1b23c"},
      {"leaf", a.child("c"), -1, ""},           {"stopped early", a, 3, "1b2!"},
      {"stopped at the last", a, 5, "1b23c!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Visited(c.top, c.stop_after), c.expected);
  }
}

TEST(ForEachDescendantTest, DeepNestingNeedsNoStack) {
  constexpr int kDepth = 200000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<e>";
  text += "x";
  for (int i = 0; i < kDepth; ++i) text += "</e>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  int elements = 0;
  std::string texts;
  ForEachDescendant(doc, [&](pugi::xml_node node) {
    if (node.type() == pugi::node_element) ++elements;
    if (node.type() == pugi::node_pcdata) texts += node.value();
    return true;
  });
  EXPECT_EQ(elements, kDepth);
  EXPECT_EQ(texts, "x");
}

}  // namespace
}  // namespace bek
