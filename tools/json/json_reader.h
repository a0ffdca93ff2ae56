// A strict JSON reader: it accepts only RFC 8259 text in valid UTF-8
// (escapes decoded, \\u surrogate pairs joined), bounded in nesting depth.
// Header-only and free of the engine: bek's statistics reading uses it on the
// engine's statistics text, and the tests use it on bek's --json output, so
// a test that parses that output also proves that it is well-formed.
#ifndef BEK_TOOLS_JSON_JSON_READER_H_
#define BEK_TOOLS_JSON_JSON_READER_H_

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace bek::json {

// Parses a JSON text by recursive descent into a tree of Json values. ParseJson clears its output
// and runs a JsonReader over the text; ReadDocument then reads one value and demands that only
// blanks follow. ReadValue picks a reader by the first character, and ReadObject and ReadArray
// call back into it one level deeper for their elements. The readers share the text and one
// position that only moves forward. The first failure returns false through the whole chain and
// can leave the output partly filled.
struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  // A vector may be declared with a type that is still incomplete, which a plain Json field could
  // not; this is what lets the tree nest.
  std::vector<Json> items;
  // An object's members in text order. Member is defined below Json: a
  // std::pair<std::string, Json> here would need Json complete already.
  struct Member;
  std::vector<Member> members;

  // The member `key` of an object, or null.
  const Json* Get(std::string_view key) const;
  bool IsNull() const { return type == Type::kNull; }
};

struct Json::Member {
  std::string name;
  Json value;
};

// Scans in text order, so the first of duplicate names wins: {"a":1,"a":2} gives 1 for "a". A
// value read as another type has no members and gives null. The pointer leads into this object's
// vector and is valid only while that vector is unchanged.
inline const Json* Json::Get(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Holds a view, so the text must outlive the reader; the strings it produces are copies. The
// position is never reset, so a reader serves for one document.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The whole text as one value (blanks around it allowed).
  bool ReadDocument(Json* out) {
    SkipBlanks();
    // *out must be fresh, because the readers append to its text, items and members rather than
    // replace them.
    if (!ReadValue(out, 0)) return false;
    SkipBlanks();
    return pos_ == text_.size();
  }

 private:
  // Each level of nesting uses stack, hence the bound. The outermost value has depth 0, so 65
  // nested arrays are read and a 66th is refused.
  static constexpr int kMaxDepth = 64;

  bool AtEnd() const { return pos_ >= text_.size(); }
  // The end shows as NUL, which no caller takes for a token, so the callers need no bounds check
  // of their own.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' ||
                        Peek() == '\r')) {
      ++pos_;
    }
  }
  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as "tru" simply compares
    // unequal.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool ReadValue(Json* out, int depth) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '{':
        return ReadObject(out, depth);
      case '[':
        return ReadArray(out, depth);
      case '"':
        out->type = Json::Type::kString;
        return ReadString(&out->text);
      case 't':
        out->type = Json::Type::kBool;
        out->boolean = true;
        return Literal("true");
      case 'f':
        out->type = Json::Type::kBool;
        // Leaves boolean at its default, which is one more reason why *out must be fresh.
        return Literal("false");
      case 'n':
        out->type = Json::Type::kNull;
        return Literal("null");
      default:
        return ReadNumber(out);
    }
  }

  bool ReadObject(Json* out, int depth) {
    out->type = Json::Type::kObject;
    ++pos_;
    SkipBlanks();
    // The empty object is settled before the loop. Inside it a name must follow each comma, so
    // {"a":1,} fails.
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipBlanks();
      std::string key;
      if (Peek() != '"' || !ReadString(&key)) return false;
      SkipBlanks();
      if (Peek() != ':') return false;
      ++pos_;
      SkipBlanks();
      Json value;
      if (!ReadValue(&value, depth + 1)) return false;
      out->members.push_back({std::move(key), std::move(value)});
      SkipBlanks();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != '}') return false;
      ++pos_;
      return true;
    }
  }

  bool ReadArray(Json* out, int depth) {
    out->type = Json::Type::kArray;
    ++pos_;
    SkipBlanks();
    if (Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipBlanks();
      Json value;
      if (!ReadValue(&value, depth + 1)) return false;
      out->items.push_back(std::move(value));
      SkipBlanks();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != ']') return false;
      ++pos_;
      return true;
    }
  }

  // Checks the grammar by hand first, because from_chars alone would also accept forms that JSON
  // forbids, such as "1." or "inf".
  bool ReadNumber(Json* out) {
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    // A leading 0 stands alone: in 012 the number ends after the 0, and the caller then fails on
    // the 1.
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return false;
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return false;
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    // from_chars ignores the C locale, unlike strtod; a number no double
    // holds (1e999) is refused.
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    const auto [end, error] =
        std::from_chars(first, last, out->number, std::chars_format::general);
    if (error != std::errc() || end != last) return false;
    out->type = Json::Type::kNumber;
    return true;
  }

  bool ReadHex4(uint32_t* value) {
    // The subtraction cannot wrap, since pos_ never passes the end.
    if (text_.size() - pos_ < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      *value <<= 4;
      if (c >= '0' && c <= '9')
        *value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        *value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        *value |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  static void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | cp >> 6));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | cp >> 12));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | cp >> 18));
      out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // Copies one raw UTF-8 sequence; false when it is not valid.
  bool CopyUtf8(std::string* out) {
    // Reads without a bounds check: ReadString has already ruled out the end. The lead byte gives
    // the length n and the top bits of the code point.
    const auto b0 = static_cast<unsigned char>(text_[pos_]);
    std::size_t n;
    uint32_t cp;
    if (b0 < 0x80) {
      n = 1;
      cp = b0;
    } else if ((b0 & 0xe0) == 0xc0) {
      n = 2;
      cp = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
      n = 3;
      cp = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
      n = 4;
      cp = b0 & 0x07;
    } else
      return false;
    if (text_.size() - pos_ < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text_[pos_ + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3f);
    }
    // The smallest code point that needs n bytes, indexed by n. It refuses overlong forms: c0 af
    // decodes to 0x2f, below the 0x80 that two bytes require.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    out->append(text_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  // Must be entered with pos_ on the opening quote. Each turn takes one raw character or one
  // escape, until an unescaped quote ends the string.
  bool ReadString(std::string* out) {
    ++pos_;  // the opening quote
    while (true) {
      if (AtEnd()) return false;
      // Unsigned matters: as a signed char, a byte from 0x80 up would be negative and fail the
      // control character test below.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (!CopyUtf8(out)) return false;
        continue;
      }
      ++pos_;
      if (AtEnd()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!ReadHex4(&cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low;
            // The order counts: low is compared only after ReadHex4 has succeeded in setting it.
            if (!Literal("\\u") || !ReadHex4(&low) || low < 0xdc00 ||
                low > 0xdfff) {
              return false;
            }
            // Each half carries ten bits. For d83d de00 this is 0x10000 + (0x3d << 10) + 0x200 =
            // 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view text_;
  // Never exceeds text_.size(): each step forward follows a check that the bytes are there.
  // Literal, ReadHex4 and CopyUtf8 rely on this.
  std::size_t pos_ = 0;
};

// Parses `text` as one JSON document into a fresh *out.
inline bool ParseJson(std::string_view text, Json* out) {
  *out = Json{};
  // `text` must not view a string inside *out, which has just been cleared.
  return JsonReader(text).ReadDocument(out);
}

}  // namespace bek::json

#endif  // BEK_TOOLS_JSON_JSON_READER_H_
