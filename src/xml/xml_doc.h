// A parsed XML document and handles on its elements.
//
// The engine reads every client request through this layer (see
// request/bek_task.h). Documents are parsed by pugixml, which keeps node
// storage inside the document object; an element handle therefore carries a
// shared reference to its whole document, so a node reached from a handle
// never outlives the storage it points into.
//
// Text in and out is bytes (UTF-8 by convention); nothing is transcoded.
//
// What the parser does with the less usual parts of a document:
//  - A DOCTYPE declaration, with or without an internal subset, is skipped
//    and never fetched, validated or applied. An external SYSTEM or PUBLIC
//    identifier is never opened.
//  - Entities declared in an internal subset are not expanded: a reference
//    such as &e; stays in the text as the five characters "&e;". So do
//    references to undeclared entities. A "billion laughs" text therefore
//    costs no more than its own length.
//  - The five predefined entities (&amp; &lt; &gt; &quot; &apos;) and
//    character references (&#65; &#x41;) are decoded to UTF-8.
//  - CR LF and lone CR in text become LF; tabs, CR and LF inside attribute
//    values become blanks (XML's end-of-line and attribute-value rules).
//  - White-space-only text is kept, so element text is exactly the text the
//    document holds. Comments and processing instructions are dropped.
//  - pugixml is lenient where strict XML is not (a lone "&" in text is kept
//    as-is; a character reference to a surrogate yields its raw encoding;
//    text outside the root element is dropped). On top of it LoadXml rejects
//    what would make a request ambiguous: more than one top-level element,
//    an element with two attributes of the same name, and NUL bytes.
#ifndef BEKOBJ_XML_XML_DOC_H_
#define BEKOBJ_XML_XML_DOC_H_

#include <cstddef>
#include <memory>
#include <pugixml.hpp>
#include <string_view>
#include <utility>

namespace bek {

// A handle on one element of a loaded document, or on nothing. The handle
// keeps its whole document alive: every node reachable from it stays valid,
// and XPath queries on it keep working, for as long as the handle (or any
// copy, or the CXmlDoc it came from) exists. Copies share the document.
//
// Nothing here changes a document once loaded, so handles on one document
// may be read from several threads at once; a single handle object is not
// to be assigned while another thread reads it.
class XmlElement {
 public:
  // A handle on nothing.
  XmlElement() = default;

  bool IsNull() const { return !node_; }
  explicit operator bool() const { return !IsNull(); }

  // The element's name; "" for a handle on nothing.
  const char* Name() const { return node_.name(); }

  // The underlying node, valid while this handle exists. Null for a handle
  // on nothing. Meant for reading only.
  pugi::xml_node Node() const { return node_; }

 private:
  friend class CXmlDoc;
  XmlElement(std::shared_ptr<const pugi::xml_document> doc, pugi::xml_node node)
      : doc_(std::move(doc)), node_(node) {}

  // node_ points into *doc_; doc_ is null exactly when node_ is.
  std::shared_ptr<const pugi::xml_document> doc_;
  pugi::xml_node node_;
};

// The parse of LoadXml without the ambiguity checks and without the shared
// document, for a caller that keeps the document for one scope and reads it
// during the one walk that makes those checks (WalkUnambiguous in
// xml/unambiguous_walk.h; a document is accepted by the rules above only
// when that walk returns its root). Loads `text` into `doc`, replacing what
// it held; the document keeps its own copy of the text. True when the text
// is well-formed; false for an empty or malformed text, a NUL byte, and any
// failure inside the parser (memory included). Never throws.
bool LoadDocument(std::string_view text, pugi::xml_document& doc);

// LoadDocument without the copy: the document parses `buffer` in place (the
// text is overwritten) and points into it, so the buffer must outlive the
// document and every node read from it.
bool LoadDocumentInPlace(char* buffer, size_t size, pugi::xml_document& doc);

// Parses a text into a fresh document and holds that document's root
// element. Used by one thread at a time (the engine keeps one on the stack
// of the thread that parses a request). Copies share the held root element
// and with it the document.
class CXmlDoc {
 public:
  CXmlDoc() = default;
  virtual ~CXmlDoc();
  CXmlDoc(const CXmlDoc&) = default;
  CXmlDoc& operator=(const CXmlDoc&) = default;
  CXmlDoc(CXmlDoc&&) = default;
  CXmlDoc& operator=(CXmlDoc&&) = default;

  // Parses `text` into a new document. True when it is well-formed (as far
  // as the rules at the top of this file go) and has a root element; then
  // the new root element replaces the one held so far, whose document is
  // released once no other handle refers to it. False for a null, empty or
  // malformed text, and for any failure inside the parser (memory
  // included); then what was held stays held. Never throws.
  bool LoadXml(const char* text);
  bool LoadXml(std::string_view text);

  // The held root element, or a handle on nothing.
  XmlElement GetRoot() const { return root_; }

 private:
  XmlElement root_;
};

}  // namespace bek

#endif  // BEKOBJ_XML_XML_DOC_H_
