// Building request documents for the engine from command-line values.
#ifndef BEK_TOOLS_BEK_REQUEST_XML_H_
#define BEK_TOOLS_BEK_REQUEST_XML_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bek::cli {

// The request document for command `cmd` with positional parameters
// P0, P1, ... taken from `params` in order:
//   <Request Cmd="3"><Parameters
//   Count="5"><P0>...</P0>...</Parameters></Request>
// Every parameter is escaped with EscapeXmlText, so any byte string that
// IsXmlSafe accepts reaches the engine unchanged.
std::string BuildRequestXml(int32_t cmd,
                            const std::vector<std::string>& params);

// `text` as XML character data: &, <, >, " and ' become entity references,
// a carriage return becomes &#13; (a parser would fold it into a line feed)
// and a text made only of blanks, tabs and line feeds is written as
// character references throughout, so that a parser that drops
// whitespace-only character data still sees it.
std::string EscapeXmlText(std::string_view text);

// False when `text` holds a byte that XML 1.0 cannot carry at all, not even
// as a character reference: a control character other than tab, line feed
// and carriage return. Such a parameter cannot be sent.
bool IsXmlSafe(std::string_view text);

// The value of the Cmd attribute of a raw request document's root element,
// when it is a plain decimal number. Used only to pick how the result is
// shown; the engine does its own parsing.
std::optional<int32_t> PeekCmd(std::string_view xml);

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_REQUEST_XML_H_
