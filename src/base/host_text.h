// Whether a text can stand as the server part of the engine's URLs.
#ifndef BEKOBJ_BASE_HOST_TEXT_H_
#define BEKOBJ_BASE_HOST_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace bek {

// Why `host` cannot be a host, or nothing when it can. A host is a name of
// letters, digits, '.', '-' and '_', or an IPv6 address in brackets, with an
// optional ":PORT" (1 to 65535). Refused: an empty text, a scheme
// ("http://..."), blanks and control bytes, the URL delimiters '/', '?', '#',
// '@' and '\', more than one ':' outside brackets, and a port that is not a
// number in range. The engine writes the host into "http://%s/..." as given,
// so anything else would change which server or which page a URL names.
std::optional<std::string> HostTextProblem(std::string_view host);

}  // namespace bek

#endif  // BEKOBJ_BASE_HOST_TEXT_H_
