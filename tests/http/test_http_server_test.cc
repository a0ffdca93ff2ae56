// The loopback test server itself, driven over raw sockets so that what it
// sends is seen byte for byte.
#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace bek::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A blocking loopback client socket with a receive time-out.
class RawClient {
 public:
  // The host is given in host byte order, so INADDR_LOOPBACK + 1 means 127.0.0.2. A failed connect
  // is only recorded, because one test expects it.
  explicit RawClient(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The time-out applies to each recv, so it starts afresh whenever bytes arrive.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address),
                           sizeof(address)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. A partial send counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` bytes have arrived, the server closes, or 10 s pass.
  std::string Read(size_t count) {
    std::string got;
    char chunk[65536];
    // A chunk may carry the result past `count`; surplus bytes are kept, so an exact comparison by
    // the caller also notices them.
    while (got.size() < count) {
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      // Close, error and time-out all end the loop with whatever has arrived, so a missing answer
      // fails a comparison instead of hanging.
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }
  // No string can reach SIZE_MAX bytes, so only a close, an error or the time-out ends this read.
  std::string ReadToClose() { return Read(SIZE_MAX); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// 28 bytes on the wire; sizeof also counts the literal's zero, hence the - 1 where bytes are
// summed below.
const char kGet[] = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

// The request holds what a parser might tidy up: percent escapes, a bare space in the target,
// padded values and one header name in two spellings. With that space, the method ends at the
// first space of the line and the version starts after the last.
TEST(TestHttpServerTest, RecordsTheRequestExactly) {
  TestHttpServer server;
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  const std::string request =
      "PUT /a%2Fb?q=%26&r=a b HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "X-B:  two words \r\n"
      "x-b: again\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello";
  ASSERT_TRUE(client.Send(request));
  // Requests() is indexed next, so the request must have been recorded first.
  ASSERT_TRUE(server.WaitForRequests(1));
  const RecordedRequest recorded = server.Requests()[0];
  EXPECT_EQ(recorded.raw, request);
  EXPECT_EQ(recorded.request_line, "PUT /a%2Fb?q=%26&r=a b HTTP/1.1");
  EXPECT_EQ(recorded.method, "PUT");
  EXPECT_EQ(recorded.target, "/a%2Fb?q=%26&r=a b");
  EXPECT_EQ(recorded.version, "HTTP/1.1");
  // Values lose their surrounding blanks, but names keep their spelling, and repeated headers stay
  // separate and in order.
  const Headers expected = {{"Host", "127.0.0.1"},
                            {"X-B", "two words"},
                            {"x-b", "again"},
                            {"Content-Length", "5"}};
  EXPECT_EQ(recorded.headers, expected);
  // Lookups ignore case: "X-B" counts both spellings, and Header returns the first match.
  EXPECT_EQ(recorded.HeaderCount("X-B"), 2);
  EXPECT_EQ(recorded.Header("x-B"), "two words");
  EXPECT_EQ(recorded.body, "hello");
  EXPECT_EQ(recorded.connection, 1);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(client.Read(answer.size()), answer);
}

// A queued response goes before the default although the default was set first, and a handler set
// later takes over from the default. The three exchanges share one connection, so each answer must
// be fully read before the next request.
TEST(TestHttpServerTest, QueueThenHandlerThenDefault) {
  TestHttpServer server;
  server.SetDefault(ScriptedResponse::Status(503, "default"));
  server.Enqueue(ScriptedResponse::Ok("queued").Header("X-Q", "1"));
  RawClient client(server.port());
  // A failed ASSERT inside the lambda leaves only the lambda, not the test.
  auto exchange = [&](const std::string& expected) {
    ASSERT_TRUE(client.Send(kGet));
    EXPECT_EQ(client.Read(expected.size()), expected);
  };
  exchange("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nX-Q: 1\r\n\r\nqueued");
  exchange(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 7\r\n\r\n"
      "default");
  server.SetHandler([](const RecordedRequest& request) {
    return ScriptedResponse::Status(201, request.target);
  });
  exchange("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n/x");
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// Each row is a response after which the server closes the connection. The truncated one announces
// 10 bytes but sends 3; the unframed one has no length, so the close is what marks its end.
TEST(TestHttpServerTest, DroppedMidBodyAndCloseFraming) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string expected;  // everything until the server closes
  } cases[] = {
      {"truncated", ScriptedResponse::Ok("abc").AnnounceLength(10),
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc"},
      {"unframed", ScriptedResponse::Ok("abc").OmitContentLength(),
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"},
      {"close", ScriptedResponse::Status(404, "n").Close(),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\nConnection: close\r\n"
       "\r\nn"},
      {"raw", ScriptedResponse::Raw("anything at all"), "anything at all"},
  };
  TestHttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(c.response);
    // A new client for each row, since the previous connection is finished.
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(kGet));
    EXPECT_EQ(client.ReadToClose(), c.expected);
  }
}

TEST(TestHttpServerTest, DelayAndDripTakeTheirTime) {
  TestHttpServer server;
  server.Enqueue(ScriptedResponse::Ok("0123456789")
                     .Delay(milliseconds(100))
                     .Drip(2, milliseconds(30)));
  RawClient client(server.port());
  // Taken before the request leaves, so the measured time includes the whole delay. Only a lower
  // bound is checked, which a slow machine can't break.
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send(kGet));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  EXPECT_EQ(client.Read(head.size() + 10), head + "0123456789");
  // 100 ms before the head, then four pauses between five pieces.
  EXPECT_GE(Clock::now() - start, milliseconds(100 + 4 * 30));
}

// Two independent ways of holding an answer: the gate waits for Open, the other for the server's
// third request. Neither may block the answers to other connections.
TEST(TestHttpServerTest, GateAndRequestCountHoldAnswers) {
  TestHttpServer server;
  auto gate = std::make_shared<Gate>();
  server.Enqueue(ScriptedResponse::Ok("gated").HoldUntil(gate));
  server.Enqueue(ScriptedResponse::Ok("counted").HoldUntilRequests(3));
  server.Enqueue(ScriptedResponse::Ok("third"));
  RawClient first(server.port());
  RawClient second(server.port());
  RawClient third(server.port());
  ASSERT_TRUE(first.Send(kGet));
  // Responses leave the queue in order of request, so waiting after each send fixes which client
  // gets which one.
  ASSERT_TRUE(server.WaitForRequests(1));
  ASSERT_TRUE(second.Send(kGet));
  ASSERT_TRUE(server.WaitForRequests(2));
  const std::string counted =
      "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ncounted";
  const std::string third_answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthird";
  const std::string gated = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ngated";
  auto second_answer = std::async(std::launch::async,
                                  [&] { return second.Read(counted.size()); });
  // Only two requests have arrived, so the answer held for three must still be pending.
  EXPECT_EQ(second_answer.wait_for(milliseconds(100)),
            std::future_status::timeout);
  ASSERT_TRUE(third.Send(kGet));
  EXPECT_EQ(third.Read(third_answer.size()), third_answer);
  EXPECT_EQ(second_answer.get(), counted);
  auto first_answer =
      std::async(std::launch::async, [&] { return first.Read(gated.size()); });
  // The count has reached three by now, yet the gated answer stays held until the gate opens.
  EXPECT_EQ(first_answer.wait_for(milliseconds(100)),
            std::future_status::timeout);
  gate->Open();
  EXPECT_EQ(first_answer.get(), gated);
}

// Puts the server into five kinds of waiting at once: no answer, a long delay, a blocked send, a
// closed gate and an unfinished request. Destroying it must break all of them off.
TEST(TestHttpServerTest, StopsPromptlyWithClientsStuckOnIt) {
  auto server = std::make_unique<TestHttpServer>();
  server->Enqueue(ScriptedResponse::NoAnswer());
  server->Enqueue(ScriptedResponse::Ok("x").Delay(std::chrono::hours(1)));
  // A client that never reads: the server blocks sending this.
  server->Enqueue(ScriptedResponse::Status(404).EndlessBody());
  server->Enqueue(
      ScriptedResponse::Ok("x").HoldUntil(std::make_shared<Gate>()));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->Send(kGet));
    // Pairs client i with the i-th queued response before the next client connects.
    ASSERT_TRUE(server->WaitForRequests(static_cast<size_t>(i + 1)));
  }
  // And one that connected but never sent a whole request.
  RawClient partial(server->port());
  ASSERT_TRUE(partial.Send("GET / HT"));
  // The partial request never counts as a request, so bytes are awaited instead: 4 * 28 + 8 = 120.
  ASSERT_TRUE(server->WaitForReceivedBytes(4 * (sizeof(kGet) - 1) + 8));
  const auto start = Clock::now();
  // The destructor is what is timed; the unique_ptr lets it run before the test ends while the
  // clients stay open.
  server.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Every connection was closed.
  EXPECT_EQ(partial.ReadToClose(), "");
}

TEST(TestHttpServerTest, FixedPortHeldElsewhereMovesToAnotherLoopbackAddress) {
  TestHttpServer first;
  TestHttpServer second(first.port());
  ASSERT_TRUE(second.listening());
  EXPECT_EQ(second.port(), first.port());
  EXPECT_EQ(first.HostPort(), "127.0.0.1:" + std::to_string(first.port()));
  EXPECT_EQ(second.HostPort(), "127.0.0.2:" + std::to_string(first.port()));
  EXPECT_EQ(second.Url("/x"), "http://" + second.HostPort() + "/x");
  second.Enqueue(ScriptedResponse::Ok("second"));
  RawClient client(second.port(), INADDR_LOOPBACK + 1);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(kGet));
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
  EXPECT_EQ(client.Read(answer.size()), answer);
  // Both servers share the port number, so this shows the request went by address to the second
  // alone.
  EXPECT_EQ(first.ConnectionCount(), 0);
}

// Gives tests a port where connect fails, which the client reports through connected().
TEST(TestHttpServerTest, RefusingPortRefuses) {
  RefusingPort refusing;
  RawClient client(refusing.port());
  EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace bek::testing
