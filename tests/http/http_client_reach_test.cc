// What the client tells about the server after each request (the back-end
// health record's input), and the ways an exchange is cut short: a published
// exchange stop, and the whole-exchange deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "http/backend_health.h"
#include "http/http_client.h"
#include "support/test_http_server.h"
#include "threads/stop_token.h"

namespace bek {
namespace {

using std::chrono::milliseconds;
using testing::RefusingPort;
using testing::ScriptedResponse;
using testing::SilentPort;
using testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

const char* ReachName(BackendReach reach) {
  switch (reach) {
    case BackendReach::kReached:
      return "reached";
    case BackendReach::kUnreachable:
      return "unreachable";
    case BackendReach::kNoVerdict:
      break;
  }
  return "no verdict";
}

TEST(HttpClientReachTest, EachOutcomeTellsWhetherTheServerWasReached) {
  TestHttpServer server;
  RefusingPort refusing;
  SilentPort silent;
  struct Case {
    const char* name;
    std::function<std::string()> url;  // scripts the server as needed
    int32_t timeout_ms;
    int32_t status;
    BackendReach reach;
  } cases[] = {
      {"200",
       [&] {
         server.Enqueue(ScriptedResponse::Ok("x"));
         return server.Url("/a");
       },
       5000, 200, BackendReach::kReached},
      {"500",
       [&] {
         server.Enqueue(ScriptedResponse::Status(500, "oops"));
         return server.Url("/a");
       },
       5000, 500, BackendReach::kReached},
      {"answer within the time-out, after 2 s",
       [&] {
         server.Enqueue(ScriptedResponse::Ok("late").Delay(milliseconds(2000)));
         return server.Url("/a");
       },
       5000, 200, BackendReach::kReached},
      {"no answer in time: slow, not gone",
       [&] {
         server.Enqueue(ScriptedResponse::NoAnswer());
         return server.Url("/a");
       },
       300, 0, BackendReach::kReached},
      {"body broken off",
       [&] {
         server.Enqueue(ScriptedResponse::Ok("part").AnnounceLength(1000));
         return server.Url("/a");
       },
       5000, 0, BackendReach::kReached},
      {"reset before any byte",
       [&] {
         server.Enqueue(ScriptedResponse::Reset());
         return server.Url("/a");
       },
       5000, 0, BackendReach::kUnreachable},
      {"refused", [&] { return "http://" + refusing.HostPort() + "/a"; }, 5000,
       0, BackendReach::kUnreachable},
      {"connect time-out", [&] { return "http://" + silent.HostPort() + "/a"; },
       300, 0, BackendReach::kUnreachable},
      {"name not resolved", [] { return std::string("http://no-host.invalid/a"); },
       5000, 0, BackendReach::kUnreachable},
      {"URL refused: nothing attempted", [] { return std::string("ftp://x/a"); },
       5000, 0, BackendReach::kNoVerdict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client each time: no kept-alive connection carries over.
    CHttpClient client;
    ASSERT_TRUE(client.Open());
    EXPECT_EQ(client.SendGet(c.url(), "", nullptr, nullptr, c.timeout_ms),
              c.status)
        << client.GetFailureReason();
    EXPECT_STREQ(ReachName(client.GetLastReach()), ReachName(c.reach))
        << client.GetFailureReason();
  }
}

TEST(HttpClientReachTest, AnEngineStopTellsNothing) {
  TestHttpServer server;
  server.SetDefault(ScriptedResponse::NoAnswer());
  CHttpClient client;
  ASSERT_TRUE(client.Open());
  std::stop_source stop;
  std::thread stopper([&] {
    server.WaitForRequests(1);
    stop.request_stop();
  });
  {
    const ScopedStopToken published(stop.get_token());
    EXPECT_EQ(client.SendGet(server.Url("/a"), "", nullptr, nullptr, 20000), 0);
  }
  stopper.join();
  EXPECT_EQ(client.GetLastReach(), BackendReach::kNoVerdict);
}

// A stop published for the exchange (a withdrawn request) ends a transfer
// that waits for a silent server at once, not at the next look at the clock.
TEST(HttpClientReachTest, AnExchangeStopEndsTheTransferAtOnce) {
  TestHttpServer server;
  server.SetDefault(ScriptedResponse::NoAnswer());
  CHttpClient client;
  ASSERT_TRUE(client.Open());
  std::stop_source withdrawn;
  std::optional<Clock::time_point> signalled;
  std::thread canceller([&] {
    server.WaitForRequests(1);
    // Not a wait for an event: the stop is meant to come while the client
    // sits in its wait for data, which nothing announces; the request's
    // arrival plus 50 ms puts it there.
    std::this_thread::sleep_for(milliseconds(50));
    signalled = Clock::now();
    withdrawn.request_stop();
  });
  int32_t status = -1;
  {
    const ScopedExchangeStop published(withdrawn.get_token(), "withdrawn");
    status = client.SendGet(server.Url("/a"), "", nullptr, nullptr, 20000);
  }
  const Clock::time_point ended = Clock::now();
  canceller.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(client.GetFailureReason(), "withdrawn");
  EXPECT_EQ(client.GetLastReach(), BackendReach::kNoVerdict);
  ASSERT_TRUE(signalled.has_value());
  EXPECT_LT(ended - *signalled, milliseconds(200));
  // Once it is no longer published, the stop no longer applies.
  server.Enqueue(ScriptedResponse::Ok("next"));
  EXPECT_EQ(client.SendGet(server.Url("/b"), "", nullptr, nullptr, 5000), 200);
}

TEST(HttpClientReachTest, AStopSignalledBeforehandSendsNothing) {
  TestHttpServer server;
  CHttpClient client;
  ASSERT_TRUE(client.Open());
  std::stop_source withdrawn;
  withdrawn.request_stop();
  const ScopedExchangeStop published(withdrawn.get_token(), "withdrawn");
  EXPECT_EQ(client.SendGet(server.Url("/a"), "", nullptr, nullptr, 5000), 0);
  EXPECT_EQ(client.GetFailureReason(), "withdrawn");
  EXPECT_EQ(server.RequestCount(), 0u);
}

// One byte every 300 ms keeps the idle time-out from ever firing; only the
// deadline bounds the exchange.
TEST(HttpClientReachTest, TheDeadlineBoundsATricklingAnswer) {
  TestHttpServer server;
  auto settings = std::make_shared<EngineSettings>();
  settings->request_deadline_ms = 1000;
  CHttpClient client(settings);
  ASSERT_TRUE(client.Open());
  server.Enqueue(
      ScriptedResponse::Ok(std::string(24, 'x')).Drip(1, milliseconds(300)));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.SendGet(server.Url("/a"), "", nullptr, nullptr, 5000), 0);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(2500));
  EXPECT_EQ(client.GetFailureReason(),
            "timed out: exchange not done within 1000 ms");
  EXPECT_EQ(client.GetLastReach(), BackendReach::kReached);
  EXPECT_EQ(client.GetBodyLength(), 0);

  // Without a deadline the same answer, shorter, arrives whole.
  CHttpClient unbounded;
  ASSERT_TRUE(unbounded.Open());
  server.Enqueue(
      ScriptedResponse::Ok(std::string(6, 'y')).Drip(1, milliseconds(300)));
  EXPECT_EQ(unbounded.SendGet(server.Url("/b"), "", nullptr, nullptr, 5000),
            200);
  EXPECT_EQ(unbounded.GetBodyLength(), 6);
}

// libcurl retries a request whose kept-alive connection turns out dead once,
// on a fresh connection; nothing in the client may defeat that.
TEST(HttpClientReachTest, AServerRestartedOnItsPortCostsNoRequest) {
  auto server = std::make_unique<TestHttpServer>();
  const uint16_t port = server->port();
  CHttpClient client;
  ASSERT_TRUE(client.Open());
  server->Enqueue(ScriptedResponse::Ok("one"));
  ASSERT_EQ(client.SendGet(server->Url("/a"), "", nullptr, nullptr, 5000), 200);
  const std::string url = server->Url("/b");
  server.reset();  // closes the kept-alive connection
  server = std::make_unique<TestHttpServer>(port);
  ASSERT_TRUE(server->listening());
  ASSERT_EQ(server->Url("/b"), url) << "the port was taken meanwhile";
  server->Enqueue(ScriptedResponse::Ok("two"));
  client.ResetResponse();
  EXPECT_EQ(client.SendGet(url, "", nullptr, nullptr, 5000), 200)
      << client.GetFailureReason();
  EXPECT_EQ(client.GetLastReach(), BackendReach::kReached);
}

}  // namespace
}  // namespace bek
