// The nodes of a document, one line each, as the plain-document scan gives
// them and as a pugixml load and its unambiguous walk give them, so that a
// test or a fuzz target can compare the two readings of one text.
//
//   "E<depth> <name> <attribute>=<value> ..."   an element
//   "T<depth> <text>"                           text or CDATA
//   "O<depth>"                                  a node of another kind
#ifndef BEKOBJ_TESTS_SUPPORT_XML_EVENTS_H_
#define BEKOBJ_TESTS_SUPPORT_XML_EVENTS_H_

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xml/simple_document_scan.h"
#include "xml/unambiguous_walk.h"
#include "xml/xml_doc.h"

namespace bek::testing {

using XmlEvents = std::vector<std::string>;

// Records the nodes either reading gives, one line each.
class XmlEventRecorder {
 public:
  template <typename Attributes>
  void Element(int depth, std::string_view name, const Attributes& attributes) {
    std::string line = Head('E', depth) + " " + std::string(name);
    attributes.ForEach([&line](std::string_view a, std::string_view v) {
      line += " " + std::string(a) + "=" + std::string(v);
    });
    events_.push_back(std::move(line));
  }
  void Text(int depth, std::string_view text) {
    events_.push_back(Head('T', depth) + " " + std::string(text));
  }
  void Other(int depth) { events_.push_back(Head('O', depth)); }

  XmlEvents Take() { return std::move(events_); }

 private:
  static std::string Head(char kind, int depth) {
    return std::string(1, kind) + std::to_string(depth);
  }

  XmlEvents events_;
};

// The scan's reading, or nothing when it declines the text.
inline std::optional<XmlEvents> ScannedEvents(std::string_view text) {
  XmlEventRecorder recorder;
  if (!ScanSimpleDocument(text, recorder)) return std::nullopt;
  return recorder.Take();
}

// pugixml's reading with the engine's options, through the same walk the
// engine reads a loaded request with, or nothing when the load or the walk
// rejects the text.
inline std::optional<XmlEvents> LoadedEvents(std::string_view text) {
  pugi::xml_document doc;
  if (!LoadDocument(text, doc)) return std::nullopt;
  XmlEventRecorder recorder;
  if (!WalkUnambiguousNodes(doc, recorder)) return std::nullopt;
  return recorder.Take();
}

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_XML_EVENTS_H_
