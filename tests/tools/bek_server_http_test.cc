// The HTTP layer of the reference back-end, through raw sockets: limits,
// framing, persistence, hostile and slow clients.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bek-server/bek_server.h"
#include "tools/bek_server_test_util.h"

namespace bek::server {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::StatusBytes;

// A login that the server's default data accepts, so a test can tell a served request from a
// refused one by its answer.
constexpr const char* kCheckAcc =
    "/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&kpid=K";

// Builds a request with one Host line and no body. Each line in extra must bring its own CRLF,
// because the CRLF added last is meant to be the empty line that ends the head. The version is
// copied unchecked, so that malformed ones can be sent.
std::string Get(std::string_view target, std::string_view extra = "",
                std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(target) + " " + std::string(version) +
         "\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

// Owns one server per test. StartServer has to run before Exchange and ExpectStillServing, which
// connect to port_; it is -1 until then.
class BekServerHttpTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options = {}) {
    // Replaces any delay set by the caller, so that queries are answered at once.
    options.async_delay = milliseconds(0);
    server_ = std::make_unique<BekServer>(std::move(options));
    std::string error;
    // Port 0 lets the system pick a free port, which Start returns, so tests running side by side
    // do not collide.
    port_ = server_->Start("127.0.0.1", 0, &error);
    ASSERT_GT(port_, 0) << error;
  }

  // Sends `request` on a fresh connection and returns the one answer.
  std::optional<RawClient::Reply> Exchange(const std::string& request) {
    RawClient client(port_);
    if (!client.Send(request)) return std::nullopt;
    return client.Read();
  }

  // Uses a new connection, so it tests the server and not the state of an earlier client. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  void ExpectStillServing() {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(Get(kCheckAcc)));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, StatusBytes("0000", "account ok"));
  }

  std::unique_ptr<BekServer> server_;
  int port_ = -1;
};

// Up to 8192 bytes the target passes the length check and gets 404, as /x is no page. At 8193 the
// answer becomes 414 and the connection is closed.
TEST_F(BekServerHttpTest, TargetLimitIsExactly8192Bytes) {
  StartServer();
  struct Case {
    std::size_t target_size;
    int status;
  } cases[] = {{8191, 404}, {8192, 404}, {8193, 414}, {20000, 414}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target_size);
    // The prefix "/x?" takes 3 bytes, so for 8193 the filler is 8190 letters and the target comes
    // out at exactly 8193.
    const std::string target = "/x?" + std::string(c.target_size - 3, 'a');
    RawClient client(port_);
    ASSERT_TRUE(client.Send(Get(target)));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 414) {
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
  ExpectStillServing();
}

// The refusal comes as soon as the limit is passed, and the server then
// stops taking the client's bytes: a client that goes on sending is cut
// off long before it is through.
TEST_F(BekServerHttpTest, OversizedHeadsAreRefusedAndNotReadOn) {
  StartServer();
  std::string many_lines = "GET / HTTP/1.1\r\nHost: h\r\n";
  // These 200 lines pass the limit of 100 header lines with about 2 KB, far below the 64 KiB
  // allowed for a head, so it is the line count that is tested.
  for (int i = 0; i < 200; ++i)
    many_lines += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string start;
    char filler;
    int status;
  } cases[] = {
      {"long request line", "GET /" + std::string(9000, 'a'), 'a', 414},
      {"long header line", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'h'),
       'h', 431},
      {"many header lines", many_lines, 'h', 431},
  };
  // The flood would send 64 MiB if it were never cut off. Socket buffers can take in some bytes
  // after the refusal, so the check below asks only for less than half, 32 MiB.
  constexpr std::size_t kFloodLimit = 64 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    std::atomic<std::size_t> sent{0};
    // Sending needs its own thread: once the server stops reading and the buffers fill, send
    // blocks, and the reply must be read meanwhile. The loop ends when Send fails on the cut
    // connection.
    std::thread flood([&] {
      if (!client.Send(c.start)) return;
      sent += c.start.size();
      const std::string chunk(64 * 1024, c.filler);
      while (sent.load() < kFloodLimit && client.Send(chunk)) {
        sent += chunk.size();
      }
    });
    const auto reply = client.Read();
    // The join comes before the first ASSERT that follows, because leaving the scope with a
    // joinable thread would call std::terminate.
    flood.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_LT(sent.load(), kFloodLimit / 2);
  }
  // Read before ExpectStillServing, which sends a good request of its own. Refused heads must not
  // be counted.
  EXPECT_EQ(server_->HandledCount(), 0u);
  ExpectStillServing();
}

TEST_F(BekServerHttpTest, HeadsJustWithinTheLimitsAreServed) {
  StartServer();
  std::string hundred_lines;
  for (int i = 0; i < 99; ++i)
    hundred_lines += "X-" + std::to_string(i) + ": v\r\n";
  const std::string base = Get(kCheckAcc);  // ends in the empty line
  // Dropping the last CRLF leaves the head open, so each case can add lines and end it itself.
  const std::string start = base.substr(0, base.size() - 2);
  // In the 64 KiB case the filler leaves room for start, 3 bytes of "X: " and the 4 bytes of CRLF
  // CRLF, so the head is exactly 65536 bytes with its empty line counted. Subtracting 3 instead of
  // 4 makes it one byte longer, which must give 431.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      // Host and 99 more: 100 header lines.
      {"100 lines", start + hundred_lines + "\r\n", 200},
      {"101 lines", start + hundred_lines + "X-Last: v\r\n\r\n", 431},
      {"head of 64 KiB",
       start + "X: " + std::string(64 * 1024 - start.size() - 3 - 4, 'v') +
           "\r\n\r\n",
       200},
      {"head of 64 KiB + 1",
       start + "X: " + std::string(64 * 1024 - start.size() - 3 - 3, 'v') +
           "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = Exchange(c.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
  }
}

TEST_F(BekServerHttpTest, MalformedRequestsAreRefused) {
  StartServer();
  // Three lenient cases sit among the faults and must give 200: HTTP/1.0 without Host, lines
  // ending in LF alone, and empty lines before the request. Where two rules meet, the table fixes
  // the winner: chunked alone is 501, but together with a length it is 400. The 65537-byte body is
  // never sent, so 413 has to come from the length field alone.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"HTTP/1.1 without Host",
       std::string("GET ") + kCheckAcc + " HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", Get(kCheckAcc, "host: other\r\n"), 400},
      {"HTTP/1.0 with two Host lines",
       Get(kCheckAcc, "Host: other\r\n", "HTTP/1.0"), 400},
      {"HTTP/1.0 without Host",
       std::string("GET ") + kCheckAcc + " HTTP/1.0\r\n\r\n", 200},
      {"lines ending in LF alone",
       std::string("GET ") + kCheckAcc + " HTTP/1.1\nHost: h\n\n", 200},
      {"empty lines before the request line", "\r\n\r\n" + Get(kCheckAcc), 200},
      {"HTTP/2.0", Get(kCheckAcc, "", "HTTP/2.0"), 505},
      {"bad version", Get(kCheckAcc, "", "HTTQ/1.1"), 400},
      {"no version", std::string("GET ") + kCheckAcc + "\r\n\r\n", 400},
      {"extra word", Get(kCheckAcc, "", "HTTP/1.1 x"), 400},
      {"two blanks", std::string("GET  ") + kCheckAcc + " HTTP/1.1\r\n\r\n",
       400},
      {"target not a path", Get("bek/checkacc.aspx"), 400},
      {"header without colon", Get(kCheckAcc, "NoColon\r\n"), 400},
      {"blank before colon", Get(kCheckAcc, "X-A : v\r\n"), 400},
      {"folded header", Get(kCheckAcc, "X-A: v\r\n w\r\n"), 400},
      {"control byte in value", Get(kCheckAcc, "X-A: a\x01z\r\n"), 400},
      {"chunked body", Get(kCheckAcc, "Transfer-Encoding: chunked\r\n"), 501},
      {"length and chunked",
       Get(kCheckAcc, "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n"),
       400},
      {"two lengths",
       Get(kCheckAcc, "Content-Length: 1\r\nContent-Length: 2\r\n"), 400},
      {"bad length", Get(kCheckAcc, "Content-Length: -1\r\n"), 400},
      {"body too large", Get(kCheckAcc, "Content-Length: 65537\r\n"), 413},
      {"long method", std::string(40, 'G') + " / HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = Exchange(c.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
  }
  ExpectStillServing();
}

TEST_F(BekServerHttpTest, AbsoluteFormIsServedAsItsPath) {
  StartServer();
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  // The scheme is matched without regard to case, and the host need not be this server. With no
  // path after the authority there is no page, hence 404; another scheme or an empty authority is
  // malformed, hence 400.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"http://" + authority + kCheckAcc, 200},
      {"HTTP://" + authority + kCheckAcc, 200},
      {"https://elsewhere" + std::string(kCheckAcc), 200},
      {"http://" + authority, 404},
      {"http://" + authority + "?sid=S", 404},
      {"ftp://" + authority + kCheckAcc, 400},
      {"http:///bek/checkacc.aspx", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = Exchange(Get(c.target));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, StatusBytes("0000", "account ok"));
    }
  }
}

TEST_F(BekServerHttpTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServer();
  RawClient client(port_);
  // A body to skip, a HEAD answer without a body, a refused method, and a
  // last request that ends the connection: all sent at once.
  ASSERT_TRUE(client.Send(
      Get("/bek/salesauth.aspx?bid=B&sid=S") +
      "HEAD /bek/query2.aspx?SID=S&BID=B&AID=A1&FID=NAME HTTP/1.1\r\n"
      "Host: h\r\n\r\n" +
      Get(kCheckAcc, "Content-Length: 5\r\n") + "hello" +
      "POST /bek/checkacc.aspx HTTP/1.1\r\nHost: h\r\n"
      "Content-Length: 3\r\n\r\nabc" +
      Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=wrong&kpid=K",
          "Connection: close\r\n")));
  const auto first = client.Read();
  // A HEAD answer announces a length but sends no body. The reader has to be told, or it would
  // take the third answer for that body.
  const auto second = client.Read(/*head_only=*/true);
  const auto third = client.Read();
  const auto fourth = client.Read();
  const auto fifth = client.Read();
  ASSERT_TRUE(first && second && third && fourth && fifth);
  EXPECT_EQ(first->body, StatusBytes("0000", "sales authorised"));
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(third->body, StatusBytes("0000", "account ok"));
  // The refused method does not end the connection: the fifth request still gets its answer.
  EXPECT_EQ(fourth->status, 405);
  EXPECT_EQ(fourth->Header("Allow"), "GET, HEAD");
  EXPECT_EQ(fifth->body, StatusBytes("0001", "wrong password"));
  EXPECT_EQ(fifth->Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(BekServerHttpTest, ManyPipelinedRequestsFromAClientThatReadsLate) {
  StartServer();
  RawClient client(port_);
  constexpr int kRequests = 2000;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) {
    batch += Get("/bek/query2.aspx?SID=S&BID=B&AID=A1&FID=ADDR,NAME,BAL");
  }
  // The batch is sent from a second thread because the server may stop reading while its answers
  // are not taken. A single thread that sent everything first could then wait for the server while
  // the server waits for it.
  std::thread sender([&] { client.Send(batch); });
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto reply = client.Read();
    // A break and not an ASSERT, so that the join below is reached before the test returns.
    if (!reply || reply->status != 200) break;
    ++answered;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

TEST_F(BekServerHttpTest, RangeIsIgnored) {
  StartServer();
  // One range, two ranges and a range from byte 900 on are treated alike: status 200 with the
  // whole body, not 206 or 416.
  for (const char* range : {"bytes=0-3", "bytes=0-1,4-5", "bytes=900-"}) {
    SCOPED_TRACE(range);
    const auto reply =
        Exchange(Get(kCheckAcc, std::string("Range: ") + range + "\r\n"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, StatusBytes("0000", "account ok"));
    EXPECT_FALSE(reply->Header("Accept-Ranges").has_value());
    EXPECT_FALSE(reply->Header("Content-Range").has_value());
  }
}

TEST_F(BekServerHttpTest, HeadCarriesTheHeadersOfGetWithoutTheBody) {
  StartServer();
  RawClient client(port_);
  const std::string target = "/bek/query2.aspx?SID=S&BID=B&AID=A1&FID=NAME";
  ASSERT_TRUE(client.Send("HEAD " + target + " HTTP/1.1\r\nHost: h\r\n\r\n" +
                          Get(target)));
  const auto head = client.Read(/*head_only=*/true);
  const auto get = client.Read();
  ASSERT_TRUE(head && get);
  // The two answers may fall in different seconds, so the Date line is cut before comparing. The
  // search for its end starts at at + 2 to step over the CRLF that opens the match; from at itself
  // it would find that one again and erase nothing.
  auto without_date = [](std::string text) {
    const std::size_t at = text.find("\r\nDate: ");
    if (at != std::string::npos) {
      text.erase(at, text.find("\r\n", at + 2) - at);
    }
    return text;
  };
  EXPECT_EQ(without_date(head->head), without_date(get->head));
  EXPECT_FALSE(head->Header("Accept-Ranges").has_value());
  EXPECT_EQ(get->Header("Content-Length"), std::to_string(get->body.size()));
}

TEST_F(BekServerHttpTest, PersistenceFollowsTheVersionAndConnectionTokens) {
  StartServer();
  // HTTP/1.0 closes unless keep-alive is asked for, and HTTP/1.1 persists unless close is. Tokens
  // are compared whole and without regard to case, across commas and repeated lines, and close
  // beats keep-alive. For a persistent HTTP/1.1 connection the answer carries no Connection field,
  // which nullptr stands for.
  struct Case {
    const char* version;
    const char* connection;  // header line, or empty
    bool kept;
    const char* answer_connection;  // expected Connection field, or nullptr
  } cases[] = {
      {"HTTP/1.0", "", false, "close"},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true, "keep-alive"},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", true, "keep-alive"},
      {"HTTP/1.0", "Connection: foo, KEEP-ALIVE\r\n", true, "keep-alive"},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", false, "close"},
      {"HTTP/1.0", "Connection: keep-alivex\r\n", false, "close"},
      {"HTTP/1.1", "", true, nullptr},
      {"HTTP/1.1", "Connection: keep-alive\r\n", true, nullptr},
      {"HTTP/1.1", "Connection: Close\r\n", false, "close"},
      {"HTTP/1.1", "Connection: x\r\nConnection: close\r\n", false, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.connection);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(Get(kCheckAcc, c.connection, c.version)));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Connection"),
              c.answer_connection == nullptr
                  ? std::nullopt
                  : std::optional<std::string>(c.answer_connection));
    // The answer's header is only a promise; a second request on the same connection proves it.
    if (c.kept) {
      ASSERT_TRUE(client.Send(Get(kCheckAcc, c.connection, c.version)));
      const auto again = client.Read();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, StatusBytes("0000", "account ok"));
    } else {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
}

TEST_F(BekServerHttpTest, SlowHeadsAreDroppedAtTheDeadline) {
  ServerOptions options;
  options.header_timeout = milliseconds(300);
  StartServer(std::move(options));
  // Many connections, each with a head that never ends; a normal request
  // is still answered meanwhile.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nX-Slow: "));
  }
  // The last head went out just before this point, so its deadline lies slightly less than 300 ms
  // ahead. The lower bound at the end is therefore 250 ms.
  const auto start = std::chrono::steady_clock::now();
  ExpectStillServing();
  // A byte every 20 ms on each does not move the deadline: all are closed
  // while the bytes keep coming (a time-out that restarted with each byte
  // would never fire).
  std::vector<pollfd> fds;
  for (auto& client : slow) fds.push_back({client->fd(), POLLIN, 0});
  std::size_t closed = 0;
  const auto give_up = start + std::chrono::seconds(10);
  // The 10 s limit ends the loop if the server never drops the connections; the count check then
  // fails instead of the test hanging.
  while (closed < fds.size() && std::chrono::steady_clock::now() < give_up) {
    for (pollfd& fd : fds) {
      // MSG_NOSIGNAL turns a send on a closed connection into an error return; SIGPIPE would end
      // the whole test program.
      if (fd.fd >= 0) ::send(fd.fd, "a", 1, MSG_NOSIGNAL);
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (pollfd& fd : fds) {
      // An event must mean the end of the connection: recv gives 0 for a close and -1 for a reset.
      // Setting fd to -1 makes poll and both loops skip the entry, while the RawClient still owns
      // the descriptor.
      if (fd.fd >= 0 && fd.revents != 0) {
        char byte;
        EXPECT_LE(::recv(fd.fd, &byte, 1, 0), 0) << "an answer to a slow head";
        fd.fd = -1;
        ++closed;
      }
    }
  }
  EXPECT_EQ(closed, fds.size());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  ExpectStillServing();
}

TEST_F(BekServerHttpTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  ServerOptions options;
  options.idle_timeout = milliseconds(200);
  StartServer(std::move(options));
  // The time-out has to cover both kinds of idle connection: one that never sent anything and one
  // waiting after a finished exchange.
  RawClient fresh(port_);
  RawClient used(port_);
  ASSERT_TRUE(used.Send(Get(kCheckAcc)));
  ASSERT_TRUE(used.Read().has_value());
  EXPECT_TRUE(fresh.ClosedByPeer());
  EXPECT_TRUE(used.ClosedByPeer());
}

TEST_F(BekServerHttpTest, StopClosesOpenConnectionsPromptly) {
  StartServer();
  RawClient idle(port_);
  RawClient partial(port_);
  ASSERT_TRUE(idle.Send(Get(kCheckAcc)));
  ASSERT_TRUE(idle.Read().has_value());
  // Without the empty line the head is unfinished, so Stop meets a connection still waiting for
  // input.
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Well inside the idle and header time-outs (5 s, 10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(partial.ClosedByPeer());
}

TEST_F(BekServerHttpTest, BindFailureNamesTheAddressAndTheReason) {
  StartServer();
  // The fixture's server still holds port_, so this bind must fail.
  BekServer second;
  std::string error;
  EXPECT_EQ(second.Start("127.0.0.1", port_, &error), -1);
  EXPECT_EQ(error, "cannot bind 127.0.0.1:" + std::to_string(port_) + ": " +
                       std::strerror(EADDRINUSE));
}

}  // namespace
}  // namespace bek::server
