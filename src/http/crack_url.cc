/*
 * Cuts a URL from left to right into views: scheme, authority, host and port, then path. Each
 * piece is checked as it is cut, and `out` is written only after the last check, so a refused URL
 * leaves the caller's struct unchanged. TransportUrl joins the pieces again and always spells out
 * the port.
 */
#include "http/crack_url.h"

#include <algorithm>
#include <cctype>

namespace bek {
namespace {

// Takes an unsigned char because std::isalnum is undefined for the negative values a plain char
// can hold.
bool IsSchemeChar(unsigned char c) {
  return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
}

bool IsHostChar(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
}

bool IsIpv6LiteralChar(unsigned char c) {
  return std::isxdigit(c) != 0 || c == ':' || c == '.';
}

// Bytes that would break the request line or that the transport refuses in
// a URL.
bool NeedsEscape(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return lower;
}

}  // namespace

CrackResult CrackUrl(std::string_view url, CrackedUrl& out) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return kCrackFailed;
  }
  for (char c : url.substr(0, scheme_end)) {
    if (!IsSchemeChar(static_cast<unsigned char>(c))) return kCrackFailed;
  }
  const std::string scheme = Lower(url.substr(0, scheme_end));
  if (scheme == "ftp") return kCrackFtp;
  if (scheme != "http" && scheme != "https") return kCrackFailed;

  std::string_view rest = url.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_part = authority_end == std::string_view::npos
                                   ? std::string_view()
                                   : rest.substr(authority_end);
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return kCrackFailed;

  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return kCrackFailed;
    for (char c : authority.substr(1, close - 1)) {
      if (!IsIpv6LiteralChar(static_cast<unsigned char>(c))) {
        return kCrackFailed;
      }
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return kCrackFailed;
      port_text = after.substr(1);
    }
  } else {
    // The first colon splits, so "h:1:2" leaves "1:2" as the port, which the digit check refuses.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!IsHostChar(static_cast<unsigned char>(c))) return kCrackFailed;
    }
  }
  // The limit leaves room for a terminating zero: at most 255 bytes, brackets included.
  if (host.empty() || host.size() >= kHostNameBufferSize) return kCrackFailed;

  uint32_t port = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    // Five digits give at most 99999, so the sum below cannot overflow; "00080" is 80, but
    // "000080" is refused.
    if (port_text.size() > 5) return kCrackFailed;
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return kCrackFailed;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return kCrackFailed;
  }

  const size_t fragment = path_part.find('#');
  if (fragment != std::string_view::npos) {
    path_part = path_part.substr(0, fragment);
  }
  std::string path;
  if (path_part.empty() || path_part.front() != '/') path = "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : path_part) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsEscape(byte)) {
      path += '%';
      path += kHex[byte >> 4];
      path += kHex[byte & 0x0F];
    } else {
      path += c;
    }
    // Measured after escaping, where one byte may have become three (0xE9 is written "%E9").
    if (path.size() >= kUrlPathBufferSize) return kCrackFailed;
  }

  out.scheme = scheme;
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(port);
  out.path = std::move(path);
  out.secure = port == 443 || scheme == "https";
  return kCrackHttp;
}

std::string TransportUrl(const CrackedUrl& cracked) {
  std::string url = cracked.secure ? "https://" : "http://";
  url += cracked.host;
  url += ':';
  url += std::to_string(cracked.port);
  url += cracked.path;
  return url;
}

}  // namespace bek
