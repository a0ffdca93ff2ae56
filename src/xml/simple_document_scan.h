// A one-pass reader for documents of the plain shape nearly every request
// has, without building a DOM: elements with quoted attributes and text,
// nothing else. It gives a visitor the same elements, attributes and texts,
// at the same depths and in the same order, as a pugixml load with the
// engine's options (xml/xml_doc.h) followed by WalkUnambiguous would, or it
// declines the text, and the caller loads it with pugixml as before.
//
// It declines rather than decides: everything outside the plain shape is
// left to pugixml, which also gives every rejection and its reasons. Declined
// are, among others, escapes ('&'), carriage returns (end-of-line handling),
// tabs and line feeds inside attribute values (white-space conversion),
// "]" in text (so that "]]>" needs no rule of its own), CDATA, comments,
// DOCTYPEs, processing instructions other than an XML declaration at the
// very start, white space around '=' or inside an end tag, names with bytes
// above 0x7F, a NUL anywhere, duplicate attributes, more than
// kSimpleMaxAttributes attributes on one element, more than
// kSimpleMaxDepth levels, a second top-level element, anything but white
// space around the root, and a text longer than kSimpleMaxBytes. A visitor may have seen events of a text the
// scan then declines, so it acts on them only once the scan returned true.
//
// Stateless; any thread.
#ifndef BEKOBJ_XML_SIMPLE_DOCUMENT_SCAN_H_
#define BEKOBJ_XML_SIMPLE_DOCUMENT_SCAN_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace bek {

inline constexpr size_t kSimpleMaxAttributes = 8;
inline constexpr int kSimpleMaxDepth = 32;

// The attributes of one element, as views into the scanned text.
class SimpleAttributes {
 public:
  // The value of the attribute named `name`, if the element has one.
  std::optional<std::string_view> Find(std::string_view name) const {
    for (size_t i = 0; i < count_; ++i) {
      if (this->name(i) == name) return value(i);
    }
    return std::nullopt;
  }
  // visit(name, value) for each attribute, in document order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (size_t i = 0; i < count_; ++i) visit(name(i), value(i));
  }

  void Clear() { count_ = 0; }
  // False, with nothing added, when the element already has `name` or has
  // no room left.
  bool Add(std::string_view name, std::string_view value) {
    if (count_ == kSimpleMaxAttributes) return false;
    for (size_t i = 0; i < count_; ++i) {
      if (this->name(i) == name) return false;
    }
    entries_[count_] =
        Entry{name.data(), name.size(), value.data(), value.size()};
    ++count_;
    return true;
  }

 private:
  std::string_view name(size_t i) const {
    return std::string_view(entries_[i].name, entries_[i].name_size);
  }
  std::string_view value(size_t i) const {
    return std::string_view(entries_[i].value, entries_[i].value_size);
  }

  // Plain pointers and sizes rather than string_views, whose constructor
  // would clear the whole array for every scan; only the first count_
  // entries are ever set or read.
  struct Entry {
    const char* name;
    size_t name_size;
    const char* value;
    size_t value_size;
  };
  Entry entries_[kSimpleMaxAttributes];
  size_t count_ = 0;
};

namespace simple_scan_internal {

enum : uint8_t {
  kNameStart = 1,  // may begin a name
  kNameChar = 2,   // may continue a name
  kSpace = 4,      // white space between markup (no '\r': see above)
  kTextStop = 8,   // ends or declines a run of text
  kValueStop = 16  // declines an attribute value
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (int ch = 'a'; ch <= 'z'; ++ch) c[ch] |= kNameStart | kNameChar;
  for (int ch = 'A'; ch <= 'Z'; ++ch) c[ch] |= kNameStart | kNameChar;
  for (int ch = '0'; ch <= '9'; ++ch) c[ch] |= kNameChar;
  for (unsigned char ch : {'_', ':'}) c[ch] |= kNameStart | kNameChar;
  for (unsigned char ch : {'-', '.'}) c[ch] |= kNameChar;
  for (unsigned char ch : {' ', '\t', '\n'}) c[ch] |= kSpace;
  for (unsigned char ch : {'<', '&', '\r', '\0', ']'}) c[ch] |= kTextStop;
  for (unsigned char ch : {'<', '&', '\r', '\0', '\t', '\n'}) {
    c[ch] |= kValueStop;
  }
  return c;
}

inline constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

inline bool Is(char ch, uint8_t what) {
  return (kClasses[static_cast<unsigned char>(ch)] & what) != 0;
}

// The eight bytes at `at` as one word, for comparing.
inline uint64_t Load8(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof(word));
  return word;
}

// The bits of a word from Load8 that hold its first `n` (1 to 7) bytes.
inline uint64_t FirstBytes(size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    return (uint64_t{1} << (8 * n)) - 1;
  } else {
    return ~uint64_t{0} << (64 - 8 * n);
  }
}

}  // namespace simple_scan_internal

// Scans `text`. For each element, in document order, calls
// `visitor.Element(depth, name, attributes)`, and for each run of text
// between markup (white space only included) `visitor.Text(depth, text)`;
// depth 0 is the root element, 1 its children and the text directly inside
// it, and so on. Views point into `text`. True when `text` is a document of
// the plain shape and every event was given; false when it declines, also
// for a text longer than kSimpleMaxBytes.
//
// The scan reads a copy of the text on the stack that ends in a NUL: NUL
// stops every loop (it is in no class that continues one), so no loop needs
// a bound, and a NUL inside the text stops one just the same and is
// declined there or at the final test for the end.
inline constexpr size_t kSimpleMaxBytes = 2048;

template <typename Visitor>
bool ScanSimpleDocument(std::string_view text, Visitor& visitor) {
  using simple_scan_internal::Is;
  using simple_scan_internal::kNameChar;
  using simple_scan_internal::kNameStart;
  using simple_scan_internal::kSpace;
  using simple_scan_internal::kTextStop;
  using simple_scan_internal::kValueStop;

  if (text.empty() || text.size() > kSimpleMaxBytes) return false;
  // The text, then eight zero bytes: the first ends every loop, and all
  // eight keep the end-tag comparison's word loads inside the copy.
  char copy[kSimpleMaxBytes + 8];
  std::memcpy(copy, text.data(), text.size());
  std::memset(copy + text.size(), 0, 8);
  const char* p = copy;
  const char* const end = copy + text.size();
  // A view into `text` for the bytes [from, to) of the copy.
  auto view = [&](const char* from, const char* to) {
    return std::string_view(text.data() + (from - copy),
                            static_cast<size_t>(to - from));
  };
  auto skip_spaces = [&p] {
    while (Is(*p, kSpace)) ++p;
  };
  // A name at p and p past it; empty when none starts there.
  auto scan_name = [&]() -> std::string_view {
    const char* const start = p;
    if (!Is(*p, kNameStart)) return {};
    ++p;
    while (Is(*p, kNameChar)) ++p;
    return view(start, p);
  };

  // An XML declaration, only as the very first bytes: skipped, as the load
  // skips it.
  if (text.size() >= 5 && std::memcmp(p, "<?xml", 5) == 0) {
    p += 5;
    if (!Is(*p, kSpace)) return false;
    while (*p != '?' && *p != '<' && *p != '>' && !Is(*p, kValueStop)) ++p;
    if (p[0] != '?' || p[1] != '>') return false;
    p += 2;
  }
  skip_spaces();
  if (*p != '<') return false;

  // The names of the open elements, outermost first; only the first
  // `depth` are set.
  struct OpenName {
    const char* data;
    size_t size;
  };
  OpenName open[kSimpleMaxDepth];
  int depth = 0;  // elements open
  SimpleAttributes attributes;
  for (;;) {
    // At a '<'.
    ++p;
    if (*p == '/') {
      if (depth == 0) return false;
      ++p;
      // The end tag names the innermost open element: compared in the copy
      // eight bytes at a time (names are short; no call). The copy has
      // eight zero bytes past the text, so every load is inside it: a load
      // starts at a byte that is not past the text's end, since the bytes
      // before it matched name bytes of the open element, none of them a
      // NUL.
      const OpenName& expected = open[depth - 1];
      const char* const name = p;
      const char* e = expected.data;
      size_t left = expected.size;
      for (; left >= 8; left -= 8, e += 8, p += 8) {
        if (simple_scan_internal::Load8(p) != simple_scan_internal::Load8(e)) {
          return false;
        }
      }
      if (left != 0) {
        if (((simple_scan_internal::Load8(p) ^ simple_scan_internal::Load8(e)) &
             simple_scan_internal::FirstBytes(left)) != 0) {
          return false;
        }
        p += left;
      }
      // The name ends where the open one did, and the tag right after it.
      if (p == name || Is(*p, kNameChar) || *p != '>') return false;
      ++p;
      if (--depth == 0) break;
    } else {
      const std::string_view name = scan_name();
      if (name.empty()) return false;
      attributes.Clear();
      for (;;) {
        if (*p == '>' || *p == '/') break;
        if (!Is(*p, kSpace)) return false;
        skip_spaces();
        if (*p == '>' || *p == '/') break;
        const std::string_view attribute = scan_name();
        if (attribute.empty() || *p != '=') return false;
        ++p;
        const char quote = *p;
        if (quote != '"' && quote != '\'') return false;
        const char* const value = ++p;
        while (*p != quote && !Is(*p, kValueStop)) ++p;
        if (*p != quote) return false;
        if (!attributes.Add(attribute, view(value, p))) return false;
        ++p;  // the closing quote
      }
      const bool empty = *p == '/';
      if (empty) {
        ++p;
        if (*p != '>') return false;
      }
      ++p;
      if (depth == kSimpleMaxDepth) return false;
      visitor.Element(depth, name, attributes);
      if (empty) {
        if (depth == 0) break;
      } else {
        open[depth++] = OpenName{copy + (name.data() - text.data()),
                                 name.size()};
      }
    }
    // Text up to the next markup, inside an open element.
    const char* const start = p;
    while (!Is(*p, kTextStop)) ++p;
    if (*p != '<') return false;
    if (p != start) visitor.Text(depth, view(start, p));
  }
  skip_spaces();
  return p == end;
}

}  // namespace bek

#endif  // BEKOBJ_XML_SIMPLE_DOCUMENT_SCAN_H_
