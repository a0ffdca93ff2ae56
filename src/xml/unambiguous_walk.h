// The one walk over a freshly loaded document that checks what would make a
// request ambiguous (xml/xml_doc.h): more than one top-level element, or an
// element with two attributes of the same name. pugixml accepts both; either
// would let an attribute read and a path lookup of one request see different
// data. A reader that needs every node anyway (request/bek_task.cc) reads the
// document during this same walk instead of walking it again.
#ifndef BEKOBJ_XML_UNAMBIGUOUS_WALK_H_
#define BEKOBJ_XML_UNAMBIGUOUS_WALK_H_

#include <bit>
#include <optional>
#include <pugixml.hpp>
#include <string_view>
#include <vector>

#include "xml/descendants.h"

namespace bek {

namespace xml_internal {

// True when two of the attributes from `first` on share a name. `names` is
// scratch space, reused between calls.
bool HasDuplicateAttribute(pugi::xml_attribute first,
                           std::vector<std::string_view>& names);

}  // namespace xml_internal

// Walks every node of `doc` below the document itself once, in document
// order, and returns the root element when the document is unambiguous: it
// has exactly one top-level element and no element carries two attributes of
// the same name. A null node otherwise, and when `visit` returned false.
//
// `visit(node, type, depth, first_attribute)` is called for each node, with
// the node's type, its depth (0 for the top level, 1 for the root element's
// children, and so on) and, for an element, its first attribute (null
// otherwise). It returns false to end the walk. An element is checked before
// it is visited; a second top-level element ends the walk before its visit,
// but a visitor may have seen nodes of a document the walk then rejects, so
// it acts on what it saw only once the result is not null.
//
// Iterative: a document may nest elements arbitrarily deep. Throws what
// `visit` throws (std::bad_alloc, say) or std::bad_alloc itself.
template <typename Visit>
pugi::xml_node WalkUnambiguous(const pugi::xml_document& doc, Visit&& visit) {
  pugi::xml_node root;
  bool has_root = false;
  // Filled only for an element with two or more attributes.
  std::vector<std::string_view> names;
  const pugi::xml_attribute no_attribute = std::bit_cast<pugi::xml_attribute>(
      static_cast<pugi::xml_attribute_struct*>(nullptr));
  const bool completed = WalkDescendants(
      doc, [&](pugi::xml_node node, pugi::xml_node_type type, int depth) {
        pugi::xml_attribute first = no_attribute;
        if (type == pugi::node_element) {
          if (depth == 0) {
            if (has_root) return false;
            has_root = true;
            root = node;
          }
          first = node.first_attribute();
          if (!IsNullAttribute(first) &&
              !IsNullAttribute(first.next_attribute()) &&
              xml_internal::HasDuplicateAttribute(first, names)) {
            return false;
          }
        }
        return visit(node, type, depth, first);
      });
  if (!completed || !has_root) return pugi::xml_node();
  return root;
}

// The attributes of a loaded element, from `first` on, read the way
// SimpleAttributes (xml/simple_document_scan.h) reads those of a scanned
// one.
class LoadedAttributes {
 public:
  explicit LoadedAttributes(pugi::xml_attribute first) : first_(first) {}

  // The value of the first attribute named `name`, if any.
  std::optional<std::string_view> Find(std::string_view name) const {
    for (pugi::xml_attribute a = first_; !IsNullAttribute(a);
         a = a.next_attribute()) {
      if (name == a.name()) return std::string_view(a.value());
    }
    return std::nullopt;
  }

  // visit(name, value) for each attribute, in document order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (pugi::xml_attribute a = first_; !IsNullAttribute(a);
         a = a.next_attribute()) {
      visit(std::string_view(a.name()), std::string_view(a.value()));
    }
  }

 private:
  pugi::xml_attribute first_;
};

// WalkUnambiguous, handing each node to `visitor` as ScanSimpleDocument
// hands out those of a plain text: visitor.Element(depth, name,
// LoadedAttributes) for an element, visitor.Text(depth, text) for text and
// CDATA, and visitor.Other(depth) for a node of any other kind (which a
// plain text never has). So one visitor reads a document either way. True
// when the document is unambiguous; the visitor may have seen nodes of a
// document the walk then rejects.
template <typename Visitor>
bool WalkUnambiguousNodes(const pugi::xml_document& doc, Visitor& visitor) {
  return !IsNullNode(WalkUnambiguous(
      doc, [&visitor](pugi::xml_node node, pugi::xml_node_type type,
                      int depth, pugi::xml_attribute first) {
        if (type == pugi::node_element) {
          visitor.Element(depth, std::string_view(node.name()),
                          LoadedAttributes(first));
        } else if (type == pugi::node_pcdata || type == pugi::node_cdata) {
          visitor.Text(depth, std::string_view(node.value()));
        } else {
          visitor.Other(depth);
        }
        return true;
      }));
}

}  // namespace bek

#endif  // BEKOBJ_XML_UNAMBIGUOUS_WALK_H_
