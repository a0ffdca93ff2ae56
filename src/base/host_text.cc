#include "base/host_text.h"

namespace bek {
namespace {

bool IsPort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string> HostTextProblem(std::string_view host) {
  if (host.empty()) return "the host is empty";
  if (host.find("://") != std::string_view::npos) {
    return "a host is given without a scheme";
  }
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) {
      return "a host holds no blank or control character";
    }
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return std::string("a host holds no '") + c + "'";
    }
  }
  std::string_view name = host;
  std::optional<std::string_view> port;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) {
      return "an IPv6 address is written [ADDRESS]:PORT";
    }
    const std::string_view inside = host.substr(1, close - 1);
    if (inside.find_first_not_of("0123456789abcdefABCDEF:.") !=
        std::string_view::npos) {
      return "an IPv6 address in brackets holds only hex digits, ':' and '.'";
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "only :PORT may follow ']'";
      port = rest.substr(1);
    }
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      if (host.find(':', colon + 1) != std::string_view::npos) {
        return "more than one ':' (an IPv6 address is written "
               "[ADDRESS]:PORT)";
      }
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (name.empty()) return "the host name before ':' is empty";
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
        std::string_view::npos) {
      return "a host name holds only letters, digits, '.', '-' and '_'";
    }
  }
  if (port && !IsPort(*port)) {
    return "the port is not a number from 1 to 65535";
  }
  return std::nullopt;
}

}  // namespace bek
