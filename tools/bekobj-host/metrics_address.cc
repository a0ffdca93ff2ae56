/*
 * Checks a listening address by its text alone and fills in the loopback host; no name is resolved
 * and no socket opened.
 */
#include "metrics_address.h"

#include <charconv>
#include <system_error>

namespace bek::host {

std::optional<std::string> MetricsListenAddress(std::string_view text) {
  // The last colon is the separator, so "[::1]:9100" splits into "[::1]" and "9100".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  int number = -1;
  const auto [end, error] =
      std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit, so comparing end refuses "80x".
  if (port.empty() || error != std::errc() ||
      end != port.data() + port.size() || number < 0 || number > 65535) {
    return std::nullopt;
  }
  if (host.empty()) host = "127.0.0.1";
  // A bracketed IPv6 address, or a name or IPv4 address without a colon.
  const bool bracketed =
      host.size() > 2 && host.front() == '[' && host.back() == ']';
  // An IPv6 address without brackets is refused: in "::1:9100" the port cannot be told from the
  // address.
  if (!bracketed && host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  for (const char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' ||
        c == ',') {
      return std::nullopt;
    }
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace bek::host
