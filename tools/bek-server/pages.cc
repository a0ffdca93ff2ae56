/*
 * Turns a request's path and query into a page answer and a printable description for the log.
 * PageName takes the lower-case page name out of the path, IsKnownPage checks it, and ParseQuery
 * splits and decodes the query into the parameters HandlePage hands to one page function. Each
 * page function first runs its keys through RequiredKeys, answers 400 if that reports an error,
 * and otherwise builds its reply, mostly from what BekModel returns. HandlePage relies on
 * IsKnownPage having accepted the name. No state is kept here between calls: what lasts lives in
 * the model.
 */
#include "bek-server/pages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "bek-server/wire.h"

namespace bek::server {
namespace {

// Names are in lower case because PageName lowers the path and IsKnownPage compares exactly. Each
// name needs its line in HandlePage too.
constexpr std::array<std::string_view, 8> kPages = {
    "checkacc", "changepwd",  "openpage",   "salesauth",
    "query2",   "asyncquery", "asynccheck", "asynccancel"};

// Values longer than this are shortened in log lines, and parameters past
// this many are only counted.
constexpr std::size_t kLoggedValueMax = 40;
constexpr std::size_t kLoggedParamsMax = 16;

// Touches ASCII letters only, so the result doesn't depend on the locale and bytes of multi-byte
// characters pass unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Ignores case as RequiredKeys does: a page accepts "PWD=x", so the log must mask that spelling
// too. A page that takes a secret under another key needs that key added here.
bool IsMaskedKey(std::string_view key) {
  const std::string lower = ToLower(key);
  return lower == "pwd" || lower == "oldpwd" || lower == "newpwd";
}

// The body shape a page answers in.
enum class Shape { kStatus, kTable };

PageReply Reply(std::string_view status, std::string_view message) {
  PageReply reply;
  reply.body = StatusBody(status, message);
  reply.status = std::string(status);
  return reply;
}

// The table shape has no room for a message, so for kTable the text is dropped and only the status
// tells of the error.
PageReply BadRequest(Shape shape, const std::string& message) {
  PageReply reply;
  reply.http_status = 400;
  reply.status = std::string(kStatusBadRequest);
  reply.body = shape == Shape::kTable
                   ? TableBody(kStatusBadRequest, Expiry{}, {})
                   : StatusBody(kStatusBadRequest, message);
  return reply;
}

// Looks up the keys a page needs, without regard to case; reports the
// first that is missing or repeated.
class RequiredKeys {
 public:
  // `keys` must be in lower case, since only the parameter's key is lowered. Errors follow the
  // order of `keys`, not of the query: for {"sid", "bid"} and "bid=1&BID=2" the error is "missing
  // key sid". A key with an empty value counts as found, and keys not listed are ignored.
  RequiredKeys(const std::vector<QueryParam>& params,
               std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
      const std::string* found = nullptr;
      for (const QueryParam& param : params) {
        if (ToLower(param.key) != key) continue;
        if (found != nullptr) {
          if (error_.empty()) error_ = "key " + std::string(key) + " repeated";
          break;
        }
        found = &param.value;
      }
      if (found == nullptr && error_.empty()) {
        error_ = "missing key " + std::string(key);
      }
      // Pushed even for a missing key, so that values_ keeps one entry per key and the index
      // matches the position in `keys`.
      values_.push_back(found == nullptr ? std::string() : *found);
    }
  }

  // Empty when every key was found once.
  const std::string& error() const { return error_; }
  const std::string& operator[](std::size_t index) const {
    return values_[index];
  }

 private:
  std::vector<std::string> values_;
  std::string error_;
};

// A decimal int32 with an optional minus sign and nothing else.
bool ParseInt32(std::string_view text, int32_t* value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars skips no blanks and takes no plus sign. "12x" stops at the x, so end differs from
  // last; "2147483648" reports out of range. Both are refused.
  auto [end, error] = std::from_chars(first, last, *value);
  return error == std::errc() && end == last;
}

// Field ids of a comma-separated list, leaving out empty pieces.
std::vector<std::string> SplitFields(std::string_view list) {
  std::vector<std::string> fields;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view piece = list.substr(0, comma);
    if (!piece.empty()) fields.emplace_back(piece);
    // Must leave here for the last piece: npos + 1 wraps to 0, so remove_prefix would drop nothing
    // and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return fields;
}

PageReply AccountReply(AccountStatus status, std::string_view ok_message) {
  switch (status) {
    case AccountStatus::kOk:
      return Reply(kStatusOk, ok_message);
    case AccountStatus::kWrongPassword:
      return Reply(kStatusRefused, "wrong password");
    case AccountStatus::kUnknownAccount:
      break;
  }
  return Reply(kStatusUnknownAccount, "unknown account");
}

// The indexes follow the key list: 2 is aid, 3 is pwd. The other keys must be present, but their
// values are not looked at.
PageReply CheckAcc(BekModel& model, const std::vector<QueryParam>& params) {
  RequiredKeys keys(params, {"sid", "bid", "aid", "pwd", "kpid"});
  if (!keys.error().empty()) return BadRequest(Shape::kStatus, keys.error());
  return AccountReply(model.CheckAccount(keys[2], keys[3]), "account ok");
}

PageReply ChangePwd(BekModel& model, const std::vector<QueryParam>& params) {
  RequiredKeys keys(params, {"sid", "bid", "aid", "oldpwd", "newpwd"});
  if (!keys.error().empty()) return BadRequest(Shape::kStatus, keys.error());
  return AccountReply(model.ChangePassword(keys[2], keys[3], keys[4]),
                      "password changed");
}

PageReply OpenPage(BekModel& model, const std::vector<QueryParam>& params) {
  RequiredKeys keys(params, {"sid", "bid", "aid", "pc", "kpid"});
  if (!keys.error().empty()) return BadRequest(Shape::kStatus, keys.error());
  int32_t page = 0;
  // Checked before the account, so a malformed pc gets 400 even when the account is unknown.
  if (!ParseInt32(keys[3], &page)) {
    return BadRequest(Shape::kStatus, "pc must be a decimal number");
  }
  if (!model.HasAccount(keys[2])) {
    return Reply(kStatusUnknownAccount, "unknown account");
  }
  return Reply(kStatusOk, "page " + std::to_string(page) + " opened");
}

PageReply SalesAuth(const std::vector<QueryParam>& params) {
  RequiredKeys keys(params, {"bid", "sid"});
  if (!keys.error().empty()) return BadRequest(Shape::kStatus, keys.error());
  return Reply(kStatusOk, "sales authorised");
}

PageReply Query2(BekModel& model, const std::vector<QueryParam>& params) {
  RequiredKeys keys(params, {"sid", "bid", "aid", "fid"});
  if (!keys.error().empty()) return BadRequest(Shape::kTable, keys.error());
  const std::vector<std::string> fields = SplitFields(keys[3]);
  // Bounds the work before the model is asked. Repeated fields count each time, empty pieces
  // don't.
  if (fields.size() > kMaxRecords) {
    return BadRequest(Shape::kTable, "too many fields");
  }
  const TableAnswer answer = model.QueryTable(keys[2], fields);
  PageReply reply;
  // An unknown account is answered as refused here, while the account pages and OpenPage use
  // kStatusUnknownAccount.
  reply.status = std::string(answer.known_account ? kStatusOk : kStatusRefused);
  reply.body = TableBody(reply.status, answer.expiry, answer.records);
  return reply;
}

PageReply AsyncReply(const AsyncAnswer& answer) {
  return Reply(answer.status, answer.payload);
}

PageReply AsyncQuery(BekModel& model, const std::vector<QueryParam>& params) {
  RequiredKeys keys(params, {"sid", "bid", "aid", "fid"});
  if (!keys.error().empty()) return BadRequest(Shape::kStatus, keys.error());
  // Any comma is refused, even in "a,", which SplitFields would read as one field.
  if (keys[3].empty() || keys[3].find(',') != std::string::npos) {
    return BadRequest(Shape::kStatus, "fid must name exactly one field");
  }
  return AsyncReply(model.SubmitQuery(keys[2], keys[3]));
}

PageReply AsyncCheck(BekModel& model, const std::vector<QueryParam>& params) {
  RequiredKeys keys(params, {"sid", "bid", "aid", "qid"});
  if (!keys.error().empty()) return BadRequest(Shape::kStatus, keys.error());
  return AsyncReply(model.CheckQuery(keys[2], keys[3]));
}

PageReply AsyncCancel(BekModel& model, const std::vector<QueryParam>& params) {
  RequiredKeys keys(params, {"sid", "bid", "aid", "qid"});
  if (!keys.error().empty()) return BadRequest(Shape::kStatus, keys.error());
  return AsyncReply(model.CancelQuery(keys[2], keys[3]));
}

}  // namespace

std::string DecodeUrl(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An incomplete or invalid escape is kept as it stands: "%4" and "%zz" come out unchanged.
    // Decoding is done once, so "%2541" gives "%41".
    if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 +
                                      HexDigit(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its key or value. Only the
// first '=' separates: "a=b=c" gives key "a", value "b=c". A piece without '=' gets an empty
// value.
std::vector<QueryParam> ParseQuery(std::string_view query) {
  std::vector<QueryParam> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      QueryParam param;
      param.key = DecodeUrl(piece.substr(0, eq), true);
      if (eq != std::string_view::npos) {
        param.value = DecodeUrl(piece.substr(eq + 1), true);
      }
      params.push_back(std::move(param));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

// "/x/Query2.ASPX" gives "query2". A bare "/.aspx" gives nothing, as a name must precede the
// suffix.
std::optional<std::string> PageName(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string_view last = path.substr(path.rfind('/') + 1);
  constexpr std::string_view kSuffix = ".aspx";
  if (last.size() <= kSuffix.size()) return std::nullopt;
  const std::string lower = ToLower(last);
  if (lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) !=
      0) {
    return std::nullopt;
  }
  return lower.substr(0, lower.size() - kSuffix.size());
}

bool IsKnownPage(std::string_view page) {
  for (std::string_view known : kPages) {
    if (known == page) return true;
  }
  return false;
}

PageReply HandlePage(BekModel& model, std::string_view page,
                     const std::vector<QueryParam>& params) {
  if (page == "checkacc") return CheckAcc(model, params);
  if (page == "changepwd") return ChangePwd(model, params);
  if (page == "openpage") return OpenPage(model, params);
  if (page == "salesauth") return SalesAuth(params);
  if (page == "query2") return Query2(model, params);
  if (page == "asyncquery") return AsyncQuery(model, params);
  if (page == "asynccheck") return AsyncCheck(model, params);
  // Every name not matched above ends here, so a new page needs its line before this one.
  return AsyncCancel(model, params);
}

// max_shown counts input bytes; an escaped byte takes four characters, so the output can be
// longer. Line breaks are escaped, which keeps a value on one log line, and so is the backslash,
// so that a literal "\x0a" can't pass for an escaped byte.
std::string LogSafe(std::string_view text, std::size_t max_shown) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const std::size_t shown = std::min(text.size(), max_shown);
  for (std::size_t i = 0; i < shown; ++i) {
    // Unsigned, because a negative char would index outside kHex.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(static_cast<char>(byte));
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  if (shown < text.size()) {
    out += "...(" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

std::string DescribeParams(const std::vector<QueryParam>& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const QueryParam& param = params[i];
    if (!out.empty()) out.push_back(' ');
    // With 20 parameters, 16 are written and the text ends in "...(4 more)".
    if (i == kLoggedParamsMax) {
      out += "...(" + std::to_string(params.size() - i) + " more)";
      break;
    }
    out += LogSafe(param.key, kLoggedValueMax);
    out.push_back('=');
    out += IsMaskedKey(param.key) ? std::string("***")
                                  : LogSafe(param.value, kLoggedValueMax);
  }
  return out;
}

}  // namespace bek::server
