// Engine teardown with every engine thread blocked on a server that does not
// answer: how long BEKFiniData takes, and that it leaves no engine thread and
// no socket behind, cycle after cycle. Threads and descriptors are counted in
// /proc/self/task and /proc/self/fd, with each cycle's test server stopped
// first so that only what the engine left is counted.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/token_peak_mgr.h"
#include "async_fixture.h"
#include "base/zq_log.h"
#include "engine/bek_obj_app.h"
#include "notify/notify_mgr.h"
#include "support/process_dir.h"
#include "support/recording_sink.h"
#include "support/request_xml.h"
#include "support/settings_file.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "threads/stop_token.h"

namespace bek {
namespace {

using async_testing::Answer;
using std::chrono::milliseconds;
using testing::RequestXml;
using testing::ScriptedResponse;
using testing::TestHttpServer;
using testing::WaitUntil;

struct Footprint {
  size_t threads = 0;
  size_t fds = 0;
  bool operator==(const Footprint& other) const {
    return threads == other.threads && fds == other.fds;
  }
};

std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  return out << "{threads " << f.threads << ", fds " << f.fds << "}";
}

size_t Entries(const char* dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(dir)) {
    ++count;
  }
  return count;
}

Footprint Measure() {
  return Footprint{Entries("/proc/self/task"), Entries("/proc/self/fd")};
}

std::string Query(uint32_t n) {
  return RequestXml(4, {"s", "b", "a", "F" + std::to_string(n)});
}

std::string CheckAccount() { return RequestXml(1, {"S", "B", "A", "pw", "K"}); }

// A sink that, once armed, blocks in OnResult until it is let go.
class BlockingSink final : public IBEKNotify2 {
 public:
  void OnResult(int32_t, uint32_t, int32_t, unsigned char*, int32_t&) override {
    std::unique_lock<std::mutex> lock(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class AsyncShutdownTest : public ::testing::Test {
 protected:
  enum class Scenario {
    // One queued request answered at once.
    kClean,
    // Every engine thread waits on the server: the poll timer in a check,
    // the cancel thread in a server cancellation, both workers in a
    // command 1 each.
    kAllBlocked,
  };

  void SetUp() override {
    log_dir_ = testing::ProcessOwnDir("bek-shutdown-log-");
  }

  void TearDown() override { BEKFiniData(); }

  void StartEngine(TestHttpServer& server, IBEKNotify2* sink) {
    {
      // A short poll interval, so that the engine's own timer polls.
      testing::ScopedSettingsFile settings("[async]\npoll_interval_ms = 20\n");
      ASSERT_EQ(BEKInitData(), 1);
    }
    ASSERT_TRUE(TheLog().storage(log_dir_, "ZQ", "BEKObj", true, false));
    uint32_t sink_cookie = 0;
    ASSERT_EQ(app_.AddNotifyInProc(sink, &sink_cookie), S_OK);
    ASSERT_EQ(BEKConnect(server.HostPort().c_str(), "vd"), 1);
  }

  static size_t Seen(const TestHttpServer& server, const std::string& page) {
    size_t count = 0;
    for (const auto& request : server.Requests()) {
      if (request.target.find(page) != std::string::npos) ++count;
    }
    return count;
  }

  // One BEKInitData ... BEKFiniData cycle against a server of its own, which
  // is stopped before this returns. The time BEKFiniData took.
  milliseconds Cycle(Scenario scenario) {
    TestHttpServer server;
    testing::RecordingSink sink;
    StartEngine(server, &sink);
    if (scenario == Scenario::kClean) {
      server.SetDefault(ScriptedResponse::Ok("ok"));
      EXPECT_EQ(app_.ExecReq(CheckAccount(), 1), S_OK);
      EXPECT_TRUE(sink.WaitForResults(1));
    } else {
      server.SetHandler([](const testing::RecordedRequest& r) {
        if (r.target.find("asyncquery") != std::string::npos) {
          return Answer("0010", "Q" + r.target.substr(r.target.size() - 1));
        }
        return ScriptedResponse::NoAnswer();
      });
      // Q1 is polled by the timer, whose check never gets an answer.
      EXPECT_EQ(app_.ExecReq(Query(1), 1), S_OK);
      EXPECT_TRUE(WaitUntil([&] { return Seen(server, "asynccheck") >= 1; }));
      // Q2 stays queued behind it; cancelling it sends a server cancellation
      // that never gets an answer either.
      EXPECT_EQ(app_.ExecReq(Query(2), 2), S_OK);
      EXPECT_TRUE(WaitUntil([&] {
        CTokenPeakMgr* tokens = theApp().TokenMgr();
        return tokens != nullptr && tokens->QueuedCount() == 1;
      }));
      EXPECT_EQ(app_.Cancel(2), S_OK);
      EXPECT_TRUE(WaitUntil([&] { return Seen(server, "asynccancel") >= 1; }));
      // Both workers wait on a command 1 each.
      EXPECT_EQ(app_.ExecReq(CheckAccount(), 3), S_OK);
      EXPECT_EQ(app_.ExecReq(CheckAccount(), 4), S_OK);
      EXPECT_TRUE(WaitUntil([&] { return Seen(server, "checkacc") >= 2; }));
    }
    const auto start = std::chrono::steady_clock::now();
    BEKFiniData();
    const auto took = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - start);
    server.Stop();
    return took;
  }

  std::string log_dir_;
  CApplication2 app_;
};

TEST_F(AsyncShutdownTest,
       FiniDataWithEveryThreadBlockedIsPromptAndLeaksNothing) {
  // The first cycle sets up what stays for the process (the log file, the
  // HTTP library); every later one must leave exactly this behind.
  Cycle(Scenario::kClean);
  const Footprint baseline = Measure();
  const int running = RunningEngineThreadCount();
  const int abandoned = AbandonedThreadCount();

  std::vector<milliseconds> times;
  const size_t parked = ParkedManagerCount();
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(cycle);
    times.push_back(Cycle(Scenario::kAllBlocked));
    EXPECT_LT(times.back(), milliseconds(1500));
    EXPECT_EQ(RunningEngineThreadCount(), running);
    EXPECT_EQ(AbandonedThreadCount(), abandoned);
    EXPECT_EQ(ParkedManagerCount(), parked);
    EXPECT_EQ(Measure(), baseline);
  }
  Cycle(Scenario::kClean);
  EXPECT_EQ(Measure(), baseline);
  EXPECT_EQ(RunningEngineThreadCount(), running);

  std::sort(times.begin(), times.end());
  std::cout << "BEKFiniData with every thread blocked: min "
            << times.front().count() << " ms, median "
            << times[times.size() / 2].count() << " ms, max "
            << times.back().count() << " ms\n";
}

// A sink that never returns costs that cycle's managers (parked, since the
// worker inside the sink was abandoned) and nothing more: the parked managers
// run no thread and hold no socket, and later clean cycles are clean again.
TEST_F(AsyncShutdownTest, SinkThatNeverReturnsCostsOnlyItsOwnCycle) {
  SetThreadStopBoundForTesting(milliseconds(300));
  Cycle(Scenario::kClean);
  const Footprint baseline = Measure();
  const int running = RunningEngineThreadCount();
  const int abandoned = AbandonedThreadCount();
  const size_t parked = ParkedManagerCount();

  // Not destroyed before the abandoned worker has left it.
  auto blocking = std::make_unique<BlockingSink>();
  {
    TestHttpServer server;
    server.SetDefault(ScriptedResponse::Ok("ok"));
    StartEngine(server, blocking.get());
    ASSERT_EQ(app_.ExecReq(CheckAccount(), 1), S_OK);
    ASSERT_TRUE(blocking->WaitEntered());
    BEKFiniData();
    server.Stop();
  }
  EXPECT_EQ(AbandonedThreadCount(), abandoned + 1);
  // The four managers of that cycle.
  EXPECT_EQ(ParkedManagerCount(), parked + 4);
  // The only engine thread left is the one in the sink.
  EXPECT_EQ(RunningEngineThreadCount(), running + 1);
  EXPECT_EQ(Measure().fds, baseline.fds);
  blocking->Release();
  ASSERT_TRUE(WaitForRunningEngineThreads(running, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return Measure().threads == baseline.threads; }));

  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_LT(Cycle(Scenario::kAllBlocked), milliseconds(1500));
    EXPECT_EQ(AbandonedThreadCount(), abandoned + 1);
    // Later cycles destroy their managers.
    EXPECT_EQ(ParkedManagerCount(), parked + 4);
    EXPECT_EQ(RunningEngineThreadCount(), running);
    EXPECT_EQ(Measure(), baseline);
  }
  SetThreadStopBoundForTesting(milliseconds(kThreadStopBoundMs));
}

// A host call that never returns (a registration waiting for a delivery
// stuck in a sink) costs its own cycle's managers, as an abandoned thread
// does, and nothing more: the later cycles neither wait for it nor park
// their managers while it is still stuck.
TEST_F(AsyncShutdownTest, HostCallThatNeverReturnsCostsOnlyItsOwnCycle) {
  SetThreadStopBoundForTesting(milliseconds(600));
  Cycle(Scenario::kClean);
  const int running = RunningEngineThreadCount();
  const int abandoned = AbandonedThreadCount();
  const size_t parked = ParkedManagerCount();

  // Not destroyed before the abandoned worker and the host call have left.
  auto blocking = std::make_unique<BlockingSink>();
  testing::RecordingSink other;
  std::thread host;
  {
    TestHttpServer server;
    server.SetDefault(ScriptedResponse::Ok("ok"));
    StartEngine(server, blocking.get());
    ASSERT_EQ(app_.ExecReq(CheckAccount(), 1), S_OK);
    ASSERT_TRUE(blocking->WaitEntered());
    CNotifyMgr* notify = theApp().NotifyMgr();
    ASSERT_NE(notify, nullptr);
    // Waits for the delivery stuck in the blocking sink.
    host = std::thread([&] {
      uint32_t cookie = 0;
      CApplication2().AddNotifyInProc(&other, &cookie);
    });
    ASSERT_TRUE(notify->WaitForWaitingChangeForTesting(milliseconds(20000)));
    BEKFiniData();
    server.Stop();
  }
  // The worker in the sink, and the host call.
  EXPECT_EQ(AbandonedThreadCount(), abandoned + 2);
  EXPECT_EQ(ParkedManagerCount(), parked + 4);

  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    // Not held up by the stuck call for the stop bound.
    EXPECT_LT(Cycle(Scenario::kClean), milliseconds(500));
    EXPECT_EQ(AbandonedThreadCount(), abandoned + 2);
    EXPECT_EQ(ParkedManagerCount(), parked + 4);
  }

  blocking->Release();
  host.join();
  ASSERT_TRUE(WaitForRunningEngineThreads(running, std::chrono::seconds(20)));
  SetThreadStopBoundForTesting(milliseconds(kThreadStopBoundMs));
}

}  // namespace
}  // namespace bek
