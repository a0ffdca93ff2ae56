/*
 * Turns what an XML document holds into strings and 32-bit integers. Two integer readings share
 * the trimming and the digit test: a strict one, behind the attribute reader, that refuses
 * whatever is not a whole number in range, and a lenient one, behind the XPath reader, that stops
 * at the first non-digit and clamps. The functions that return bool assign their output only once
 * a value has been obtained, so a false return or an exception leaves the caller's variable as it
 * was.
 */
#include "xml/xml_reader.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "xml/descendants.h"

namespace bek {
namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Byte tests of our own: <cctype> is locale-dependent and undefined for the
// negative chars that UTF-8 text is full of.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Optional sign, then one or more digits and nothing else, in range.
std::optional<int32_t> ParseStrictInt32(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Worked out in 64 bits because 2147483648 does not fit an int32_t. A negative number may be one
  // larger in magnitude, so "-2147483648" passes and "2147483648" does not.
  const int64_t limit = negative ? -kInt32Min : kInt32Max;
  int64_t magnitude = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Testing after every digit keeps the magnitude within the limit before the next
    // multiplication, so not even a very long run of digits can overflow the int64_t.
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// strtol's reading of `text` (already trimmed), clamped to 32 bits: optional
// sign, digits up to the first other character, 0 when there are none.
int32_t ParseLeadingInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Saturating: once past the 32-bit range further digits change nothing.
  const int64_t limit = negative ? -kInt32Min : kInt32Max;
  int64_t magnitude = 0;
  for (char c : text) {
    if (!IsDigit(c)) break;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude >= limit) {
      magnitude = limit;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

std::string NodeText(const pugi::xpath_node& selected) {
  // The attribute has to be tried first: for a selected attribute, node() is null and the text
  // would come out empty.
  if (pugi::xml_attribute attribute = selected.attribute()) {
    return attribute.value();
  }
  std::string text;
  AppendNodeText(selected.node(), text);
  return text;
}

}  // namespace

void AppendNodeText(pugi::xml_node node, std::string& out) {
  switch (node.type()) {
    case pugi::node_null:
      return;
    case pugi::node_element:
    case pugi::node_document:
      WalkDescendants(node, [&out](pugi::xml_node inner,
                                   pugi::xml_node_type inner_type, int) {
        // Comments and processing instructions inside an element add nothing: <a>1<!--x-->2</a>
        // gives "12".
        if (inner_type == pugi::node_pcdata || inner_type == pugi::node_cdata) {
          out.append(inner.value());
        }
        return true;
      });
      return;
    default:
      out.append(node.value());
      return;
  }
}

bool ReadLenientInt(std::string_view text, int32_t& value) {
  const std::string_view trimmed = Trim(text);
  // The whole text is checked before any of it is converted, so "12x" is refused although its
  // leading digits would read as 12. Empty text passes the loop and becomes 0.
  for (char c : trimmed) {
    if (!IsDigit(c) && c != '+' && c != '-') return false;
  }
  value = ParseLeadingInt32(trimmed);
  return true;
}

bool ReadStrictInt(std::string_view text, int32_t& value) {
  const std::optional<int32_t> parsed = ParseStrictInt32(text);
  if (!parsed) return false;
  value = *parsed;
  return true;
}

bool GetAttributeInt(const XmlElement& element, const char* name,
                     int32_t& value) {
  if (element.IsNull() || name == nullptr || *name == '\0') return false;
  const pugi::xml_node node = element.Node();
  if (node.type() != pugi::node_element) return false;
  const pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) return false;
  if (!ReadStrictInt(attribute.value(), value)) {
    throw XmlConversionError(std::string("attribute ") + name +
                             " is not a 32-bit decimal integer");
  }
  return true;
}

bool GetNodeText(const XmlElement& element, const char* xpath,
                 std::string& text) {
  if (element.IsNull() || xpath == nullptr || *xpath == '\0') return false;
  pugi::xpath_node selected;
  try {
    selected = element.Node().select_node(xpath);
  } catch (const pugi::xpath_exception&) {
    // The expression did not parse, or does not yield nodes.
    return false;
  }
  if (!selected) return false;
  text = NodeText(selected);
  return true;
}

bool GetNodeInt(const XmlElement& element, const char* xpath, int32_t& value) {
  std::string text;
  // A node that is found but empty therefore counts as success with the value 0, whereas a path
  // that matches nothing returns false.
  if (!GetNodeText(element, xpath, text)) return false;
  return ReadLenientInt(text, value);
}

}  // namespace bek
