// The accounts the reference back-end serves, and the text format they are
// written in.
//
// Data file format: one directive per line; blank lines and lines whose
// first non-blank character is '#' are ignored. Words are separated by
// spaces or tabs; a trailing carriage return is ignored.
//
//   account <id> password <password>
//       Declares an account. The password is the rest of the line (it may
//       contain blanks, and may be empty); trailing blanks are dropped.
//   field <account> <field-id> <text>
//       A record of the account's table holding the text, the rest of the
//       line (may be empty; trailing blanks are dropped).
//   hexfield <account> <field-id> <hex digits>
//       A record holding arbitrary bytes, written as pairs of hexadecimal
//       digits; blanks between pairs are allowed.
//   expiry <yyyymmdd> <hhmm>
//       A fixed expiry for every table answer instead of "now plus N
//       minutes". "expiry 0 0" makes clients treat every answer as expired.
//
// An account must be declared before its fields. A field id is 1 to 4
// bytes and holds no comma. Duplicate accounts, duplicate fields of one
// account and a second expiry line are errors.
#ifndef BEK_SERVER_DATA_SET_H_
#define BEK_SERVER_DATA_SET_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bek-server/wire.h"

namespace bek::server {

// A record's data is at most this long, so that every answer's length
// fits its 32-bit length fields with room to spare.
inline constexpr std::size_t kMaxFieldDataSize = 1 << 20;

struct AccountData {
  std::string password;
  std::map<std::string, std::string> fields;  // field id -> record data
  bool operator==(const AccountData&) const = default;
};

// A plain value; copied into the model when a server is made.
struct DataSet {
  std::map<std::string, AccountData> accounts;  // by account id
  std::optional<Expiry> fixed_expiry;
  bool operator==(const DataSet&) const = default;
};

// Parses the data file format above. On success fills *out and returns
// true; otherwise returns false, leaves *out unchanged and sets *error to
// "line N: <reason>".
bool ParseDataSet(std::string_view text, DataSet* out, std::string* error);

// Reads and parses a file. *error names the file on failure.
bool LoadDataFile(const std::string& path, DataSet* out, std::string* error);

// The data set built into the server (the text of sample-data.txt).
std::string_view SampleDataText();
DataSet SampleDataSet();

}  // namespace bek::server

#endif  // BEK_SERVER_DATA_SET_H_
