#include "base/url_encode.h"

#include <array>
#include <cctype>
#include <limits>

namespace bek {
namespace {

// The bytes percent-encoding leaves as they are, looked up in one step.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> table{};
  for (size_t i = 0; i < table.size(); ++i) {
    const auto c = static_cast<unsigned char>(i);
    table[i] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
               c == '~';
  }
  return table;
}();

bool IsUnreserved(unsigned char c) { return kUnreserved[c]; }

// The bytes that end or split a key=value piece of a query, looked up in one
// step: '=' is 1, '&', '?' and '#' are 2, every other byte 0.
constexpr std::array<unsigned char, 256> kQuerySeparator = [] {
  std::array<unsigned char, 256> table{};
  table['='] = 1;
  table['&'] = 2;
  table['?'] = 2;
  table['#'] = 2;
  return table;
}();

bool IsPasswordKey(std::string_view key) {
  static constexpr std::array<std::string_view, 3> kKeys = {"pwd", "oldpwd",
                                                            "newpwd"};
  for (std::string_view candidate : kKeys) {
    if (candidate.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      // ASCII only: the keys are ASCII, and no locale maps another byte
      // onto an ASCII letter.
      const char c = key[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) ==
             candidate[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

char* WritePercentEncoded(char* out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char byte : value) {
    const auto c = static_cast<unsigned char>(byte);
    if (IsUnreserved(c)) {
      *out++ = byte;
    } else {
      out[0] = '%';
      out[1] = kHex[c >> 4];
      out[2] = kHex[c & 0x0F];
      out += 3;
    }
  }
  return out;
}

void AppendPercentEncoded(std::string& out, std::string_view value) {
  // Encoded straight into room for the largest result, then cut to what
  // was written: no capacity check per byte.
  const size_t start = out.size();
  out.resize(start + value.size() * 3);
  char* const end = WritePercentEncoded(out.data() + start, value);
  out.resize(static_cast<size_t>(end - out.data()));
}

std::string PercentEncode(std::string_view value) {
  std::string out;
  AppendPercentEncoded(out, value);
  return out;
}

void AppendMaskedPasswords(std::string& out, std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) {
    out.append(url);
    return;
  }
  // Every value the engine puts in is percent-encoded, so "&", "?" and "#"
  // after the first "?" can only come from the host or the virtual
  // directory, which are inserted as given. Each of them ends a key=value
  // piece, and the scan goes on to the end of the URL, so that no such
  // character (a "#" read as a fragment, a second "?") can hide a password
  // value from the mask. One pass: text is copied in runs, up to the value
  // of a password key.
  out.reserve(out.size() + url.size() + kPasswordMask.size());
  size_t copied = 0;                   // bytes of `url` dealt with
  size_t piece = query + 1;            // start of the current key=value piece
  size_t eq = std::string_view::npos;  // its first '=', if seen
  // Ends the piece before `end`: its value is masked if its key names a
  // password.
  const auto end_piece = [&](size_t end) {
    if (eq != std::string_view::npos &&
        IsPasswordKey(url.substr(piece, eq - piece))) {
      out.append(url.substr(copied, eq + 1 - copied));
      out.append(kPasswordMask);
      copied = end;
    }
    piece = end + 1;
    eq = std::string_view::npos;
  };
  for (size_t i = piece; i < url.size(); ++i) {
    const unsigned char kind =
        kQuerySeparator[static_cast<unsigned char>(url[i])];
    if (kind == 0) continue;
    if (kind == 1) {
      if (eq == std::string_view::npos) eq = i;
    } else {
      end_piece(i);
    }
  }
  // The end of the URL ends the last piece, as an '&' would.
  end_piece(url.size());
  out.append(url.substr(copied));
}

std::string MaskPasswords(std::string_view url) {
  std::string out;
  AppendMaskedPasswords(out, url);
  return out;
}

int32_t TextToInt(std::string_view text) {
  // One digit, as flags usually are: no white space or sign to look for.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
    return text[0] - '0';
  }
  size_t i = 0;
  while (i < text.size() &&
         std::isspace(static_cast<unsigned char>(text[i])) != 0) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate with a ceiling just past the 32-bit range, so that long digit
  // runs cannot overflow and still clamp correctly.
  constexpr int64_t kCeiling =
      static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kCeiling) value = kCeiling;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

}  // namespace bek
