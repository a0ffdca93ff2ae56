/*
 * Checks a walk that visits a document's elements and texts and returns the root only if the
 * document is unambiguous, that is, has one top-level element and no repeated attribute name
 * within an element. Walk writes each visit as depth, name, value and first attribute, so one
 * string shows both the order and the outcome. A null root can follow visits already made, so
 * whatever a visitor gathered counts only once the root is returned. The last test compares the
 * two ways of loading a document.
 */
#include "xml/unambiguous_walk.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "xml/xml_doc.h"

namespace bek {
namespace {

// The walk over `text` with a visitor that records what it is given;
// "rejected" when the walk returns no root.
std::string Walk(const std::string& text, int stop_after = -1) {
  pugi::xml_document doc;
  if (!LoadDocument(text, doc)) return "not loaded";
  std::string seen;
  int visits = 0;
  const pugi::xml_node root =
      WalkUnambiguous(doc, [&](pugi::xml_node node, pugi::xml_node_type type,
                               int depth, pugi::xml_attribute first) {
        // The type and first attribute are handed over ready-made and must match what the node
        // itself reports.
        EXPECT_EQ(type, node.type());
        EXPECT_EQ(first, node.first_attribute());
        // For example, an element c at depth 1 whose first attribute is x gives "1c@x ", and a
        // text t beside it gives "1t ".
        seen += std::to_string(depth) + node.name() + node.value();
        if (first) seen += std::string("@") + first.name();
        seen += " ";
        return ++visits != stop_after;
      });
  // A visitor that stopped the walk ends up here as well: the null root does not tell a stop from
  // an ambiguity.
  if (!root) return "rejected after " + seen;
  EXPECT_EQ(root, doc.document_element());
  return seen;
}

TEST(WalkUnambiguousTest, VisitsEveryNodeWithDepthAndFirstAttribute) {
  EXPECT_EQ(Walk("<?xml version='1.0'?><r a='1' b='2'>t<c x=''><d/></c>"
                 "<![CDATA[z]]></r>"),
            "0r@a 1t 1c@x 2d 1z ");
}

TEST(WalkUnambiguousTest, RejectsAmbiguousDocuments) {
  // Nesting deeper than the levels the walk remembers on its way down.
  std::string deep_open, deep_close;
  // Twelve e elements below r take depths 1 to 12, which puts the element with the repeated
  // attribute at depth 13. It is rejected before its visit, so the record ends with "12e ".
  for (int i = 0; i < 12; ++i) {
    deep_open += "<e>";
    deep_close += "</e>";
  }
  std::string many = "<r";
  // Gives a0 to a39, all distinct. One case adds a second a7, and the other closes the tag as it
  // is.
  for (int i = 0; i < 40; ++i) many += " a" + std::to_string(i) + "=''";
  const struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"second top-level element, not visited", "<a/><b x='1'/>",
       "rejected after 0a "},
      {"second top-level element after children", "<a><c/></a><a/>",
       "rejected after 0a 1c "},
      {"duplicate on the root", "<r a='1' b='' a='2'/>", "rejected after "},
      {"duplicate deep down",
       "<r>" + deep_open + "<x a='' a=''/>" + deep_close + "</r>",
       "rejected after 0r " +
           [] {
             std::string s;
             for (int i = 1; i <= 12; ++i) s += std::to_string(i) + "e ";
             return s;
           }()},
      {"duplicate among many", many + " a7=''/>", "rejected after "},
      {"many distinct", many + "/>", "0r@a0 "},
      {"same name in different elements", "<r a=''><c a=''/></r>",
       "0r@a 1c@a "},
      {"names differing in case", "<r a='' A=''/>", "0r@a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(c.text), c.expected);
  }
}

TEST(WalkUnambiguousTest, VisitorEndsTheWalk) {
  // The second visit is a, so b is never reached. The next line asks for a stop at the fourth of
  // three visits, which never comes.
  EXPECT_EQ(Walk("<r><a/><b/></r>", 2), "rejected after 0r 1a ");
  EXPECT_EQ(Walk("<r><a/><b/></r>", 4), "0r 1a 1b ");
}

TEST(WalkUnambiguousTest, DocumentWithoutElementHasNoRoot) {
  pugi::xml_document doc;
  // The document was never loaded, so it has no node to visit.
  int visits = 0;
  EXPECT_FALSE(WalkUnambiguous(
      doc, [&](pugi::xml_node, pugi::xml_node_type, int, pugi::xml_attribute) {
        ++visits;
        return true;
      }));
  EXPECT_EQ(visits, 0);
}

TEST(WalkUnambiguousTest, VisitorExceptionPassesThrough) {
  pugi::xml_document doc;
  ASSERT_TRUE(LoadDocument("<r><a/></r>", doc));
  EXPECT_THROW(WalkUnambiguous(doc,
                               [](pugi::xml_node, pugi::xml_node_type,
                                  int depth, pugi::xml_attribute) -> bool {
                                 // Thrown at the a element, when the walk is already below the
                                 // root.
                                 if (depth == 1) throw std::bad_alloc();
                                 return true;
                               }),
               std::bad_alloc);
}

TEST(LoadDocumentTest, InPlaceAndCopyAgree) {
  const std::string texts[] = {
      "<r a=' x\ty '>a&amp;b\r\n<![CDATA[<c>]]></r>",
      "<r>\xC3\xA4</r>",
      "<r>",
      "",
      std::string("<r/>\0", 5),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    pugi::xml_document copied;
    const bool copied_ok = LoadDocument(text, copied);
    // Parsing in place works on the caller's bytes, so it gets a copy of its own. The copy is
    // declared before the document and so outlives it, which matters because the nodes may point
    // into it.
    std::string buffer = text;
    pugi::xml_document in_place;
    // Both ways must also agree on which texts fail; the unclosed element is one of those.
    EXPECT_EQ(LoadDocumentInPlace(buffer.data(), buffer.size(), in_place),
              copied_ok);
    if (!copied_ok) continue;
    // A missing attribute or child gives a null handle whose value is an empty string, so texts
    // without them can be compared too.
    EXPECT_STREQ(in_place.document_element().attribute("a").value(),
                 copied.document_element().attribute("a").value());
    EXPECT_STREQ(in_place.document_element().first_child().value(),
                 copied.document_element().first_child().value());
    EXPECT_STREQ(in_place.document_element().last_child().value(),
                 copied.document_element().last_child().value());
  }
}

}  // namespace
}  // namespace bek
