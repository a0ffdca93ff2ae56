// Text helpers shared by the web-service commands: query-value encoding, the
// password mask of the log line, and the decimal conversion of parameters.
#ifndef BEKOBJ_BASE_URL_ENCODE_H_
#define BEKOBJ_BASE_URL_ENCODE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace bek {

// Percent-encodes `value` for use as one URL query value: every byte other
// than A-Z, a-z, 0-9, '-', '.', '_' and '~' becomes "%XX" (upper-case hex), so
// no value can end its own key or add another.
std::string PercentEncode(std::string_view value);
// The same, appended to `out`.
void AppendPercentEncoded(std::string& out, std::string_view value);
// The same, written at `out`, which has room for value.size() * 3 bytes;
// returns the end of what was written.
char* WritePercentEncoded(char* out, std::string_view value);

// The mask written in place of a password value in the log. Fixed, so that it
// reveals neither the password nor its length.
inline constexpr std::string_view kPasswordMask = "*****";

// Returns `url` with the value of every query key "pwd", "oldpwd" and
// "newpwd" (compared without regard to case) replaced by kPasswordMask.
// Everything after the first "?" is scanned as key=value pieces separated by
// "&", "?" or "#".
std::string MaskPasswords(std::string_view url);
// The same, appended to `out` (a log line being built), with no copy of its
// own.
void AppendMaskedPasswords(std::string& out, std::string_view url);

// Decimal text-to-integer conversion of request parameters: leading blanks
// skipped, an optional sign, then digits up to the first other character; 0
// when there are none. A value beyond the 32-bit range gives the nearest
// limit.
int32_t TextToInt(std::string_view text);

}  // namespace bek

#endif  // BEKOBJ_BASE_URL_ENCODE_H_
