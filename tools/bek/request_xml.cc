/*
 * Turns command-line values into a request document and reads the command number back out of a raw
 * one. BuildRequestXml passes each parameter through EscapeXmlText, which escapes but does not
 * reject, so a caller has to ask IsXmlSafe first. PeekCmd is a small scan of the root start tag,
 * not a parser, and gives nothing when it finds no usable number.
 */
#include "request_xml.h"

#include <cctype>
#include <charconv>

namespace bek::cli {
namespace {

// Carriage return is left out because EscapeXmlText writes it as a reference in either case.
bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

bool IsXmlSafe(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, so that UTF-8 bytes from 0x80 up, negative in a signed char, are not
    // taken for control characters.
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      return false;
    }
    if (byte == 0x7f) return false;
  }
  return true;
}

std::string EscapeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool all_blank = !text.empty();
  for (const char c : text) {
    if (!IsXmlBlank(c)) {
      all_blank = false;
      break;
    }
  }
  for (const char c : text) {
    if (all_blank) {
      // A text of one space becomes "&#32;", a lone tab "&#9;".
      out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string BuildRequestXml(int32_t cmd,
                            const std::vector<std::string>& params) {
  std::string out = "<Request Cmd=\"" + std::to_string(cmd) + "\">";
  out += "<Parameters Count=\"" + std::to_string(params.size()) + "\">";
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string tag = "P" + std::to_string(i);
    out += "<" + tag + ">" + EscapeXmlText(params[i]) + "</" + tag + ">";
  }
  out += "</Parameters></Request>";
  return out;
}

std::optional<int32_t> PeekCmd(std::string_view xml) {
  // The root element's start tag: the first '<' that opens an element
  // (not a declaration, comment or processing instruction).
  std::size_t pos = 0;
  while (true) {
    pos = xml.find('<', pos);
    if (pos == std::string_view::npos || pos + 1 >= xml.size()) {
      return std::nullopt;
    }
    const char next = xml[pos + 1];
    if (next != '?' && next != '!') break;
    const std::size_t end = xml.find('>', pos);
    if (end == std::string_view::npos) return std::nullopt;
    pos = end + 1;
  }
  const std::size_t tag_end = xml.find('>', pos);
  const std::string_view tag =
      xml.substr(pos, tag_end == std::string_view::npos ? std::string_view::npos
                                                        : tag_end - pos);
  // Find the attribute name Cmd preceded by a blank.
  std::size_t at = 0;
  while ((at = tag.find("Cmd", at)) != std::string_view::npos) {
    // The blank before the name rules out SubCmd; a longer name such as CmdId fails at the '='
    // test below.
    const bool starts_word =
        at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1]));
    std::size_t i = at + 3;
    // Moves past this match before the checks, so that each continue searches further on instead
    // of finding the same Cmd forever.
    at = i;
    if (!starts_word) continue;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) {
      ++i;
    }
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) {
      ++i;
    }
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    const char quote = tag[i++];
    const std::size_t close = tag.find(quote, i);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view digits = tag.substr(i, close - i);
    int32_t value = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character it cannot use, so ptr must also reach the end: "3"
    // gives 3, while "3x", " 3", an empty value and a number too large for int32_t give nothing.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace bek::cli
