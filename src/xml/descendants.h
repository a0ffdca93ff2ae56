// The one walk over a pugixml subtree that the XML readers share.
#ifndef BEKOBJ_XML_DESCENDANTS_H_
#define BEKOBJ_XML_DESCENDANTS_H_

#include <pugixml.hpp>

namespace bek {

// Calls `visit(node)` for every descendant of `top` (not `top` itself) in
// document order. Iterative, not recursive: a request may nest elements
// arbitrarily deep. `visit` returns false to end the walk early; the result
// is then false, otherwise true.
template <typename Visit>
bool ForEachDescendant(pugi::xml_node top, Visit&& visit) {
  for (pugi::xml_node cur = top.first_child(); cur;) {
    if (!visit(cur)) return false;
    if (pugi::xml_node child = cur.first_child()) {
      cur = child;
      continue;
    }
    while (cur != top && !cur.next_sibling()) cur = cur.parent();
    if (cur == top) break;
    cur = cur.next_sibling();
  }
  return true;
}

}  // namespace bek

#endif  // BEKOBJ_XML_DESCENDANTS_H_
