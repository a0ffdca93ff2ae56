// Splitting of a request URL into what the HTTP client connects to and what
// it puts in the request line.
//
// Pure functions; safe to call from any thread.
#ifndef BEKOBJ_HTTP_CRACK_URL_H_
#define BEKOBJ_HTTP_CRACK_URL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bek {

// Sizes of the client's working buffers, terminating zero included.
inline constexpr size_t kUrlBufferSize = 2048;
inline constexpr size_t kHostNameBufferSize = 256;
inline constexpr size_t kUrlPathBufferSize = 2048;
// Longest URL the client sends. A longer one is refused whole, never cut:
// a cut would drop trailing keys and could split a %XX escape.
inline constexpr size_t kMaxUrlLength = kUrlBufferSize - 1;

// What CrackUrl made of a URL.
enum CrackResult : int { kCrackFailed = 0, kCrackFtp = 1, kCrackHttp = 2 };

struct CrackedUrl {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // as written; an IPv6 literal keeps its brackets
  uint16_t port = 0;   // the scheme's default when the URL names none
  // Path with its query, exactly as written except that bytes which cannot
  // stand in a request line (controls, space, DEL, bytes above 0x7F) are
  // written as %XX. Existing percent escapes are never decoded or changed.
  // Always starts with '/'. The fragment ("#...") is not part of it.
  std::string path;
  // Spoken over TLS: the port is exactly 443, or the scheme is https.
  bool secure = false;
};

// Splits `url` (the caller has already refused URLs longer than
// kMaxUrlLength).
// Returns kCrackHttp for a usable http or https URL, kCrackFtp for an ftp URL
// (which the client does not fetch either) and kCrackFailed for anything
// else: another or missing scheme, user information ("user@host"), an empty
// host or one that does not fit kHostNameBufferSize, a host with bytes that
// cannot name a host, a port outside 1..65535, or a path that does not fit
// kUrlPathBufferSize once escaped. `out` is meaningful only for kCrackHttp.
CrackResult CrackUrl(std::string_view url, CrackedUrl& out);

// The URL the transport is given for `cracked`: scheme chosen by `secure`,
// host, explicit port, path.
std::string TransportUrl(const CrackedUrl& cracked);

}  // namespace bek

#endif  // BEKOBJ_HTTP_CRACK_URL_H_
