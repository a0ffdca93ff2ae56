// The pages of the reference back-end, independent of the HTTP library:
// from a request's path and query to the status and body of its answer.
//
// Query keys and page names are matched without regard to letter case (the
// clients send "sid" to some pages and "SID" to others). Every required key
// must appear exactly once; its value may be empty. Values are
// percent-decoded, and '+' stands for a space.
//
// Answers of checkacc, changepwd, openpage and salesauth use the status body
// of wire.h, with a short human-readable payload:
//   "0000"  done
//   "0001"  wrong password (checkacc; changepwd: the old password)
//   "0002"  unknown account
//   "0003"  bad request: a key missing or repeated, a malformed value (HTTP
//           status 400)
#ifndef BEK_SERVER_PAGES_H_
#define BEK_SERVER_PAGES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bek-server/bek_model.h"

namespace bek::server {

struct QueryParam {
  std::string key;    // decoded, as sent
  std::string value;  // decoded
};

// Splits the part of a request target after '?'. Empty pieces ("&&") are
// skipped; a piece without '=' is a key with an empty value. A '%' not
// followed by two hexadecimal digits is kept as it stands.
std::vector<QueryParam> ParseQuery(std::string_view query);

// Percent-decodes `text`; with plus_is_space, '+' becomes ' '.
std::string DecodeUrl(std::string_view text, bool plus_is_space);

// The lower-cased page name of a decoded path "/<dirs...>/<page>.aspx" (no
// directory, one, or several), or nothing for any other path.
std::optional<std::string> PageName(std::string_view path);

bool IsKnownPage(std::string_view page);

struct PageReply {
  int http_status = 200;
  std::string body;
  // The 4-character status text at the start of the body (empty when the
  // body has none, as for an unknown page).
  std::string status;
};

// REQUIRES: IsKnownPage(page). Safe to call from any thread (the model is).
PageReply HandlePage(BekModel& model, std::string_view page,
                     const std::vector<QueryParam>& params);

// `text` for a log line: bytes outside printable ASCII (and '\\') written as
// \xHH, and anything past max_shown bytes replaced by "...(N bytes)".
std::string LogSafe(std::string_view text, std::size_t max_shown);

// The parameters for a log line: "key=value" separated by blanks, with the
// values of pwd, oldpwd and newpwd replaced by "***", bytes outside
// printable ASCII written as \xHH, long values shortened and only the first
// 16 parameters shown.
std::string DescribeParams(const std::vector<QueryParam>& params);

}  // namespace bek::server

#endif  // BEK_SERVER_PAGES_H_
