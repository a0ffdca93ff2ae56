/*
 * Runs the HTTP client against loopback servers that play scripted answers and record what reached
 * them, so both the returned status and the bytes on the wire can be checked. The first tests need
 * no server and cover opening, closing, the header list and the growth of the body array. The
 * others send through a client opened by the fixture, mostly several requests in a row, because
 * much of what is checked is state that outlives a request: the kept-alive connection, header
 * lines, credentials and array size. ResetResponse clears the body between requests but leaves
 * headers and connection alone. Status 0 stands for an exchange that gave no usable answer.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/crack_url.h"
#include "support/test_http_server.h"
#include "threads/stop_token.h"

namespace bek {
namespace {

using std::chrono::milliseconds;
using testing::RecordedRequest;
using testing::RefusingPort;
using testing::ScriptedResponse;
using testing::TestHttpServer;

// Points into the string itself, so the string must stay alive and unchanged while the pointer is
// in use; callers therefore pass named strings, not temporaries.
const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Copies by length and not up to a zero byte, so binary bodies compare correctly and the copy
// outlives the client.
std::string BodyOf(const CHttpClient& client) {
  return std::string(reinterpret_cast<const char*>(client.GetBody()),
                     static_cast<size_t>(client.GetBodyLength()));
}

// Gives each test a server and an open client of its own. The fatal assertion in SetUp keeps the
// test body from running on a client that did not open.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(client_.Open()); }
  // Empty data means no request body, and the null pointers mean no credentials. The time-out
  // bounds the silence between data, not the whole exchange.
  int32_t Get(const std::string& url, int32_t timeout_ms = 5000) {
    return client_.SendGet(url, "", nullptr, nullptr, timeout_ms);
  }

  // Declared before the client and hence destroyed after it: the client drops its connections
  // while the server still exists.
  TestHttpServer server_;
  CHttpClient client_;
};

TEST(HttpClientStateTest, NewClientIsClosedAndEmpty) {
  CHttpClient client;
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.GetBody(), nullptr);
  EXPECT_EQ(client.GetCapacity(), 0);
  EXPECT_EQ(client.GetBodyLength(), 0);
  EXPECT_EQ(client.GetStatusCode(), 0);
  EXPECT_TRUE(client.GetRequestHeaders().empty());
  // A closed client fails with 0 before it matters whether anything listens on that port.
  EXPECT_EQ(client.SendGet("http://127.0.0.1:1/", "", nullptr, nullptr, 100),
            0);
  const std::string bytes = "abc";
  EXPECT_FALSE(client.AppendBody(Bytes(bytes), 3));
}

TEST(HttpClientStateTest, OpenAllocatesCloseFreesAndKeepsHeaders) {
  CHttpClient client;
  ASSERT_TRUE(client.Open());
  EXPECT_TRUE(client.IsOpen());
  EXPECT_NE(client.GetBody(), nullptr);
  EXPECT_EQ(client.GetCapacity(), CHttpClient::kInitialCapacity);
  client.SetRequestHeader("X-Kept", "1");
  const std::string bytes = "abc";
  ASSERT_TRUE(client.AppendBody(Bytes(bytes), 3));
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.GetBody(), nullptr);
  EXPECT_EQ(client.GetCapacity(), 0);
  EXPECT_EQ(client.GetBodyLength(), 3);  // length is not Close's business
  ASSERT_EQ(client.GetRequestHeaders().size(), 1u);
  // Opening again gives a fresh array.
  ASSERT_TRUE(client.Open());
  EXPECT_EQ(client.GetCapacity(), CHttpClient::kInitialCapacity);
}

TEST(HttpClientStateTest, SetRequestHeaderReplacesInPlaceOrAppends) {
  CHttpClient client;
  client.SetRequestHeader("A", "1");
  client.SetRequestHeader("B", "2");
  client.SetRequestHeader("a", "3");  // names are case-sensitive
  client.SetRequestHeader("A", "4");  // replaced where it stands
  // This call and the three after it must leave the list untouched: an empty name, a colon in the
  // name, a line break in the value that would start a header of its own, and a zero byte.
  client.SetRequestHeader("", "ignored");
  client.SetRequestHeader("Bad:Name", "ignored");
  client.SetRequestHeader("Injected", "x\r\nEvil: 1");
  // The explicit length of 3 carries the zero byte into the string; from the bare literal only "x"
  // would arrive.
  client.SetRequestHeader("Zero", std::string("x\0y", 3));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "4"}, {"B", "2"}, {"a", "3"}};
  EXPECT_EQ(client.GetRequestHeaders(), expected);
}

TEST(HttpClientStateTest, AppendBodyGrowsToExactlyWhatIsNeeded) {
  CHttpClient client;
  ASSERT_TRUE(client.Open());
  const std::string chunk(3000, 'q');
  // The steps build on one another: 100 + 1948 fills the initial 2048 bytes, 1 more makes the
  // capacity 2049, and 3000 more make it 5049. A count of zero or below is refused and changes
  // neither length nor capacity.
  struct Step {
    int32_t count;
    bool ok;
    int32_t length;
    int32_t capacity;
  } steps[] = {
      {100, true, 100, 2048},    // fits
      {1948, true, 2048, 2048},  // fills exactly
      {1, true, 2049, 2049},     // one byte more: no margin
      {3000, true, 5049, 5049}, {0, false, 5049, 5049}, {-5, false, 5049, 5049},
  };
  std::string expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.count);
    EXPECT_EQ(client.AppendBody(Bytes(chunk), step.count), step.ok);
    // Only accepted chunks are added, so the comparison after the loop also proves that each
    // growth carried the earlier bytes over and that refused calls wrote nothing.
    if (step.ok) expected.append(chunk, 0, static_cast<size_t>(step.count));
    EXPECT_EQ(client.GetBodyLength(), step.length);
    EXPECT_EQ(client.GetCapacity(), step.capacity);
  }
  EXPECT_FALSE(client.AppendBody(nullptr, 10));
  EXPECT_EQ(BodyOf(client), expected);
  // ResetResponse keeps an array of up to kMaxKeptCapacity bytes.
  client.ResetResponse();
  EXPECT_EQ(client.GetBodyLength(), 0);
  EXPECT_EQ(client.GetCapacity(), 5049);
}

// Pins both sides of the boundary: an array of exactly the kept size stays, one byte more and it
// is replaced by one of the initial size.
TEST(HttpClientStateTest, ResetResponseGivesBackAnArrayAboveTheKeptSize) {
  struct Case {
    int32_t body;
    int32_t capacity_after;
  } cases[] = {
      {CHttpClient::kMaxKeptCapacity, CHttpClient::kMaxKeptCapacity},
      {CHttpClient::kMaxKeptCapacity + 1, CHttpClient::kInitialCapacity},
      {1 << 20, CHttpClient::kInitialCapacity}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CHttpClient client;
    ASSERT_TRUE(client.Open());
    const std::string bytes(static_cast<size_t>(c.body), 'r');
    ASSERT_TRUE(client.AppendBody(Bytes(bytes), c.body));
    // Holds because each body here is larger than the initial array, and growth goes to exactly
    // the size needed.
    ASSERT_EQ(client.GetCapacity(), c.body);
    client.ResetResponse();
    EXPECT_EQ(client.GetCapacity(), c.capacity_after);
    EXPECT_EQ(client.GetBodyLength(), 0);
    // Whatever array it kept, it still works.
    ASSERT_TRUE(client.AppendBody(Bytes(bytes), 10));
    EXPECT_EQ(BodyOf(client), bytes.substr(0, 10));
  }
}

// Compares the raw request as a whole, so a header that libcurl adds by default, such as Accept,
// would fail the test. A header with an empty value must still go out, although libcurl drops a
// plain "Name:" line unless told otherwise.
TEST_F(HttpClientTest, RequestHeadersAreSentInOrderAsGiven) {
  client_.SetRequestHeader("X-First", "1");
  client_.SetRequestHeader("X-Empty", "");
  client_.SetRequestHeader("X-Last", "a b;c");
  ASSERT_EQ(Get(server_.Url("/h")), 200);
  // Replaced where it stands, so it is still sent first in the second request.
  client_.SetRequestHeader("X-First", "again");
  ASSERT_EQ(Get(server_.Url("/h")), 200);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "Host: " + server_.HostPort() + "\r\n";
  EXPECT_EQ(requests[0].raw, "GET /h HTTP/1.1\r\n" + host +
                                 "X-First: 1\r\nX-Empty:\r\nX-Last: a b;c\r\n"
                                 "\r\n");
  EXPECT_EQ(requests[1].raw, "GET /h HTTP/1.1\r\n" + host +
                                 "X-First: again\r\nX-Empty:\r\n"
                                 "X-Last: a b;c\r\n\r\n");
}

// The header lines are built once and kept between requests: each request
// still sends exactly the list as it stands, and a request with a body
// never gets libcurl's own Content-Type, whichever request came before.
TEST_F(HttpClientTest, HeaderLinesFollowEveryChangeAndTheBodyOfEachRequest) {
  client_.SetRequestHeader("X-One", "1");
  struct Step {
    const char* data;
    const char* add_name;  // header added before the request, or null
    const char* expect_headers;
  };
  // The order covers the switches that could leave stale lines behind: a body after none, none
  // after a body, a header added with nothing else changed, and the same request twice. Requests
  // with data are still sent with the method GET.
  const Step steps[] = {
      {"", nullptr, "X-One: 1\r\n"},
      {"a=1", nullptr, "X-One: 1\r\nContent-Length: 3\r\n"},
      {"", nullptr, "X-One: 1\r\n"},
      {"", "X-Two", "X-One: 1\r\nX-Two: 2\r\n"},
      {"b=2", nullptr, "X-One: 1\r\nX-Two: 2\r\nContent-Length: 3\r\n"},
      {"b=2", nullptr, "X-One: 1\r\nX-Two: 2\r\nContent-Length: 3\r\n"},
  };
  const std::string host = "Host: " + server_.HostPort() + "\r\n";
  size_t seen = 0;
  for (const Step& step : steps) {
    if (step.add_name != nullptr) client_.SetRequestHeader(step.add_name, "2");
    ASSERT_EQ(
        client_.SendGet(server_.Url("/s"), step.data, nullptr, nullptr, 5000),
        200);
    client_.ResetResponse();
    const auto requests = server_.Requests();
    // The count must rise by exactly one per step; only then is the last recorded request the one
    // this step sent.
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back().raw, "GET /s HTTP/1.1\r\n" + host +
                                       step.expect_headers + "\r\n" + step.data)
        << "step " << seen;
  }
}

// A request sets on the handle only what changed since the request before
// it (URL, credentials, body options). Each request must still go to its
// own server and target with its own credentials, whatever came before:
// the same URL again, another port, another query, a refused URL, other
// credentials passed in the same buffer, and credentials dropped.
TEST_F(HttpClientTest, EachRequestGoesWhereItsOwnUrlSaysWithItsOwnCredentials) {
  TestHttpServer other;
  struct Step {
    TestHttpServer* server;  // null: a URL the client refuses
    const char* path;
    const char* user;  // copied into one buffer, so the address never changes
    const char* password;
    const char* data;
    // The expected value is Base64 of user, colon and password: u and p give "u:p", sent as dTpw,
    // and changing only the password to q gives dTpx.
    const char* authorization;  // expected header, or null for none
  };
  const Step steps[] = {
      {&server_, "/a?x=1", nullptr, nullptr, "", nullptr},
      {&server_, "/a?x=1", nullptr, nullptr, "", nullptr},
      {&other, "/a?x=1", nullptr, nullptr, "", nullptr},
      {&server_, "/a?x=2", nullptr, nullptr, "", nullptr},
      {nullptr, "ftp://127.0.0.1/a?x=2", nullptr, nullptr, "", nullptr},
      {&server_, "/a?x=2", "u", "p", "", "Basic dTpw"},
      {&server_, "/a?x=2", "u", "q", "", "Basic dTpx"},
      {&server_, "/a?x=2", "v", "q", "d=1", "Basic djpx"},
      {&server_, "/a?x=2", "v", "q", "", "Basic djpx"},
      {&server_, "/a?x=2", nullptr, nullptr, "", nullptr},
      {&other, "/b", "u", "p", "", "Basic dTpw"},
      {&server_, "/a?x=1", nullptr, nullptr, "", nullptr},
  };
  // Reusing these two buffers changes the credentials behind an unchanged address. A client that
  // compared pointers instead of contents would send u with password p again when the step asks
  // for q.
  char user[8];
  char password[8];
  int step_number = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++step_number));
    if (step.user != nullptr) std::snprintf(user, sizeof user, "%s", step.user);
    if (step.password != nullptr) {
      std::snprintf(password, sizeof password, "%s", step.password);
    }
    const char* user_arg = step.user != nullptr ? user : nullptr;
    const char* password_arg = step.password != nullptr ? password : nullptr;
    // A refused URL must reach no server and leave nothing behind: the step after it returns to
    // the URL used just before and must arrive there as usual.
    if (step.server == nullptr) {
      EXPECT_EQ(
          client_.SendGet(step.path, step.data, user_arg, password_arg, 5000),
          0);
      continue;
    }
    const size_t before = step.server->RequestCount();
    // The server that is not addressed is watched too, so a request that went to the port of an
    // earlier step is noticed on both sides.
    const size_t before_other =
        (step.server == &other ? server_ : other).RequestCount();
    ASSERT_EQ(client_.SendGet(step.server->Url(step.path), step.data, user_arg,
                              password_arg, 5000),
              200);
    client_.ResetResponse();
    ASSERT_EQ(step.server->RequestCount(), before + 1);
    EXPECT_EQ((step.server == &other ? server_ : other).RequestCount(),
              before_other);
    const RecordedRequest sent = step.server->Requests().back();
    EXPECT_EQ(sent.target, step.path);
    EXPECT_EQ(sent.Header("Host"), step.server->HostPort());
    EXPECT_EQ(sent.body, step.data);
    if (step.authorization == nullptr) {
      EXPECT_EQ(sent.HeaderCount("Authorization"), 0);
    } else {
      EXPECT_EQ(sent.Header("Authorization"), step.authorization);
    }
  }
}

TEST_F(HttpClientTest, CredentialsGoOutAsBasicAuthorization) {
  // The password contains a colon on purpose. Basic authorization separates at the first colon, so
  // "user:pa:ss" still reads as user and pa:ss.
  ASSERT_EQ(client_.SendGet(server_.Url("/a"), "", "user", "pa:ss", 5000), 200);
  client_.ResetResponse();
  ASSERT_EQ(Get(server_.Url("/b")), 200);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpwYTpzcw==");
  // Credentials belong to one request only.
  EXPECT_EQ(requests[1].HeaderCount("Authorization"), 0);
}

TEST_F(HttpClientTest, KeepsTheConnectionAliveBetweenRequests) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(server_.Url("/k")), 200);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Connections are numbered from 1, so the third request came in over the very first one.
  EXPECT_EQ(requests[2].connection, 1);
}

// The server closes after its first answer. The client has to open a second connection by itself,
// without the caller seeing a failed request.
TEST_F(HttpClientTest, ServerClosingTheConnectionIsNoFailure) {
  server_.Enqueue(ScriptedResponse::Ok("one").Close());
  ASSERT_EQ(Get(server_.Url("/c")), 200);
  EXPECT_EQ(BodyOf(client_), "one");
  client_.ResetResponse();
  ASSERT_EQ(Get(server_.Url("/c")), 200);
  EXPECT_EQ(server_.ConnectionCount(), 2);
}

// Escapes that are already there pass unchanged, even broken ones, while raw spaces, control bytes
// and bytes above 0x7E become percent escapes. An empty path becomes a slash, and the fragment is
// not sent.
TEST_F(HttpClientTest, TargetReachesTheServerAsBuilt) {
  struct Case {
    const char* path;    // appended to http://127.0.0.1:PORT
    const char* target;  // what the server must see
  } cases[] = {
      {"/vd/checkacc.aspx?acc=a%26b%3Dc&pwd=%25%2F%3F",
       "/vd/checkacc.aspx?acc=a%26b%3Dc&pwd=%25%2F%3F"},
      {"/p?list=a,b,c&x=%2C", "/p?list=a,b,c&x=%2C"},
      {"/p?bad=%zz%", "/p?bad=%zz%"},  // broken escapes are not repaired
      {"", "/"},
      {"?q=1", "/?q=1"},
      {"/p?q=1#fragment", "/p?q=1"},
      {"/a b?c d", "/a%20b?c%20d"},
      {"/\x7f?\x01\xc3\xa9", "/%7F?%01%C3%A9"},
      // Dot segments leave the path as canonicalising does; the query is
      // never touched.
      {"/a/./b/../c?x=/./../y", "/a/c?x=/./../y"},
      {"/p?q=\"<>{}|\\^`[]'+;", "/p?q=\"<>{}|\\^`[]'+;"},
      {"/p?%00%0D%0A", "/p?%00%0D%0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = server_.RequestCount();
    ASSERT_EQ(Get(server_.Url(c.path)), 200);
    client_.ResetResponse();
    // Without this check a request that never arrived would let the previous case's target be
    // compared instead.
    ASSERT_EQ(server_.RequestCount(), before + 1);
    EXPECT_EQ(server_.Requests().back().target, c.target);
  }
}

TEST_F(HttpClientTest, UrlLongerThanTheLimitIsRefusedWhole) {
  const std::string base = server_.Url("/p?q=");
  struct Case {
    size_t length;
    bool sent;
  } cases[] = {{kMaxUrlLength - 1, true},
               {kMaxUrlLength, true},
               {kMaxUrlLength + 1, false},
               {3000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Escapes all the way, so that a cut anywhere would split one.
    std::string url = base;
    while (url.size() < c.length) url += "%41";
    // The loop adds three bytes at a time and may overshoot by up to two; this cuts the URL to the
    // exact length. The filler letter is not needed, as the loop never leaves the URL too short.
    url.resize(c.length, 'z');
    const size_t before = server_.RequestCount();
    EXPECT_EQ(Get(url), c.sent ? 200 : 0);
    client_.ResetResponse();
    ASSERT_EQ(server_.RequestCount(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      const std::string prefix = "http://" + server_.HostPort();
      // Everything after scheme, host and port has to arrive, which shows that a URL at the limit
      // is sent uncut.
      EXPECT_EQ(server_.Requests().back().target, url.substr(prefix.size()));
    }
  }
  // A refusal is no send failure: the kept-alive connection stays in use.
  EXPECT_EQ(server_.ConnectionCount(), 1);
}

TEST_F(HttpClientTest, PathThatOutgrowsItsBufferWhenEscapedIsRefused) {
  // 2000 spaces become 6000 bytes of escapes.
  EXPECT_EQ(Get(server_.Url("/p?q=" + std::string(2000, ' '))), 0);
  // The request is refused before anything is sent; a shortened target could ask the server for
  // something else.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, TakeBodyHandsOverOnlyALargeBody) {
  // A marker value: when TakeBody declines a small body it returns null, leaves this variable
  // alone and keeps the body readable in the client.
  int32_t length = -1;
  server_.Enqueue(ScriptedResponse::Ok("short"));
  ASSERT_EQ(Get(server_.Url("/short")), 200);
  EXPECT_EQ(client_.TakeBody(length), nullptr);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(BodyOf(client_), "short");
  client_.ResetResponse();

  struct Case {
    const char* name;
    bool announced;
  } cases[] = {{"announced length", true}, {"until close", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string large(CHttpClient::kMaxKeptCapacity * 3 + 17, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
      // As 7 and 256 have no common factor, any 256 bytes in a row take each value once. Zero
      // bytes therefore occur inside the body, and code that stopped at one would be caught.
      large[i] = static_cast<char>(i * 7);
    }
    ScriptedResponse response = ScriptedResponse::Ok(large);
    // Without an announced length the size is known only when the connection closes, yet the array
    // must end up just as tight.
    if (!c.announced) response.OmitContentLength();
    server_.Enqueue(response);
    ASSERT_EQ(Get(server_.Url("/large")), 200);
    ASSERT_EQ(client_.GetBodyLength(), static_cast<int32_t>(large.size()));
    // Room for the zero byte, and not a byte more.
    EXPECT_EQ(client_.GetCapacity(), static_cast<int32_t>(large.size()) + 1);

    // Ownership passes to the caller, who frees the array with delete[]; the unique_ptr does that
    // here.
    std::unique_ptr<unsigned char[]> taken(client_.TakeBody(length));
    ASSERT_NE(taken, nullptr);
    ASSERT_EQ(length, static_cast<int32_t>(large.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(taken.get()), large.size()),
              large);
    // The terminating zero lies just behind the body and is not counted in the reported length.
    EXPECT_EQ(taken[large.size()], 0);
    EXPECT_EQ(client_.GetBodyLength(), 0);
    // After the hand-over the client holds a new array of the initial size, so later requests
    // cannot write into the one given away.
    EXPECT_EQ(client_.GetCapacity(), CHttpClient::kInitialCapacity);
    client_.ResetResponse();
  }
  // The client goes on with its small array.
  server_.Enqueue(ScriptedResponse::Ok("after"));
  ASSERT_EQ(Get(server_.Url("/after")), 200);
  EXPECT_EQ(BodyOf(client_), "after");
}

TEST_F(HttpClientTest, RenewedAfterASendFailureAndWorksNextTime) {
  server_.Enqueue(ScriptedResponse::Ok(std::string(5000, 'g')));
  ASSERT_EQ(Get(server_.Url("/grow")), 200);
  // The array has to grow first: 5000 bytes would survive ResetResponse, so the initial size seen
  // after the failure can only come from the renewal.
  ASSERT_EQ(client_.GetCapacity(), 5000);
  client_.ResetResponse();

  RefusingPort refusing;
  EXPECT_EQ(Get("http://" + refusing.HostPort() + "/x"), 0);
  EXPECT_TRUE(client_.IsOpen());
  EXPECT_EQ(client_.GetCapacity(), CHttpClient::kInitialCapacity);

  server_.Enqueue(ScriptedResponse::Ok("back"));
  ASSERT_EQ(Get(server_.Url("/again")), 200);
  EXPECT_EQ(BodyOf(client_), "back");
  // Only the failed connection was dropped: the renewed handle keeps its
  // multi handle (and with it the CA store libcurl built), whose kept-alive
  // connection to this server is healthy and reused.
  EXPECT_EQ(server_.ConnectionCount(), 1);
}

// The counterpart of the send failure: a 404 is a complete exchange, so the status is returned,
// the error body is left out and the grown array of 5000 bytes stays.
TEST_F(HttpClientTest, NonOkStatusDoesNotRenewTheClient) {
  server_.Enqueue(ScriptedResponse::Ok(std::string(5000, 'g')));
  ASSERT_EQ(Get(server_.Url("/grow")), 200);
  client_.ResetResponse();
  server_.Enqueue(ScriptedResponse::Status(404, "nope"));
  EXPECT_EQ(Get(server_.Url("/missing")), 404);
  EXPECT_EQ(client_.GetStatusCode(), 404);
  EXPECT_EQ(client_.GetBodyLength(), 0);
  EXPECT_EQ(client_.GetCapacity(), 5000);
}

TEST_F(HttpClientTest, ConnectionWithAnUnreadErrorBodyIsNotReused) {
  // A kept-alive 404 whose body looks like a whole answer: a client that
  // reused the connection would take that body for its next response.
  const std::string planted =
      "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nplanted";
  server_.Enqueue(ScriptedResponse::Status(404, planted));
  server_.Enqueue(ScriptedResponse::Ok("genuine"));
  EXPECT_EQ(Get(server_.Url("/missing")), 404);
  EXPECT_EQ(client_.GetBodyLength(), 0);
  client_.ResetResponse();
  ASSERT_EQ(Get(server_.Url("/next")), 200);
  EXPECT_EQ(BodyOf(client_), "genuine");
  EXPECT_EQ(server_.RequestCount(), 2u);
  // The second request came over a new connection, so the planted text was never read as an
  // answer.
  EXPECT_EQ(server_.ConnectionCount(), 2);
  // The connection of a whole 200 is kept for the one after.
  client_.ResetResponse();
  ASSERT_EQ(Get(server_.Url("/third")), 200);
  EXPECT_EQ(server_.ConnectionCount(), 2);
}

// Each way a request fails leaves a reason for the log; a success clears it.
TEST_F(HttpClientTest, FailureReasonSaysWhyTheRequestFailed) {
  RefusingPort refusing;
  struct Case {
    const char* name;
    std::function<int32_t()> send;
    int32_t status;
    // An empty list asks only that some reason is given. The part "onnect" lacks its first letter
    // so that it matches with either a capital or a small c.
    std::vector<std::string> reason_parts;  // each must occur in the reason
  };
  const std::vector<Case> cases = {
      {"refused",
       [&] { return Get("http://" + refusing.HostPort() + "/x"); },
       0,
       {"onnect", "port " + std::to_string(refusing.port())}},
      {"status",
       [&] {
         server_.Enqueue(ScriptedResponse::Status(404, "nope"));
         return Get(server_.Url("/missing"));
       },
       404,
       {"HTTP status 404"}},
      {"not http",
       [&] { return Get("ftp://127.0.0.1/x"); },
       0,
       {"URL refused"}},
      {"doubled scheme",
       [&] { return Get("http://http://127.0.0.1:1/x"); },
       0,
       {}},
      {"idle",
       [&] {
         // The answer is due after 3000 ms but the client waits only 200, so the idle time-out
         // fires first.
         server_.Enqueue(
             ScriptedResponse::Ok("late").Delay(milliseconds(3000)));
         return Get(server_.Url("/slow"), 200);
       },
       0,
       {"timed out: no data for 200 ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), c.status);
    const std::string reason = client_.GetFailureReason();
    EXPECT_FALSE(reason.empty());
    for (const std::string& part : c.reason_parts) {
      EXPECT_NE(reason.find(part), std::string::npos) << reason;
    }
    client_.ResetResponse();
    // Each failure is followed by a good request on the same client, which must work and leave the
    // reason empty.
    server_.Enqueue(ScriptedResponse::Ok("fine"));
    ASSERT_EQ(Get(server_.Url("/ok")), 200);
    EXPECT_EQ(client_.GetFailureReason(), "");
    client_.ResetResponse();
  }
  // A client that was never opened names its own reason, even though the URL is good and the
  // server is there.
  CHttpClient closed;
  EXPECT_EQ(closed.SendGet(server_.Url("/x"), "", nullptr, nullptr, 100), 0);
  EXPECT_EQ(closed.GetFailureReason(), "client not open");
}

// The server announces 6000 bytes and sends 3000. Although a 200 status line has arrived, the
// status reads 0 and the half body is dropped, so a caller cannot take it for a whole answer.
TEST_F(HttpClientTest, IncompleteBodyKeepsNoBytes) {
  server_.Enqueue(
      ScriptedResponse::Ok(std::string(3000, 'p')).AnnounceLength(6000));
  EXPECT_EQ(Get(server_.Url("/cut")), 0);
  EXPECT_EQ(client_.GetStatusCode(), 0);
  EXPECT_EQ(client_.GetBodyLength(), 0);
}

TEST_F(HttpClientTest, Port443IsSpokenAsTls) {
  // Ports below 1024 often need special rights, and another process may hold this one; in either
  // case the test is skipped, not failed.
  TestHttpServer tls_port(443);
  if (!tls_port.listening()) {
    GTEST_SKIP() << "cannot listen on 127.0.0.1:443 here";
  }
  // The URL says http; the port alone makes it TLS.
  EXPECT_EQ(Get(tls_port.Url("/x"), 500), 0);
  // Six bytes are enough: a TLS record starts with a five-byte header (type, version, length), so
  // index 5 is the first byte of the handshake message.
  ASSERT_TRUE(tls_port.WaitForReceivedBytes(6));
  const auto received = tls_port.ReceivedBytes();
  ASSERT_FALSE(received.empty());
  ASSERT_GE(received[0].size(), 6u);
  // A handshake record (0x16) whose first message is a ClientHello (1), not
  // "GET".
  EXPECT_EQ(static_cast<unsigned char>(received[0][0]), 0x16);
  EXPECT_EQ(static_cast<unsigned char>(received[0][5]), 0x01);
  EXPECT_EQ(tls_port.RequestCount(), 0u);
}

TEST_F(HttpClientTest, HttpsOnAnotherPortIsTlsToo) {
  std::string https = server_.Url("/x");
  // Replaces just the four letters of "http"; the port stays that of the plain server, so the
  // scheme alone has to bring about TLS.
  https.replace(0, 4, "https");
  EXPECT_EQ(Get(https, 500), 0);
  ASSERT_TRUE(server_.WaitForReceivedBytes(6));
  const auto received = server_.ReceivedBytes();
  // Checked before the bytes are indexed; a shorter record would be read past its end.
  ASSERT_GE(received[0].size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(received[0][0]), 0x16);
  EXPECT_EQ(static_cast<unsigned char>(received[0][5]), 0x01);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, StopTokenEndsABlockedRequest) {
  server_.Enqueue(ScriptedResponse::NoAnswer());
  std::stop_source stop;
  auto request = std::async(std::launch::async, [&] {
    // Published inside the lambda because the token applies to the thread that runs the request,
    // not to the one that signals the stop.
    ScopedStopToken publish(stop.get_token());
    const auto start = std::chrono::steady_clock::now();
    // At 120 seconds the time-out lies far beyond the 10 the test waits, so only the stop can end
    // the request in time.
    const int32_t status = Get(server_.Url("/hang"), 120000);
    return std::make_pair(status, std::chrono::steady_clock::now() - start);
  });
  // The stop is signalled only after the request has arrived, so it meets a client that is already
  // waiting for the answer; a stop before the send is a test of its own.
  ASSERT_TRUE(server_.WaitForRequests(1));
  const auto signalled = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(request.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  const auto [status, elapsed] = request.get();
  EXPECT_EQ(status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled,
            std::chrono::seconds(3));
  (void)elapsed;
  // The client stays usable on the next (unstopped) thread.
  ASSERT_EQ(Get(server_.Url("/after")), 200);
}

TEST_F(HttpClientTest, AlreadyStoppedThreadSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  ScopedStopToken publish(stop.get_token());
  EXPECT_EQ(Get(server_.Url("/x")), 0);
  // Counts connections rather than requests: the client must not even connect.
  EXPECT_EQ(server_.ConnectionCount(), 0);
}

TEST(HttpClientLoopbackTest, ProxyNamedInTheEnvironmentIsNotUsed) {
  // Test processes switch proxies off, so that a proxy set in the
  // environment cannot carry a loopback URL off the machine. Here the
  // "proxy" is a second loopback server that must see nothing.
  TestHttpServer target;
  TestHttpServer proxy;
  const char* saved = std::getenv("http_proxy");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved_value = saved != nullptr ? saved : "";
  ASSERT_EQ(::setenv("http_proxy", proxy.Url("").c_str(), 1), 0);
  // Created after the variable is set, so a client that looked at the environment would find the
  // proxy.
  CHttpClient client;
  ASSERT_TRUE(client.Open());
  const int32_t status =
      client.SendGet(target.Url("/direct"), "", nullptr, nullptr, 5000);
  // The old value is put back before the results are checked, so later tests in this process see
  // the environment as it was.
  if (saved != nullptr) {
    ::setenv("http_proxy", saved_value.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(target.RequestCount(), 1u);
  EXPECT_EQ(proxy.ConnectionCount(), 0);
}

TEST(HttpClientConcurrencyTest, TwoClientsRunRequestsAtTheSameTime) {
  TestHttpServer server;
  // The first answer waits until the second request has arrived: this only
  // completes if both requests are in flight together.
  server.Enqueue(ScriptedResponse::Ok("first").HoldUntilRequests(2));
  server.Enqueue(ScriptedResponse::Ok("second"));
  // Each call opens a client of its own on its own thread. Status and body are joined in one
  // string, copied before the client is destroyed, so one comparison covers both.
  auto run = [&](std::string path) {
    CHttpClient client;
    if (!client.Open()) return std::string("open failed");
    const int32_t status =
        client.SendGet(server.Url(path), "", nullptr, nullptr, 10000);
    return std::to_string(status) + ":" + BodyOf(client);
  };
  auto first = std::async(std::launch::async, run, "/1");
  // Scripted answers are used in order, so the second request may start only when the first has
  // arrived and taken the answer that is held back.
  ASSERT_TRUE(server.WaitForRequests(1));
  auto second = std::async(std::launch::async, run, "/2");
  EXPECT_EQ(first.get(), "200:first");
  EXPECT_EQ(second.get(), "200:second");
  EXPECT_EQ(server.ConnectionCount(), 2);
}

}  // namespace
}  // namespace bek
