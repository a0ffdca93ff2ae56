// The one walk over a pugixml subtree that the XML readers share.
#ifndef BEKOBJ_XML_DESCENDANTS_H_
#define BEKOBJ_XML_DESCENDANTS_H_

#include <pugixml.hpp>

namespace bek {

// Calls `visit(node)` for every descendant of `top` (not `top` itself) in
// document order. Iterative, not recursive: a request may nest elements
// arbitrarily deep. `visit` returns false to end the walk early; the result
// is then false, otherwise true.
//
// Every node accessor is a call into the pugixml library, so the walk asks
// each node for its first child and, on the way back up, for its next
// sibling exactly once.
template <typename Visit>
bool ForEachDescendant(pugi::xml_node top, Visit&& visit) {
  pugi::xml_node cur = top.first_child();
  while (cur) {
    if (!visit(cur)) return false;
    pugi::xml_node next = cur.first_child();
    // No child: the next sibling of `cur` or of its nearest ancestor below
    // `top` that has one.
    while (!next) {
      next = cur.next_sibling();
      if (next) break;
      cur = cur.parent();
      if (cur == top) return true;
    }
    cur = next;
  }
  return true;
}

}  // namespace bek

#endif  // BEKOBJ_XML_DESCENDANTS_H_
