// Readers that take one value out of a loaded document (xml/xml_doc.h).
//
// Free functions without state; safe to call from any thread on handles
// that thread may read. None writes to the log.
#ifndef BEKOBJ_XML_XML_READER_H_
#define BEKOBJ_XML_XML_READER_H_

#include <cstdint>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "xml/xml_doc.h"

namespace bek {

// Raised by GetAttributeInt for an attribute whose value is not a 32-bit
// decimal integer.
class XmlConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the attribute `name` of `element` as a signed 32-bit integer.
//
// True, with `value` set, when the attribute is present and converts. False,
// with `value` untouched, when the element is null or not an element, `name`
// is null or empty, or the element has no such attribute (an empty attribute
// is present, and does not convert).
//
// Conversion: blanks (space, tab, CR, LF) around the number are allowed; the
// number itself is an optional "+" or "-" followed by one or more decimal
// digits and nothing else, within [-2147483648, 2147483647]. Anything else
// (abc, 1.5, 1e3, 0x10, 12-3, an empty or blank value, a value out of range)
// throws XmlConversionError and leaves `value` untouched.
//
// Throws std::bad_alloc when memory runs out.
bool GetAttributeInt(const XmlElement& element, const char* name,
                     int32_t& value);

// Evaluates the XPath 1.0 expression `xpath` with `element` as the context
// node (an absolute path, one beginning with "/", starts at the document
// root) and reads the text of the first node it selects, in document order.
//
// The text of an element (or of the document) is the concatenation of all
// text and CDATA inside it, at any depth, in document order; of an
// attribute, its value; of a text, CDATA, comment or processing-instruction
// node, its content. True, with `text` set (possibly to ""), when a node was
// selected. False, with `text` untouched, when the element is null, `xpath`
// is null or empty, the expression does not parse or does not yield nodes,
// or nothing matches.
//
// Throws std::bad_alloc when memory runs out (`text` untouched); never
// throws for a bad expression.
bool GetNodeText(const XmlElement& element, const char* xpath,
                 std::string& text);

// GetNodeText, then the text read as an integer in the lenient way request
// counts are read:
//  - white space is removed from both ends;
//  - every remaining character must be "0"-"9", "+" or "-" (their order is
//    not checked), else false;
//  - the value is what a base-10 strtol reads from the start: an optional
//    sign, then digits up to the first non-digit, 0 when there are none,
//    clamped to the 32-bit range.
// So "" and "  " give 0, "12-3" gives 12, "+-5" gives 0, "99999999999" gives
// 2147483647. False, with `value` untouched, when GetNodeText is false or
// the check fails ("1.5", "x", "0x10").
//
// Throws std::bad_alloc when memory runs out.
bool GetNodeInt(const XmlElement& element, const char* xpath, int32_t& value);

// The steps of the readers above on their own, for callers that find
// the node by walking the document instead of by an XPath expression (a
// compiled expression costs far more than the walk for the fixed paths of a
// request). They agree with GetNodeText, GetNodeInt and GetAttributeInt by
// construction: those call them.
//
// AppendNodeText appends the text of `node` as GetNodeText reads it (all text
// and CDATA inside an element or the document, at any depth; the content of
// any other node) to `out`. A null node appends nothing. Throws
// std::bad_alloc when memory runs out.
void AppendNodeText(pugi::xml_node node, std::string& out);

// ReadStrictInt reads `text` as GetAttributeInt converts an attribute's
// value: true and `value` set, or false with `value` untouched where
// GetAttributeInt throws XmlConversionError.
bool ReadStrictInt(std::string_view text, int32_t& value);

// ReadLenientInt reads `text` as GetNodeInt reads the text it found: true
// and `value` set, or false with `value` untouched when a character other
// than "0"-"9", "+" and "-" remains after trimming.
bool ReadLenientInt(std::string_view text, int32_t& value);

}  // namespace bek

#endif  // BEKOBJ_XML_XML_READER_H_
