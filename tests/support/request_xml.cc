#include "support/request_xml.h"

namespace bek::testing {

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string RequestXml(int cmd, const std::vector<std::string>& params) {
  std::string xml = "<Request Cmd=\"" + std::to_string(cmd) + "\">";
  xml += "<Parameters Count=\"" + std::to_string(params.size()) + "\">";
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string tag = "P" + std::to_string(i);
    xml += "<" + tag + ">" + XmlEscape(params[i]) + "</" + tag + ">";
  }
  xml += "</Parameters></Request>";
  return xml;
}

}  // namespace bek::testing
