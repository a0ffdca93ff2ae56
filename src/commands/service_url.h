// Building the URL of one web-service call from its template.
#ifndef BEKOBJ_COMMANDS_SERVICE_URL_H_
#define BEKOBJ_COMMANDS_SERVICE_URL_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace bek {

class CBEKMgr;

// Fills the placeholders ("%s" or "%d") of `url_template` in order: first the
// server host and the virtual directory of `owner` as they were given (empty
// without an owner), then each of `values`, percent-encoded as a query value.
// Placeholders without a value are left empty; extra values are ignored.
std::string BuildServiceUrl(const CBEKMgr* owner, std::string_view url_template,
                            std::initializer_list<std::string_view> values);

// The same with the host and the virtual directory given.
std::string BuildServiceUrl(std::string_view host, std::string_view virtual_dir,
                            std::string_view url_template,
                            std::initializer_list<std::string_view> values);

}  // namespace bek

#endif  // BEKOBJ_COMMANDS_SERVICE_URL_H_
