#include "xml/xml_doc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "xml/descendants.h"

namespace bek {
namespace {

// pugixml's defaults (escapes, CDATA, end-of-line and attribute white-space
// conversion) plus white-space-only text, so that an element's text is all
// the text inside it. DOCTYPE, comments and processing instructions are not
// kept; a DOCTYPE is only skipped over.
constexpr unsigned int kParseOptions =
    pugi::parse_default | pugi::parse_ws_pcdata;

// True when no element of `doc` carries two attributes of the same name and
// the document has exactly one top-level element. pugixml accepts both
// faults; either would let the attribute read and the path lookups of a
// request see different data.
bool IsUnambiguous(const pugi::xml_document& doc) {
  int top_level_elements = 0;
  for (pugi::xml_node child = doc.first_child(); child;
       child = child.next_sibling()) {
    if (child.type() == pugi::node_element) ++top_level_elements;
  }
  if (top_level_elements != 1) return false;

  std::vector<std::string_view> names;
  return ForEachDescendant(doc, [&names](pugi::xml_node node) {
    if (node.type() != pugi::node_element) return true;
    pugi::xml_attribute first = node.first_attribute();
    if (!first || !first.next_attribute()) return true;
    names.clear();
    for (pugi::xml_attribute a = first; a; a = a.next_attribute()) {
      names.emplace_back(a.name());
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
  });
}

}  // namespace

CXmlDoc::~CXmlDoc() = default;

bool CXmlDoc::LoadXml(const char* text) {
  if (text == nullptr) return false;
  return LoadXml(std::string_view(text));
}

bool CXmlDoc::LoadXml(std::string_view text) {
  if (text.empty()) return false;
  // XML forbids NUL; pugixml would read it as the end of the text and might
  // accept a truncated document.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  try {
    auto doc = std::make_shared<pugi::xml_document>();
    // load_buffer copies the text; the document keeps its own copy. UTF-8 is
    // forced so that the bytes come back exactly as given, whatever the
    // text's encoding declaration says.
    const pugi::xml_parse_result result = doc->load_buffer(
        text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
    if (!result) return false;
    const pugi::xml_node root = doc->document_element();
    if (!root || !IsUnambiguous(*doc)) return false;
    root_ = XmlElement(std::move(doc), root);
    return true;
  } catch (...) {
    // Only std::bad_alloc can come here; the load fails like any other.
    return false;
  }
}

}  // namespace bek
