/*
 * Checks two subtree walks by turning what the visitor is given into a string, then comparing it
 * with a fixed string or with a plain recursive walk over pugixml's own accessors. Trees come from
 * parsed text, and the handles taken from them are used while the owning document is still in
 * scope. A visitor returns true to go on and false to stop, and ForEachDescendant passes that
 * outcome back as its result. The last test compares the null tests with handles whose state is
 * known from the text.
 */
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
    // The count is raised before the comparison, so stop_after 3 ends the walk on the third node.
    // The default of -1 is never matched and lets the walk run to its end.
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
  // Stopping on the fifth and last node below a still counts as stopped, hence the "!", although
  // nothing was left to visit. The sibling d must not appear in walks that start at a.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Visited(c.top, c.stop_after), c.expected);
  }
}

TEST(ForEachDescendantTest, DeepNestingNeedsNoStack) {
  // A walk that called itself for each level would need 200000 nested frames here. The single text
  // at the bottom shows that the walk got all the way down.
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

// What a recursive walk sees: each descendant with its type and depth, in
// document order, asking pugixml's own accessors (no remembered ancestors,
// no pointer tests).
void Expected(pugi::xml_node node, int depth, std::string& out) {
  for (pugi::xml_node child = node.first_child(); child;
       child = child.next_sibling()) {
    // Children of the start node have depth 0. An element has an empty value and a text an empty
    // name, so both can be appended without looking at the type.
    out += std::to_string(depth) + ":" + std::to_string(child.type()) + ":" +
           child.name() + child.value() + " ";
    Expected(child, depth + 1, out);
  }
}

// Depths around the levels the walk remembers on its way down (below them
// it asks for parents), with leaves and siblings at every level, and
// subtrees that start below the document.
TEST(WalkDescendantsTest, DepthAndTypeAgreeWithARecursiveWalk) {
  std::string text = "<r>";
  for (int depth = 1; depth <= 14; ++depth) {
    text += "<e" + std::to_string(depth) + ">t" + std::to_string(depth) +
            "<![CDATA[c]]><leaf/>";
  }
  // Each closed level is followed by a sibling with a child of its own, so the walk has to climb,
  // move sideways and go down again with the right depth at every level.
  for (int depth = 14; depth >= 1; --depth) {
    text += "</e" + std::to_string(depth) + "><s" + std::to_string(depth) +
            "><x/></s" + std::to_string(depth) + ">";
  }
  text += "</r>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  pugi::xml_node e3 = doc.child("r").child("e1").child("e2").child("e3");
  ASSERT_TRUE(e3);
  // Depth counts from the chosen top: e4 has depth 4 from the document but 0 from e3. The leaf
  // gives an empty string, although siblings follow it.
  const pugi::xml_node tops[] = {doc, doc.child("r"), e3, e3.child("leaf")};
  for (pugi::xml_node top : tops) {
    SCOPED_TRACE(top.name());
    std::string expected;
    Expected(top, 0, expected);
    std::string seen;
    EXPECT_TRUE(WalkDescendants(
        top, [&](pugi::xml_node node, pugi::xml_node_type type, int depth) {
          EXPECT_EQ(type, node.type());
          seen += std::to_string(depth) + ":" + std::to_string(type) + ":" +
                  node.name() + node.value() + " ";
          return true;
        }));
    EXPECT_EQ(seen, expected);
  }
}

TEST(WalkDescendantsTest, NullHandleTestsAgreeWithPugixml) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<r a='1'><c/></r>"));
  const pugi::xml_node r = doc.child("r");
  EXPECT_FALSE(IsNullNode(r));
  EXPECT_TRUE(IsNullNode(r.next_sibling()));
  EXPECT_TRUE(IsNullNode(pugi::xml_node()));
  EXPECT_EQ(NodeRecord(r), r.internal_object());
  EXPECT_FALSE(IsNullAttribute(r.first_attribute()));
  EXPECT_TRUE(IsNullAttribute(r.first_attribute().next_attribute()));
  EXPECT_TRUE(IsNullAttribute(r.child("c").first_attribute()));
}

}  // namespace
}  // namespace bek
