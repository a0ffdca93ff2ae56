// A dead back-end through the facade: fail fast while it is down, probe one
// request at a time, recover as soon as it is back; withdrawn requests and
// replaced connections free their workers; BEKConnect refuses texts that
// cannot be a host.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/bek_obj_app.h"
#include "http/backend_health.h"
#include "request/bek_mgr.h"
#include "stats/statistics.h"
#include "support/engine_fixture.h"
#include "support/request_xml.h"
#include "support/test_http_server.h"
#include "support/wait.h"

namespace bek::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kUnreachableLine[] =
    "Request failed: back-end unreachable (retry in ";

std::string SalesAuth(const std::string& sid = "S") {
  return RequestXml(10, {sid, "B"});
}

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The engine connected to nothing at first; each test says where, and the
// settings give connecting 1500 ms.
class BackendDownTest : public EngineTest {
 protected:
  bool ConnectOnSetUp() const override { return false; }
  std::string SettingsToml() const override {
    return "[http]\nconnect_timeout_ms = 1500\n" + extra_toml_;
  }

  CBackendHealth& Health() {
    static CBackendHealth none({});
    CBEKMgr* mgr = theApp().RequestMgr();
    health_hold_ = mgr != nullptr ? mgr->Health() : nullptr;
    return health_hold_ ? *health_hold_ : none;
  }
  void SetUp() override {
    EngineTest::SetUp();
    // The log is the process's; tests of one run share it.
    failed_before_ = LogLines("Request failed:").size();
    refusals_before_ = LogLines(kUnreachableLine).size();
  }
  // Exchanges that reached for the server and failed, and those refused at
  // once, in this test, as the log counts them.
  size_t FailedAttempts() const {
    return LogLines("Request failed:").size() - failed_before_ - Refusals();
  }
  size_t Refusals() const {
    return LogLines(kUnreachableLine).size() - refusals_before_;
  }

  std::string extra_toml_;
  std::shared_ptr<CBackendHealth> health_hold_;
  size_t failed_before_ = 0;
  size_t refusals_before_ = 0;
};

// 20 queued requests and a GetData against a port that drops every packet:
// one connect time-out each for the requests already under way, then the
// rest are answered at once.
TEST_F(BackendDownTest, AQueueOnADroppedPacketPortDrainsInSeconds) {
  SilentPort silent;
  // The log is the process's: lines before this test are not its own.
  const size_t first_line = LogLines("").size();
  ASSERT_EQ(BEKConnect(silent.HostPort().c_str(), kVirtualDir), 1);
  const Clock::time_point start = Clock::now();
  for (uint32_t cookie = 1; cookie <= 20; ++cookie) {
    ASSERT_EQ(Exec(SalesAuth(), cookie), S_OK);
  }
  SyncResult sync;
  milliseconds sync_took{0};
  std::thread host([&] {
    const Clock::time_point asked = Clock::now();
    sync = Get(SalesAuth());
    sync_took = Since(asked);
  });
  ASSERT_TRUE(sink_.WaitForResults(20, seconds(20)));
  const milliseconds drained = Since(start);
  host.join();

  EXPECT_LT(drained, milliseconds(5000));
  EXPECT_EQ(sync.result, NoResponse);
  EXPECT_LT(sync_took, milliseconds(2000));
  for (const DeliveredResult& r : sink_.Results()) {
    EXPECT_EQ(r.result, NoResponse) << "cookie " << r.cookie;
  }
  // Two workers and the host thread tried before the back-end was known to
  // be down; everything after that was refused without an attempt.
  EXPECT_LE(FailedAttempts(), 3u);
  EXPECT_GE(Refusals(), 18u);
  EXPECT_EQ(Health().state(), BackendState::kDown);
  // Each refusal follows its own "Get URL" line on the same thread (lines
  // of different threads interleave).
  const auto lines = LogLines("");
  const auto thread_of = [](const std::string& line) {
    const size_t open = line.find('[');
    return line.substr(open, line.find(']', open) - open);
  };
  for (size_t i = first_line; i < lines.size(); ++i) {
    if (lines[i].find(kUnreachableLine) == std::string::npos) continue;
    size_t before = i;
    while (before > first_line &&
           thread_of(lines[before - 1]) != thread_of(lines[i])) {
      --before;
    }
    ASSERT_GT(before, first_line) << lines[i];
    EXPECT_NE(lines[before - 1].find("Get URL: time=0 ms URL=http://" +
                                     silent.HostPort() + "/vd/salesauth.aspx"),
              std::string::npos)
        << lines[before - 1];
  }
}

class QuickBackOffTest : public BackendDownTest {
 protected:
  QuickBackOffTest() {
    extra_toml_ = "[backend]\nbackoff_initial_ms = 300\nbackoff_max_ms = 600\n";
  }
};

// Three host threads ask again and again while the back-end is down: the
// attempts that do go out (each a 1500 ms connect time-out) never overlap.
TEST_F(QuickBackOffTest, OneProbeAtATime) {
  SilentPort silent;
  ASSERT_EQ(BEKConnect(silent.HostPort().c_str(), kVirtualDir), 1);
  ASSERT_EQ(Get(SalesAuth()).result, NoResponse);
  ASSERT_EQ(Health().state(), BackendState::kDown);

  struct Span {
    Clock::time_point begin, end;
  };
  std::mutex lock;
  std::vector<Span> attempts;
  std::atomic<int> refused{0};
  const Clock::time_point until = Clock::now() + milliseconds(4500);
  std::vector<std::thread> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.emplace_back([&] {
      while (Clock::now() < until) {
        const Clock::time_point begin = Clock::now();
        const SyncResult r = Get(SalesAuth());
        const Clock::time_point end = Clock::now();
        EXPECT_EQ(r.result, NoResponse);
        if (end - begin >= milliseconds(1000)) {
          std::lock_guard guard(lock);
          attempts.push_back({begin, end});
        } else {
          ++refused;
          // Paces the refused requests so that three host threads do not
          // spin; the probes' spacing is what the test measures.
          std::this_thread::sleep_for(milliseconds(20));
        }
      }
    });
  }
  for (auto& host : hosts) host.join();

  std::sort(attempts.begin(), attempts.end(),
            [](const Span& a, const Span& b) { return a.end < b.end; });
  // About 4.5 s / (1.5 s + a back-off of 0.225 to 0.6 s): two or three.
  EXPECT_GE(attempts.size(), 1u);
  EXPECT_LE(attempts.size(), 3u);
  // A probe goes out only once the one before it has ended (its admission
  // comes after the report, and the call's span begins before either).
  for (size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i].end - attempts[i - 1].end, milliseconds(1400));
  }
  EXPECT_GT(refused.load(), 20);
}

// The back-end comes back on the same port: a request every 200 ms is
// answered within 10 s of its return, and so is every one after.
TEST_F(BackendDownTest, RecoversAsSoonAsTheServerIsBack) {
  auto silent = std::make_unique<SilentPort>();
  const uint16_t port = silent->port();
  const std::string host_port = silent->HostPort();
  ASSERT_EQ(BEKConnect(host_port.c_str(), kVirtualDir), 1);
  // Down for a while: a few probes fail and the back-off grows.
  const Clock::time_point down_until = Clock::now() + milliseconds(3000);
  while (Clock::now() < down_until) {
    EXPECT_EQ(Get(SalesAuth()).result, NoResponse);
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_EQ(Health().state(), BackendState::kDown);

  silent.reset();
  TestHttpServer back(port);
  if (!back.listening() || back.HostPort() != host_port) {
    GTEST_SKIP() << "the port was taken meanwhile";
  }
  back.SetDefault(ScriptedResponse::Ok("back"));
  const Clock::time_point returned = Clock::now();
  int answered = 0;
  std::optional<milliseconds> first_answer;
  while (answered < 10 && Since(returned) < seconds(15)) {
    const SyncResult r = Get(SalesAuth());
    if (r.result == Ok) {
      EXPECT_EQ(r.data, "back");
      if (!first_answer) first_answer = Since(returned);
      ++answered;
    } else {
      EXPECT_FALSE(first_answer) << "a request failed after the recovery";
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(first_answer.has_value());
  EXPECT_LT(*first_answer, milliseconds(10000));
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(Health().state(), BackendState::kUp);
  EXPECT_EQ(Health().consecutive_failures(), 0u);
}

// What marks the back-end down and what does not: after the first request,
// a second one is either refused at once or goes to the server.
TEST_F(BackendDownTest, OnlyAFailureToReachTheServerMarksItDown) {
  RefusingPort refusing;
  struct Case {
    const char* name;
    bool refusing;  // the refusing port instead of a server
    ScriptedResponse first;
    int32_t first_result;
    bool down;
  } cases[] = {
      {"refused", true, ScriptedResponse::Ok(), NoResponse, true},
      {"reset before answering", false, ScriptedResponse::Reset(), NoResponse,
       true},
      {"500", false, ScriptedResponse::Status(500), HttpError, false},
      {"a 2 s answer", false,
       ScriptedResponse::Ok("slow").Delay(milliseconds(2000)), Ok, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.Enqueue(c.first);
    server.SetDefault(ScriptedResponse::Ok("second"));
    const std::string host = c.refusing ? refusing.HostPort() : server.HostPort();
    // A new connection starts a fresh record.
    ASSERT_EQ(BEKConnect(host.c_str(), kVirtualDir), 1);
    EXPECT_EQ(Health().state(), BackendState::kUnknown);
    EXPECT_EQ(Get(SalesAuth()).result, c.first_result);
    EXPECT_EQ(Health().state(),
              c.down ? BackendState::kDown : BackendState::kUp);

    const size_t requests = server.RequestCount();
    const size_t refusals = Refusals();
    const Clock::time_point asked = Clock::now();
    const SyncResult second = Get(SalesAuth());
    if (c.down) {
      EXPECT_EQ(second.result, NoResponse);
      // At once: well inside the 1500 ms a connect may take.
      EXPECT_LT(Since(asked), milliseconds(1000));
      EXPECT_EQ(Refusals(), refusals + 1);
      EXPECT_EQ(server.RequestCount(), requests);
    } else {
      EXPECT_EQ(second.result, Ok);
      EXPECT_EQ(second.data, "second");
      EXPECT_EQ(Refusals(), refusals);
      EXPECT_EQ(server.RequestCount(), requests + 1);
    }
  }
}

// The server goes away and comes back between two requests on a kept-alive
// connection: the second request succeeds, with no failure logged.
TEST_F(BackendDownTest, AServerRestartedBetweenTwoRequestsCostsNothing) {
  auto server = std::make_unique<TestHttpServer>();
  const uint16_t port = server->port();
  const std::string host_port = server->HostPort();
  ASSERT_EQ(BEKConnect(host_port.c_str(), kVirtualDir), 1);
  server->Enqueue(ScriptedResponse::Ok("one"));
  ASSERT_EQ(Get(SalesAuth()).data, "one");
  server.reset();
  server = std::make_unique<TestHttpServer>(port);
  if (!server->listening() || server->HostPort() != host_port) {
    GTEST_SKIP() << "the port was taken meanwhile";
  }
  server->Enqueue(ScriptedResponse::Ok("two"));
  const size_t failures = LogLines("Request failed:").size();
  const SyncResult r = Get(SalesAuth());
  EXPECT_EQ(r.result, Ok);
  EXPECT_EQ(r.data, "two");
  EXPECT_EQ(LogLines("Request failed:").size(), failures);
  EXPECT_EQ(Health().state(), BackendState::kUp);
}

class NoFailFastTest : public BackendDownTest {
 protected:
  NoFailFastTest() { extra_toml_ = "[backend]\nfail_fast = false\n"; }
};

// Without fail-fast every request tries, as before: four queued requests on
// the dropped-packet port cost two rounds of connect time-outs.
TEST_F(NoFailFastTest, EveryRequestTries) {
  SilentPort silent;
  ASSERT_EQ(BEKConnect(silent.HostPort().c_str(), kVirtualDir), 1);
  const Clock::time_point start = Clock::now();
  for (uint32_t cookie = 1; cookie <= 4; ++cookie) {
    ASSERT_EQ(Exec(SalesAuth(), cookie), S_OK);
  }
  ASSERT_TRUE(sink_.WaitForResults(4, seconds(20)));
  EXPECT_GE(Since(start), milliseconds(2900));
  for (const DeliveredResult& r : sink_.Results()) {
    EXPECT_EQ(r.result, NoResponse);
  }
  EXPECT_EQ(Refusals(), 0u);
  EXPECT_EQ(FailedAttempts(), 4u);
  // The record still follows the back-end, for statistics.
  EXPECT_EQ(Health().state(), BackendState::kDown);
}

// A withdrawn request whose exchange is held at the server frees its worker:
// the next queued request reaches the server at once, and the withdrawn one
// is never delivered. A worker that stayed with the held exchange would be
// free only after the 120 s wait for data; "at once" is bounded at 2 s, room
// enough for a machine running the whole suite under sanitizers.
TEST_F(BackendDownTest, WithdrawingARequestFreesItsWorker) {
  enum class How { kCancel, kRelease };
  struct Case {
    const char* name;
    How how;
    uint32_t cookie;  // of the first request; cookies are not reused
  } cases[] = {{"Cancel", How::kCancel, 101},
               {"ReleaseReq", How::kRelease, 201}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    ASSERT_EQ(BEKConnect(server.HostPort().c_str(), kVirtualDir), 1);
    // Both workers held by the server; a third request waits in the queue.
    server.Enqueue(ScriptedResponse::NoAnswer());
    server.Enqueue(ScriptedResponse::NoAnswer());
    server.SetDefault(ScriptedResponse::Ok("third"));
    const size_t delivered = sink_.Count();
    ASSERT_EQ(Exec(SalesAuth("1"), c.cookie), S_OK);
    ASSERT_TRUE(server.WaitForRequests(1));
    ASSERT_EQ(Exec(SalesAuth("2"), c.cookie + 1), S_OK);
    ASSERT_TRUE(server.WaitForRequests(2));
    ASSERT_EQ(Exec(SalesAuth("3"), c.cookie + 2), S_OK);
    const Clock::time_point withdrawn = Clock::now();
    ASSERT_EQ(c.how == How::kCancel ? app_.Cancel(c.cookie) : app_.ReleaseReq(c.cookie),
              S_OK);
    ASSERT_TRUE(server.WaitForRequests(3, seconds(10)));
    EXPECT_LT(Since(withdrawn), milliseconds(2000));
    ASSERT_TRUE(sink_.WaitForResults(delivered + 1));
    EXPECT_EQ(sink_.Results().back().cookie, c.cookie + 2);
    // The other held request ends with its connection. A cancelled task
    // stays listed until its work has ended (the worker marks it finished
    // after it decided about its delivery); then one more Cancel takes it
    // off the list and the next finds nothing: no delivery can follow.
    ASSERT_EQ(app_.Cancel(c.cookie + 1), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return app_.Cancel(c.cookie + 1) != S_OK; },
                          seconds(10)));
    EXPECT_EQ(sink_.Count(), delivered + 1);
    for (const DeliveredResult& r : sink_.Results()) {
      EXPECT_NE(r.cookie, c.cookie);
      EXPECT_NE(r.cookie, c.cookie + 1);
    }
    // A withdrawn exchange says nothing about the back-end.
    EXPECT_EQ(Health().state(), BackendState::kUp);
  }
}

// BEKDisConnect ends the exchanges of the connection it closes: the held
// request is answered NoResponse at once.
TEST_F(BackendDownTest, DisconnectAbandonsTheExchangesOfItsConnection) {
  TestHttpServer server;
  ASSERT_EQ(BEKConnect(server.HostPort().c_str(), kVirtualDir), 1);
  server.Enqueue(ScriptedResponse::NoAnswer());
  ASSERT_EQ(Exec(SalesAuth(), 7), S_OK);
  ASSERT_TRUE(server.WaitForRequests(1));
  const Clock::time_point disconnected = Clock::now();
  ASSERT_EQ(BEKDisConnect(), 1);
  ASSERT_TRUE(sink_.WaitForResults(1, seconds(5)));
  // At once, not after the 120 s wait for data.
  EXPECT_LT(Since(disconnected), milliseconds(2000));
  EXPECT_EQ(sink_.Results()[0].cookie, 7u);
  EXPECT_EQ(sink_.Results()[0].result, NoResponse);
}

class DeadlineTest : public BackendDownTest {
 protected:
  std::string SettingsToml() const override {
    return "[http]\nconnect_timeout_ms = 1500\nrequest_deadline_ms = 1000\n";
  }
};

// One byte every 300 ms never lets the wait for data run out; the deadline
// ends the exchange.
TEST_F(DeadlineTest, TheDeadlineEndsATricklingAnswer) {
  TestHttpServer server;
  ASSERT_EQ(BEKConnect(server.HostPort().c_str(), kVirtualDir), 1);
  server.Enqueue(
      ScriptedResponse::Ok(std::string(24, 'x')).Drip(1, milliseconds(300)));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Get(SalesAuth()).result, NoResponse);
  const milliseconds took = Since(start);
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(2500));
  EXPECT_EQ(LogLines("timed out: exchange not done within 1000 ms").size(), 1u);
  // A slow answer is no failure to reach the server.
  EXPECT_EQ(Health().state(), BackendState::kUp);
}

class AsyncDownTest : public BackendDownTest {
 protected:
  std::string SettingsToml() const override {
    return "[http]\nconnect_timeout_ms = 1500\n[async]\npoll_interval_ms = 20\n";
  }
};

// A queued asynchronous query against a dead back-end: its submission fails,
// the one resubmission fails fast, and the client hears of it once.
TEST_F(AsyncDownTest, AQueryOnADeadBackEndIsGivenUpOnce) {
  RefusingPort refusing;
  ASSERT_EQ(BEKConnect(refusing.HostPort().c_str(), kVirtualDir), 1);
  ASSERT_EQ(Exec(RequestXml(4, {"S", "B", "A", "F"}), 44), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1, seconds(10)));
  // Once the poll manager follows no query, no token is left that could
  // deliver a second time.
  ASSERT_TRUE(WaitUntil(
      [] { return stats::TheStatistics().async_queries.Get() == 0; },
      seconds(10)));
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.Results()[0].cookie, 44u);
  EXPECT_EQ(sink_.Results()[0].result, NoResponse);
  EXPECT_EQ(FailedAttempts(), 1u);
  EXPECT_EQ(Refusals(), 1u);
}

// Every text that cannot be a host is refused: 0, a line saying why, and the
// connection stays as it was.
class ConnectTextTest : public EngineTest {};

TEST_F(ConnectTextTest, BEKConnectRefusesTextsThatCannotBeAHost) {
  const char* refused[] = {
      "",           "http://127.0.0.1:80", "host name", "host\t",
      "host\x01",   "host\x7f",            "host:",     "host:http",
      "host:0",     "host:65536",          "host:-1",   "host:99999999",
      "a:1:2",      "host/path",           "user@host", "host?x",
      "host#x",     "[::1",                "[]:80",     "[::1]x",
  };
  server_.SetDefault(ScriptedResponse::Ok("kept"));
  const std::string host = server_.HostPort();
  for (const char* text : refused) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    const size_t lines = LogLines("BEKConnect refused: ").size();
    EXPECT_EQ(BEKConnect(text, "elsewhere"), 0);
    EXPECT_EQ(LogLines("BEKConnect refused: ").size(), lines + 1);
    // The old settings and clients stay.
    const SyncResult r = Get(RequestXml(10, {"S", "B"}));
    EXPECT_EQ(r.result, Ok);
    EXPECT_EQ(r.data, "kept");
    EXPECT_EQ(server_.Requests().back().target,
              Target("salesauth.aspx?bid=B&sid=S"));
  }
  EXPECT_EQ(BEKConnect(nullptr, "elsewhere"), 0);
  EXPECT_EQ(theApp().RequestMgr()->GetHost(), host);

  const char* accepted[] = {"name", "name:1", "a.b-c_d:65535", "[::1]:8080",
                            "[::1]"};
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(BEKConnect(text, "vd"), 1);
    EXPECT_EQ(theApp().RequestMgr()->GetHost(), text);
  }
}

}  // namespace
}  // namespace bek::testing
