#include "base/url_encode.h"

#include <array>
#include <cctype>
#include <limits>

namespace bek {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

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

void AppendPercentEncoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Encoded a piece at a time into a stack buffer, then appended: no
  // capacity check per byte and no zero fill of room that may go unused.
  constexpr size_t kPiece = 256;
  char encoded[kPiece * 3];
  out.reserve(out.size() + value.size());
  while (!value.empty()) {
    const std::string_view piece = value.substr(0, kPiece);
    char* next = encoded;
    for (unsigned char c : piece) {
      if (IsUnreserved(c)) {
        *next++ = static_cast<char>(c);
      } else {
        *next++ = '%';
        *next++ = kHex[c >> 4];
        *next++ = kHex[c & 0x0F];
      }
    }
    out.append(encoded, static_cast<size_t>(next - encoded));
    value.remove_prefix(piece.size());
  }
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
  for (size_t i = piece; i <= url.size(); ++i) {
    const char c = i < url.size() ? url[i] : '&';
    if (c == '=') {
      if (eq == std::string_view::npos) eq = i;
    } else if (c == '&' || c == '?' || c == '#') {
      if (eq != std::string_view::npos &&
          IsPasswordKey(url.substr(piece, eq - piece))) {
        out.append(url.substr(copied, eq + 1 - copied));
        out.append(kPasswordMask);
        copied = i;
      }
      piece = i + 1;
      eq = std::string_view::npos;
    }
  }
  out.append(url.substr(copied));
}

std::string MaskPasswords(std::string_view url) {
  std::string out;
  AppendMaskedPasswords(out, url);
  return out;
}

int32_t TextToInt(std::string_view text) {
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
