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

#include "xml/descendants.h"
#include "xml/simple_document_scan.h"
#include "xml/unambiguous_walk.h"
#include "xml/xml_doc.h"

namespace bek::testing {

using XmlEvents = std::vector<std::string>;

inline std::string XmlEventHead(char kind, int depth) {
  return std::string(1, kind) + std::to_string(depth);
}

// The scan's reading, or nothing when it declines the text.
inline std::optional<XmlEvents> ScannedEvents(std::string_view text) {
  struct Recorder {
    XmlEvents events;
    void Element(int depth, std::string_view name,
                 const SimpleAttributes& attributes) {
      std::string line = XmlEventHead('E', depth) + " " + std::string(name);
      for (size_t i = 0; i < attributes.size(); ++i) {
        line += " " + std::string(attributes.name(i)) + "=" +
                std::string(attributes.value(i));
      }
      events.push_back(std::move(line));
    }
    void Text(int depth, std::string_view text) {
      events.push_back(XmlEventHead('T', depth) + " " + std::string(text));
    }
  } recorder;
  if (!ScanSimpleDocument(text, recorder)) return std::nullopt;
  return std::move(recorder.events);
}

// pugixml's reading with the engine's options, or nothing when the load or
// the walk rejects the text.
inline std::optional<XmlEvents> LoadedEvents(std::string_view text) {
  pugi::xml_document doc;
  if (!LoadDocument(text, doc)) return std::nullopt;
  XmlEvents events;
  const pugi::xml_node root = WalkUnambiguous(
      doc, [&events](pugi::xml_node node, pugi::xml_node_type type, int depth,
                     pugi::xml_attribute first) {
        if (type == pugi::node_element) {
          std::string line = XmlEventHead('E', depth) + " " + node.name();
          for (pugi::xml_attribute a = first; !IsNullAttribute(a);
               a = a.next_attribute()) {
            line += std::string(" ") + a.name() + "=" + a.value();
          }
          events.push_back(std::move(line));
        } else if (type == pugi::node_pcdata || type == pugi::node_cdata) {
          events.push_back(XmlEventHead('T', depth) + " " + node.value());
        } else {
          events.push_back(XmlEventHead('O', depth));
        }
        return true;
      });
  if (IsNullNode(root)) return std::nullopt;
  return events;
}

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_XML_EVENTS_H_
