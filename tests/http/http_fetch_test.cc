#include "http/http_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>

#include "support/test_http_server.h"

namespace bek {
namespace {

using std::chrono::milliseconds;
using testing::RefusingPort;
using testing::ScriptedResponse;
using testing::SilentPort;
using testing::TestHttpServer;

// Meant for results that are ok; a failed one has a null body and a length of 0. The explicit
// length keeps zero bytes inside a body.
std::string Text(const HttpFetchResult& result) {
  return std::string(reinterpret_cast<const char*>(result.body.get()),
                     static_cast<size_t>(result.length));
}

class HttpFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(client_.Open()); }
  // Passes everything through to HttpFetch on the shared client. The time-out limits each wait for
  // data, not the whole fetch.
  HttpFetchResult FetchUrl(const std::string& url, int32_t timeout_ms = 5000,
                           const std::string& data = "") {
    return HttpFetch(&client_, url, data, timeout_ms);
  }

  TestHttpServer server_;
  CHttpClient client_;
};

// A null client is the one case where ok and no_status are both false: nothing was tried, so there
// is no failed request to report. A closed client, tested at the end, does set no_status.
TEST(HttpFetchNoClientTest, AbsentClientSendsNothing) {
  HttpFetchResult result = HttpFetch(nullptr, "http://127.0.0.1:1/", "", 5000);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.no_status);
  EXPECT_EQ(result.http_status, 0);
  EXPECT_EQ(result.body, nullptr);
  EXPECT_EQ(result.length, 0);
}

// The raw comparison shows one Content-Type and one Content-Length line, the latter sent even with
// no body, where it says 0. The second request must look the same, although the client already
// holds both headers from the first.
TEST_F(HttpFetchTest, SendsExactlyOneFormTypeAndLengthPerRequest) {
  ASSERT_TRUE(FetchUrl(server_.Url("/vd/checkacc.aspx?a=1")).ok);
  ASSERT_TRUE(FetchUrl(server_.Url("/vd/checkacc.aspx?a=2")).ok);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].raw,
              "GET /vd/checkacc.aspx?a=" + std::to_string(i + 1) +
                  " HTTP/1.1\r\n"
                  "Host: " +
                  server_.HostPort() +
                  "\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 0\r\n"
                  "\r\n");
  }
  // The second call replaced both values in place instead of adding lines.
  const auto& headers = client_.GetRequestHeaders();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].first, "Content-Type");
  EXPECT_EQ(headers[1].first, "Content-Length");
  // A fetch resets the client before it returns, so the body and status have to be read from the
  // result and not from the client.
  EXPECT_EQ(client_.GetBodyLength(), 0);
  EXPECT_EQ(client_.GetStatusCode(), 0);
}

// The method stays GET although a body is sent. The data is 6 + 2000 = 2006 bytes long, and that
// number must appear in a single Content-Length line, with none added by libcurl next to it.
TEST_F(HttpFetchTest, DataTravelsAsGetBodyWithItsLength) {
  // Past 1 KiB libcurl would normally ask "Expect: 100-continue".
  const std::string data = "a=1&b=" + std::string(2000, 'x');
  ASSERT_TRUE(FetchUrl(server_.Url("/p"), 5000, data).ok);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, data);
  EXPECT_EQ(requests[0].HeaderCount("Content-Type"), 1);
  EXPECT_EQ(requests[0].Header("Content-Type"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].HeaderCount("Content-Length"), 1);
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(requests[0].HeaderCount("Expect"), 0);
}

// The length header is set for every fetch and the client sends a changed
// value only; each request must carry its own body's length, also when the
// one before had the same length or none.
TEST_F(HttpFetchTest, EachRequestCarriesTheLengthOfItsOwnBody) {
  // The lengths run 0, 3, 3, 0, 4, 3, 0, 0, so the sequence covers a length that stays, grows,
  // shrinks, drops to none and stays at none.
  const char* const bodies[] = {"", "a=1", "a=1", "", "b=22", "c=1", "", ""};
  for (const char* data : bodies) {
    ASSERT_TRUE(FetchUrl(server_.Url("/p"), 5000, data).ok) << data;
  }
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), std::size(bodies));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].body, bodies[i]);
    EXPECT_EQ(requests[i].HeaderCount("Content-Length"), 1);
    EXPECT_EQ(requests[i].Header("Content-Length"),
              std::to_string(std::string(bodies[i]).size()));
    EXPECT_EQ(requests[i].HeaderCount("Content-Type"), 1);
  }
}

// Only a final status of 200 makes a result ok; even 204 does not. In the other cases the status
// is passed on and no_status stays false, because the server did answer. An interim 100 is skipped
// in favour of the status after it, and the chunks of 3 and 2 bytes are joined into "abcde".
TEST_F(HttpFetchTest, OutcomeOfEachStatus) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    bool ok;
    const char* body;  // expected body when ok
    int32_t http_status;
  } cases[] = {
      {"200 with body", ScriptedResponse::Ok("hello"), true, "hello", 200},
      {"200 empty", ScriptedResponse::Ok(""), true, "", 200},
      {"404", ScriptedResponse::Status(404, "not here"), false, nullptr, 404},
      {"500", ScriptedResponse::Status(500, "boom"), false, nullptr, 500},
      {"302 is not followed",
       ScriptedResponse::Status(302).Header("Location", server_.Url("/other")),
       false, nullptr, 302},
      {"204", ScriptedResponse::Status(204), false, nullptr, 204},
      {"interim 100 then 200",
       ScriptedResponse::Raw("HTTP/1.1 100 Continue\r\n\r\n"
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
       true, "ok", 200},
      {"chunked 200",
       ScriptedResponse::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                             "\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
       true, "abcde", 200},
      {"HTTP/1.0 200 ended by close",
       ScriptedResponse::Raw("HTTP/1.0 200 OK\r\n\r\nold style"), true,
       "old style", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.RequestCount();
    server_.Enqueue(c.response);
    HttpFetchResult result = FetchUrl(server_.Url("/x"));
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_FALSE(result.no_status);
    EXPECT_EQ(result.http_status, c.http_status);
    if (c.ok) {
      // An empty 200 still has a body pointer, so a null body means failure and never just a
      // length of zero.
      ASSERT_NE(result.body, nullptr);
      EXPECT_EQ(Text(result), c.body);
      // A zero byte follows the body but is not part of its length; for the empty answer it is the
      // only byte there.
      EXPECT_EQ(result.body[result.length], 0);
    } else {
      EXPECT_EQ(result.body, nullptr);
      EXPECT_EQ(result.length, 0);
    }
    // Exactly one request per fetch, which for the 302 proves that the Location was not followed.
    EXPECT_EQ(server_.RequestCount(), before + 1);
    EXPECT_EQ(client_.GetBodyLength(), 0);
    EXPECT_EQ(client_.GetStatusCode(), 0);
  }
}

TEST_F(HttpFetchTest, ErrorBodyIsNeverRead) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    // A body that never ends: reading it would never return.
    server_.Enqueue(ScriptedResponse::Status(status).EndlessBody());
    const auto start = std::chrono::steady_clock::now();
    // With a time-out of two minutes, a return within five seconds shows that the client stopped
    // at the status and did not wait for the body or the clock.
    HttpFetchResult result = FetchUrl(server_.Url("/x"), 120000);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(5));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, status);
    EXPECT_FALSE(result.no_status);
  }
  // The abandoned connections are not reused: the next request gets a
  // connection of its own and a clean answer.
  server_.Enqueue(ScriptedResponse::Ok("fine"));
  HttpFetchResult result = FetchUrl(server_.Url("/y"));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(Text(result), "fine");
  // One abandoned connection for each of the two errors, plus a new one for the last request.
  EXPECT_EQ(server_.ConnectionCount(), 3);
}

// However a request fails short of a complete answer, the result looks the same: no_status is set,
// and status, body and length are empty. This includes answers whose 200 line arrived but whose
// body broke off, so a partial download never passes for a result.
TEST_F(HttpFetchTest, NoStatusCases) {
  RefusingPort refusing;
  SilentPort silent;
  struct Case {
    const char* name;
    std::string url;
    ScriptedResponse response;  // enqueued when the URL goes to server_
    bool to_server;
  } cases[] = {
      {"refused port", "http://" + refusing.HostPort() + "/x", {}, false},
      {"connection never accepted",
       "http://" + silent.HostPort() + "/x",
       {},
       false},
      {"never answers", server_.Url("/x"), ScriptedResponse::NoAnswer(), true},
      {"answers too late", server_.Url("/x"),
       ScriptedResponse::Ok("late").Delay(milliseconds(2000)), true},
      {"dropped mid-body", server_.Url("/x"),
       ScriptedResponse::Ok("partial").AnnounceLength(1000), true},
      {"dropped mid-body after a drip", server_.Url("/x"),
       ScriptedResponse::Ok(std::string(9000, 'd'))
           .AnnounceLength(20000)
           .Drip(3000, milliseconds(5)),
       true},
      {"not HTTP", server_.Url("/x"),
       ScriptedResponse::Raw("garbage without a status\r\n\r\n"), true},
      {"ftp", "ftp://" + server_.HostPort() + "/x", {}, false},
      {"gopher", "gopher://" + server_.HostPort() + "/x", {}, false},
      {"file", "file:///etc/hostname", {}, false},
      {"no scheme", server_.HostPort() + "/x", {}, false},
      {"empty", "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are queued only for cases that reach the server. One queued for a refused URL would
    // stay there and be handed to a later case.
    if (c.to_server) server_.Enqueue(c.response);
    const auto start = std::chrono::steady_clock::now();
    HttpFetchResult result = FetchUrl(c.url, 300);
    // Five seconds is a loose bound over the 300 ms time-out; it shows that no case hangs, without
    // depending on a fast machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(5));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.no_status);
    EXPECT_EQ(result.http_status, 0);
    EXPECT_EQ(result.body, nullptr);
    EXPECT_EQ(result.length, 0);
  }
  // Only the cases meant for the server reached it.
  EXPECT_EQ(server_.RequestCount(), 5u);
}

TEST_F(HttpFetchTest, TimeOutBoundsEachWaitNotTheWholeRequest) {
  // Pieces 100 ms apart take 900 ms or more in all, past the 700 ms
  // time-out, but no single wait comes near it (a loaded machine may stretch
  // a gap several times over).
  const std::string body(10 * 100, 'b');
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string expected;
  } cases[] = {
      {"body in ten pieces",
       ScriptedResponse::Ok(body).Drip(100, milliseconds(100)), body},
      // The status line alone (17 bytes, the last pair 800 ms in) takes
      // longer than the time-out to arrive.
      {"head two bytes at a time",
       ScriptedResponse::Raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow")
           .Drip(2, milliseconds(100)),
       "slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.response);
    HttpFetchResult result = FetchUrl(server_.Url("/slow"), 700);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(Text(result), c.expected);
  }

  // The same time-out ends a request whose answer starts too late.
  server_.Enqueue(ScriptedResponse::Ok("x").Delay(milliseconds(2500)));
  const auto start = std::chrono::steady_clock::now();
  HttpFetchResult result = FetchUrl(server_.Url("/late"), 700);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.no_status);
  EXPECT_GE(elapsed, milliseconds(650));
  EXPECT_LT(elapsed, milliseconds(2300));
}

// The first fetch grows the client's array to exactly 10000 bytes, which is small enough to be
// kept. The result holds its own copy, so the next fetch can write into the same array without
// touching the first result.
TEST_F(HttpFetchTest, BodyArrayGrowsToTheLargestBodyAndIsReused) {
  const std::string big(10000, 'A');
  const std::string small(3000, 'b');
  server_.Enqueue(ScriptedResponse::Ok(big));
  server_.Enqueue(ScriptedResponse::Ok(small));
  EXPECT_EQ(client_.GetCapacity(), CHttpClient::kInitialCapacity);

  HttpFetchResult first = FetchUrl(server_.Url("/big"));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(Text(first), big);
  EXPECT_EQ(client_.GetCapacity(), 10000);

  const unsigned char* array = client_.GetBody();
  HttpFetchResult second = FetchUrl(server_.Url("/small"));
  ASSERT_TRUE(second.ok);
  // The shorter body lies over the older one, so the result must take its length from this answer;
  // otherwise the old "A" bytes would follow the 3000 new ones.
  EXPECT_EQ(Text(second), small);
  EXPECT_EQ(client_.GetCapacity(), 10000);
  // The same address shows that the array was reused and not freed and allocated again.
  EXPECT_EQ(client_.GetBody(), array);
}

TEST_F(HttpFetchTest, LargeBodyCostsItsSizeOnceAndIsNotKept) {
  std::string body(10 * 1024 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    // The value rises by about 16 per byte (131 / 8) and the pattern repeats every 2048 bytes, so
    // lost or shifted bytes show up unless the shift is a multiple of that.
    body[i] = static_cast<char>((i * 131) >> 3);
  }
  const auto size = static_cast<double>(body.size());
  struct Case {
    const char* name;
    bool announced;
    // Most body storage the client may hold at once, per body byte. With a
    // length the array is grown once; without one the bytes wait in blocks
    // that are joined into one array at the end.
    double peak_per_byte;
  } cases[] = {{"announced length", true, 1.01}, {"until close", false, 2.2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse response = ScriptedResponse::Ok(body);
    if (!c.announced) response.OmitContentLength();
    server_.Enqueue(response);
    HttpFetchResult result = FetchUrl(server_.Url("/huge"), 20000);
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(result.length, static_cast<int32_t>(body.size()));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 10 MiB strings on a
    // mismatch.
    EXPECT_TRUE(Text(result) == body);
    EXPECT_EQ(result.body[result.length], 0);
    // A factor of 1.01 leaves about 100 KB over the 10 MiB body, too little for a second copy. The
    // 2.2 allows for the blocks and the joined array existing at the same moment, which is about
    // twice the size.
    EXPECT_LE(static_cast<double>(client_.GetPeakBytes()),
              c.peak_per_byte * size)
        << client_.GetPeakBytes();
    // The peak can't be less than the body itself; without this check, a counter stuck at zero
    // would pass the upper bound.
    EXPECT_GE(client_.GetPeakBytes(), static_cast<int64_t>(body.size()));
    // The caller got the client's array; the client kept a small one.
    EXPECT_LE(client_.GetCapacity(), CHttpClient::kMaxKeptCapacity);
  }
}

TEST_F(HttpFetchTest, FailedLargeBodyLeavesNoLargeArrayBehind) {
  // The announced length is reserved at once, then the answer breaks off.
  server_.Enqueue(
      ScriptedResponse::Ok(std::string(300000, 'p')).AnnounceLength(4u << 20));
  HttpFetchResult result = FetchUrl(server_.Url("/cut"));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.no_status);
  EXPECT_EQ(result.body, nullptr);
  // Shows that the full 4 MiB was really reserved although only 300000 bytes came. Only then does
  // the capacity check that follows prove that a large array was given back.
  EXPECT_GE(client_.GetPeakBytes(), int64_t{4} << 20);
  EXPECT_LE(client_.GetCapacity(), CHttpClient::kMaxKeptCapacity);
}

// With no length announced, the close is the regular end of the body and the result is ok. The
// same close before an announced length is reached counts as a failure, as in NoStatusCases.
TEST_F(HttpFetchTest, BodyWithoutLengthEndsWithTheConnection) {
  server_.Enqueue(ScriptedResponse::Ok("until close").OmitContentLength());
  HttpFetchResult result = FetchUrl(server_.Url("/x"));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(Text(result), "until close");
}

// The client exists but cannot send, so this is reported like a failed request, with no_status
// set, and the server sees nothing.
TEST_F(HttpFetchTest, ClosedClientReportsNoStatus) {
  client_.Close();
  HttpFetchResult result = FetchUrl(server_.Url("/x"));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.no_status);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace bek
