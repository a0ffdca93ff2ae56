/*
 * Checks how a URL is split into host, port, path and a secure flag, and how those parts are put
 * together again as the URL handed to the transport. A table covers accepted, FTP and refused URLs
 * together with the length limits; a second test goes through both steps. Port 443 makes a URL
 * secure even when its scheme is http, and both tests rely on that rule.
 */
#include "http/crack_url.h"

#include <gtest/gtest.h>

#include <string>

namespace bek {
namespace {

// An empty host or path in an accepted row means "not compared", which keeps the very long values
// out of the table. The limits lie at 255 bytes for the host and 2047 for the path, its slash
// included: 2046 letters pass and 2047 fail.
TEST(CrackUrlTest, Splits) {
  struct Case {
    std::string url;
    CrackResult result;
    const char* host;
    int port;
    const char* path;
    bool secure;
  } cases[] = {
      {"http://h/vd/p.aspx?a=1", kCrackHttp, "h", 80, "/vd/p.aspx?a=1", false},
      {"HTTP://Host:8080/x", kCrackHttp, "Host", 8080, "/x", false},
      {"http://h:443/x", kCrackHttp, "h", 443, "/x", true},
      {"https://h/x", kCrackHttp, "h", 443, "/x", true},
      {"https://h:8443/x", kCrackHttp, "h", 8443, "/x", true},
      {"http://h", kCrackHttp, "h", 80, "/", false},
      {"http://h?q", kCrackHttp, "h", 80, "/?q", false},
      {"http://h/p#frag", kCrackHttp, "h", 80, "/p", false},
      {"http://[::1]:81/p", kCrackHttp, "[::1]", 81, "/p", false},
      {"http://h/%41%zz?a=%26", kCrackHttp, "h", 80, "/%41%zz?a=%26", false},
      {"http://h/a b", kCrackHttp, "h", 80, "/a%20b", false},
      {"ftp://h/file", kCrackFtp, "", 0, "", false},
      {"gopher://h/", kCrackFailed, "", 0, "", false},
      {"file:///etc/passwd", kCrackFailed, "", 0, "", false},
      {"mailto:someone", kCrackFailed, "", 0, "", false},
      {"//h/x", kCrackFailed, "", 0, "", false},
      {"http:///x", kCrackFailed, "", 0, "", false},
      {"http://user:pw@h/x", kCrackFailed, "", 0, "", false},
      {"http://h:0/x", kCrackFailed, "", 0, "", false},
      {"http://h:65536/x", kCrackFailed, "", 0, "", false},
      {"http://h:8o/x", kCrackFailed, "", 0, "", false},
      {"http://h o/x", kCrackFailed, "", 0, "", false},
      {"http://[::1/x", kCrackFailed, "", 0, "", false},
      {"http://" + std::string(255, 'h') + "/x", kCrackHttp, "", 80, "/x",
       false},
      {"http://" + std::string(256, 'h') + "/x", kCrackFailed, "", 0, "",
       false},
      {"http://h/" + std::string(2046, 'p'), kCrackHttp, "", 80, "", false},
      {"http://h/" + std::string(2047, 'p'), kCrackFailed, "", 0, "", false},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters, since some rows are over 2000 long.
    SCOPED_TRACE(c.url.substr(0, 60));
    CrackedUrl cracked;
    ASSERT_EQ(CrackUrl(c.url, cracked), c.result);
    // The parts are compared only for an HTTP result; for FTP and failures the table's other
    // columns are fillers.
    if (c.result != kCrackHttp) continue;
    if (*c.host != 0) {
      EXPECT_EQ(cracked.host, c.host);
    }
    EXPECT_EQ(cracked.port, c.port);
    if (*c.path != 0) {
      EXPECT_EQ(cracked.path, c.path);
    }
    EXPECT_EQ(cracked.secure, c.secure);
  }
}

// The port is written out even when it is the default 80, and http on port 443 turns into https.
// The escape %2F must come through undecoded.
TEST(CrackUrlTest, TransportUrlNamesSchemeAndPort) {
  CrackedUrl cracked;
  ASSERT_EQ(CrackUrl("http://127.0.0.1:443/a?b=%2F", cracked), kCrackHttp);
  EXPECT_EQ(TransportUrl(cracked), "https://127.0.0.1:443/a?b=%2F");
  ASSERT_EQ(CrackUrl("http://127.0.0.1/a", cracked), kCrackHttp);
  EXPECT_EQ(TransportUrl(cracked), "http://127.0.0.1:80/a");
}

}  // namespace
}  // namespace bek
