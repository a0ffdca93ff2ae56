// The one walk over a pugixml subtree that the XML readers share.
#ifndef BEKOBJ_XML_DESCENDANTS_H_
#define BEKOBJ_XML_DESCENDANTS_H_

#include <bit>
#include <pugixml.hpp>
#include <type_traits>

namespace bek {

// Every pugixml accessor, down to operator bool and operator==, is an
// out-of-line call into the shared library. A handle is nothing but the
// pointer to the library's record (what internal_object() returns, null for
// a null handle), so these tests read that pointer instead of calling.
static_assert(sizeof(pugi::xml_node) == sizeof(pugi::xml_node_struct*) &&
              std::is_trivially_copyable_v<pugi::xml_node>);
static_assert(sizeof(pugi::xml_attribute) ==
                  sizeof(pugi::xml_attribute_struct*) &&
              std::is_trivially_copyable_v<pugi::xml_attribute>);

inline pugi::xml_node_struct* NodeRecord(pugi::xml_node node) {
  return std::bit_cast<pugi::xml_node_struct*>(node);
}
inline bool IsNullNode(pugi::xml_node node) {
  return NodeRecord(node) == nullptr;
}
inline bool IsNullAttribute(pugi::xml_attribute attribute) {
  return std::bit_cast<pugi::xml_attribute_struct*>(attribute) == nullptr;
}

// Calls `visit(node, type, depth)` for every descendant of `top` (not `top`
// itself) in document order, with the node's type and its depth below `top`
// (0 for the children of `top`). Iterative, not recursive: a request may
// nest elements arbitrarily deep. `visit` returns false to end the walk
// early; the result is then false, otherwise true.
//
// Each node is asked for its type once; an element (only elements hold
// children) for its first child; a node without children, and each
// ancestor on the way back up, for its next sibling. The way up asks for a
// parent only below the first few levels.
template <typename Visit>
bool WalkDescendants(pugi::xml_node top, Visit&& visit) {
  // The ancestors of `cur` below `top` for the first few levels, so that
  // the way back up needs no parent() call there: ancestors[d] is the
  // ancestor at depth d.
  constexpr int kRememberedLevels = 8;
  pugi::xml_node_struct* ancestors[kRememberedLevels];
  pugi::xml_node cur = top.first_child();
  int depth = 0;
  while (!IsNullNode(cur)) {
    const pugi::xml_node_type type = cur.type();
    if (!visit(cur, type, depth)) return false;
    if (type == pugi::node_element) {
      const pugi::xml_node child = cur.first_child();
      if (!IsNullNode(child)) {
        if (depth < kRememberedLevels) ancestors[depth] = NodeRecord(cur);
        cur = child;
        ++depth;
        continue;
      }
    }
    // No child: the next sibling of `cur` or of its nearest ancestor below
    // `top` that has one.
    for (;;) {
      const pugi::xml_node next = cur.next_sibling();
      if (!IsNullNode(next)) {
        cur = next;
        break;
      }
      if (depth == 0) return true;
      --depth;
      cur = depth < kRememberedLevels
                ? std::bit_cast<pugi::xml_node>(ancestors[depth])
                : cur.parent();
    }
  }
  return true;
}

// WalkDescendants for a visitor that takes the node alone: `visit(node)`.
template <typename Visit>
bool ForEachDescendant(pugi::xml_node top, Visit&& visit) {
  return WalkDescendants(top, [&visit](pugi::xml_node node, pugi::xml_node_type,
                                       int) { return visit(node); });
}

}  // namespace bek

#endif  // BEKOBJ_XML_DESCENDANTS_H_
