// The embedded back-end's record of one request (made from the server's
// per-request report), and what a series of them says about an asynchronous
// query.
#ifndef BEK_TOOLS_BEK_SERVED_REQUEST_H_
#define BEK_TOOLS_BEK_SERVED_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bek::cli {

struct ServedRequest {
  std::string page;    // "checkacc", "query2", ...; empty: reached no page
  std::string status;  // the body's status text; empty when it had none
  std::string line;    // the server's log line without its time stamp
};

// A short description of where an asynchronous query stands, from the
// requests the back-end served since it was submitted.
std::string AsyncStateText(const std::vector<ServedRequest>& since_submit);

// The status of the last asyncquery or asynccheck answer among the requests
// served since a query was submitted; nothing when there was none.
std::optional<std::string> LastAsyncStatus(
    const std::vector<ServedRequest>& since_submit);

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_SERVED_REQUEST_H_
