/*
 * Turns the line-based account text into a DataSet. ParseDataSet cuts the text into lines and
 * passes those with content to ParseLine, which picks a branch by the first word and adds to one
 * DataSet under construction, so its duplicate and undeclared-account checks depend on the lines
 * before. An error message grows on its way up: a reason from the line, then the line number, then
 * the file path. The caller's DataSet is replaced only after the whole text has parsed.
 */
#include "bek-server/data_set.h"

#include <fstream>
#include <sstream>
#include <utility>

namespace bek::server {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Cursor over one line.
class LineReader {
 public:
  // Keeps a view, not a copy, and the words handed out point into the same text, which must
  // outlive them. ParseLine copies into strings what it stores.
  explicit LineReader(std::string_view line) : rest_(line) {}

  // The next blank-separated word, or empty at the end of the line.
  std::string_view Word() {
    SkipBlanks();
    std::size_t end = 0;
    while (end < rest_.size() && !IsBlank(rest_[end])) ++end;
    std::string_view word = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return word;
  }

  // Everything left, without leading and trailing blanks.
  std::string_view Rest() {
    SkipBlanks();
    std::string_view rest = rest_;
    while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
    rest_ = {};
    return rest;
  }

  bool AtEnd() {
    SkipBlanks();
    return rest_.empty();
  }

 private:
  void SkipBlanks() {
    while (!rest_.empty() && IsBlank(rest_.front())) rest_.remove_prefix(1);
  }

  std::string_view rest_;
};

// The -1 for a non-digit must be tested before the value is used in arithmetic, as ParseHex does.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(std::string_view text, std::string* out, std::string* reason) {
  out->clear();
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    // A pair must not be split: "4a 4B" gives two bytes, "4 a" is refused because a blank is no
    // digit. Empty text passes and gives an empty record.
    if (i + 1 >= text.size() || HexValue(text[i]) < 0 ||
        HexValue(text[i + 1]) < 0) {
      *reason = "hexfield data must be pairs of hexadecimal digits";
      return false;
    }
    // For example "4a" becomes 4 * 16 + 10 = 74.
    out->push_back(
        static_cast<char>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
    i += 2;
  }
  return true;
}

// Digits only, at most 9 of them, so the value fits an int32.
bool ParseSmallNumber(std::string_view text, int32_t* value) {
  if (text.empty() || text.size() > 9) return false;
  int32_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

bool ParseExpiry(std::string_view date_text, std::string_view time_text,
                 Expiry* expiry, std::string* reason) {
  int32_t date = 0;
  int32_t time = 0;
  if (!ParseSmallNumber(date_text, &date) ||
      !ParseSmallNumber(time_text, &time)) {
    *reason = "expiry needs a date yyyymmdd and a time hhmm";
    return false;
  }
  // Zero skips the calendar checks. Otherwise 20301301 / 100 % 100 gives month 13, which is
  // refused.
  if (date != 0) {
    const int32_t month = date / 100 % 100;
    const int32_t day = date % 100;
    if (date < 10000101 || date > 99991231 || month < 1 || month > 12 ||
        day < 1 || day > 31) {
      *reason = "expiry date must be yyyymmdd (or 0)";
      return false;
    }
  }
  // The remainder holds the minutes, so 1260 is refused for its 60 although it is below 2359. That
  // upper limit also makes the cast to uint16_t below lossless.
  if (time != 0 && (time > 2359 || time % 100 > 59)) {
    *reason = "expiry time must be hhmm (or 0)";
    return false;
  }
  expiry->date = date;
  expiry->time = static_cast<uint16_t>(time);
  return true;
}

bool ValidFieldId(std::string_view id) {
  return !id.empty() && id.size() <= kFieldIdSize &&
         id.find(',') == std::string_view::npos;
}

// Applies one non-comment line to *data. Returns false with *reason set.
bool ParseLine(std::string_view line, DataSet* data, std::string* reason) {
  LineReader reader(line);
  const std::string_view directive = reader.Word();
  if (directive == "account") {
    const std::string id(reader.Word());
    if (id.empty()) {
      *reason = "account needs an id";
      return false;
    }
    if (reader.Word() != "password") {
      *reason = "expected 'account <id> password <password>'";
      return false;
    }
    if (data->accounts.count(id) != 0) {
      *reason = "duplicate account " + id;
      return false;
    }
    // The operator[] creates the account here, which is right only because the duplicate check has
    // already passed.
    data->accounts[id].password = std::string(reader.Rest());
    return true;
  }
  if (directive == "field" || directive == "hexfield") {
    const std::string account(reader.Word());
    const std::string field(reader.Word());
    if (account.empty() || field.empty()) {
      *reason = "expected '" + std::string(directive) +
                " <account> <field-id> <data>'";
      return false;
    }
    // Looks up with find, since operator[] would silently create an account for a mistyped id.
    auto it = data->accounts.find(account);
    if (it == data->accounts.end()) {
      *reason = "field for undeclared account " + account;
      return false;
    }
    if (!ValidFieldId(field)) {
      *reason = "field id '" + field + "' must be 1 to 4 bytes without comma";
      return false;
    }
    if (it->second.fields.count(field) != 0) {
      *reason = "duplicate field " + field + " of account " + account;
      return false;
    }
    std::string value;
    if (directive == "field") {
      value = std::string(reader.Rest());
    } else if (!ParseHex(reader.Rest(), &value, reason)) {
      return false;
    }
    // Measured after decoding, so a hexfield is limited by its bytes, not by its digits. Exactly 1
    // MiB still passes.
    if (value.size() > kMaxFieldDataSize) {
      *reason = "field data longer than 1 MiB";
      return false;
    }
    it->second.fields.emplace(field, std::move(value));
    return true;
  }
  if (directive == "expiry") {
    const std::string_view date = reader.Word();
    const std::string_view time = reader.Word();
    // Refuses a third word. Missing words get through here as empty views and are refused by
    // ParseExpiry, since ParseSmallNumber takes no empty text.
    if (!reader.AtEnd()) {
      *reason = "expected 'expiry <yyyymmdd> <hhmm>'";
      return false;
    }
    if (data->fixed_expiry.has_value()) {
      *reason = "second expiry line";
      return false;
    }
    Expiry expiry;
    if (!ParseExpiry(date, time, &expiry, reason)) return false;
    data->fixed_expiry = expiry;
    return true;
  }
  *reason = "unknown directive '" + std::string(directive) + "'";
  return false;
}

}  // namespace

bool ParseDataSet(std::string_view text, DataSet* out, std::string* error) {
  DataSet data;
  std::size_t line_number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the number in a message matches the
    // line in the file.
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline has end equal to npos, and end + 1 would wrap to 0: nothing
    // would be removed and the loop would not finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // IsBlank does not cover the carriage return, so without this a password or text field would
    // keep it as its last byte.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;
    std::string reason;
    if (!ParseLine(line.substr(first), &data, &reason)) {
      *error = "line " + std::to_string(line_number) + ": " + reason;
      return false;
    }
  }
  *out = std::move(data);
  return true;
}

bool LoadDataFile(const std::string& path, DataSet* out, std::string* error) {
  // Binary mode keeps the bytes as they are in the file; line endings are left to ParseDataSet.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = path + ": cannot open";
    return false;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  // An empty file is no read error: it parses to a DataSet without accounts and the load succeeds.
  if (file.bad()) {
    *error = path + ": read error";
    return false;
  }
  std::string reason;
  // The temporary string lives until the call returns, which is long enough because the DataSet
  // holds its own copies.
  if (!ParseDataSet(contents.str(), out, &reason)) {
    *error = path + ": " + reason;
    return false;
  }
  return true;
}

DataSet SampleDataSet() {
  DataSet data;
  std::string error;
  // The built-in text is checked by the tests; a failure here is a build
  // defect, and an empty set is the harmless answer to it.
  if (!ParseDataSet(SampleDataText(), &data, &error)) return DataSet{};
  return data;
}

}  // namespace bek::server
