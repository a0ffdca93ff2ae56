#include "xml/xml_doc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "xml/unambiguous_walk.h"

namespace bek {
namespace {

// pugixml's defaults (escapes, CDATA, end-of-line and attribute white-space
// conversion) plus white-space-only text, so that an element's text is all
// the text inside it. DOCTYPE, comments and processing instructions are not
// kept; a DOCTYPE is only skipped over.
constexpr unsigned int kParseOptions =
    pugi::parse_default | pugi::parse_ws_pcdata;

}  // namespace

namespace xml_internal {

bool HasDuplicateAttribute(pugi::xml_attribute first,
                           std::vector<std::string_view>& names) {
  names.clear();
  for (pugi::xml_attribute a = first; !IsNullAttribute(a);
       a = a.next_attribute()) {
    names.emplace_back(a.name());
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace xml_internal

bool LoadDocument(std::string_view text, pugi::xml_document& doc) {
  if (text.empty()) return false;
  // XML forbids NUL; pugixml would read it as the end of the text and might
  // accept a truncated document.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  // load_buffer copies the text; the document keeps its own copy. UTF-8 is
  // forced so that the bytes come back exactly as given, whatever the text's
  // encoding declaration says. pugixml reports running out of memory as a
  // failed load, not by throwing.
  return static_cast<bool>(doc.load_buffer(text.data(), text.size(),
                                           kParseOptions, pugi::encoding_utf8));
}

bool LoadDocumentInPlace(char* buffer, size_t size, pugi::xml_document& doc) {
  if (size == 0) return false;
  if (std::memchr(buffer, '\0', size) != nullptr) return false;
  return static_cast<bool>(doc.load_buffer_inplace(buffer, size, kParseOptions,
                                                   pugi::encoding_utf8));
}

CXmlDoc::~CXmlDoc() = default;

bool CXmlDoc::LoadXml(const char* text) {
  if (text == nullptr) return false;
  return LoadXml(std::string_view(text));
}

bool CXmlDoc::LoadXml(std::string_view text) {
  if (text.empty()) return false;
  try {
    auto doc = std::make_shared<pugi::xml_document>();
    if (!LoadDocument(text, *doc)) return false;
    const pugi::xml_node root =
        WalkUnambiguous(*doc, [](pugi::xml_node, pugi::xml_node_type, int,
                                 pugi::xml_attribute) { return true; });
    if (!root) return false;
    root_ = XmlElement(std::move(doc), root);
    return true;
  } catch (...) {
    // Only std::bad_alloc can come here; the load fails like any other.
    return false;
  }
}

}  // namespace bek
