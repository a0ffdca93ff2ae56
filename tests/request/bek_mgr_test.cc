// The request manager through the exported surface: queued execution, the
// task list, cancellation and release, the purge tick, parallel server calls.
#include "request/bek_mgr.h"

#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/bek_obj_app.h"
#include "request/bek_task.h"
#include "support/engine_fixture.h"
#include "support/wait.h"

namespace bek {
namespace {

using std::chrono::milliseconds;
using testing::EngineTest;
using testing::Gate;
using testing::RequestXml;
using testing::ScriptedResponse;
using testing::SyncResult;

// A queued command with a server answer: sales authorisation.
std::string SalesAuth(const std::string& sid) {
  return RequestXml(10, {sid, "B"});
}

class RequestManagerTest : public EngineTest {
 protected:
  CBEKMgr& Mgr() { return *theApp().RequestMgr(); }

  // Waits until the listed task with `cookie` is finished.
  bool WaitFinished(uint32_t cookie) {
    return testing::WaitUntil([&] {
      auto task = Mgr().FindTask(cookie);
      return task && task->IsFinished();
    });
  }

  // Occupies both workers with requests the server holds until `gate` opens.
  void OccupyWorkers(const std::shared_ptr<Gate>& gate) {
    server_.Enqueue(ScriptedResponse::Ok("w1").HoldUntil(gate));
    server_.Enqueue(ScriptedResponse::Ok("w2").HoldUntil(gate));
    ASSERT_EQ(Exec(SalesAuth("w1"), 101), S_OK);
    ASSERT_EQ(Exec(SalesAuth("w2"), 102), S_OK);
    ASSERT_TRUE(server_.WaitForRequests(2));
  }
};

TEST_F(RequestManagerTest, NewCookieCountsFromOne) {
  uint32_t cookie = 0;
  for (uint32_t expected : {1u, 2u, 3u}) {
    ASSERT_EQ(app_.NewCookie(&cookie), S_OK);
    EXPECT_EQ(cookie, expected);
  }
}

TEST_F(RequestManagerTest, QueuedRequestReachesTheSink) {
  server_.Enqueue(ScriptedResponse::Ok("auth-ok"));
  ASSERT_EQ(Exec(SalesAuth("S"), 42), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1));
  const auto r = sink_.Results()[0];
  EXPECT_EQ(r.cmd, 10);
  EXPECT_EQ(r.cookie, 42u);
  EXPECT_EQ(r.result, Ok);
  EXPECT_EQ(r.data, "auth-ok");
  EXPECT_EQ(r.length, 7);
  // A command without an operation is delivered too, as 5 with no data.
  ASSERT_EQ(Exec(RequestXml(11, {}), 43), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(2));
  EXPECT_EQ(sink_.Results()[1].result, NotPerformed);
  EXPECT_FALSE(sink_.Results()[1].has_data);
}

TEST_F(RequestManagerTest, RejectedTextListsNothing) {
  EXPECT_EQ(Exec("<Request>", 5), S_FALSE);
  EXPECT_EQ(Exec("", 5), S_FALSE);
  EXPECT_EQ(Mgr().TaskCount(), 0u);
  unsigned char* data = reinterpret_cast<unsigned char*>(this);
  int32_t result = -7;
  int32_t length = -7;
  EXPECT_EQ(app_.GetData("not xml", &result, &data, length), S_FALSE);
  EXPECT_EQ(result, -7);
  EXPECT_EQ(length, -7);
  EXPECT_EQ(data, reinterpret_cast<unsigned char*>(this));
}

TEST_F(RequestManagerTest, GetDataOfANoticeGivesFiveAndLeavesTheOutValues) {
  unsigned char sentinel = 0;
  unsigned char* data = &sentinel;
  int32_t result = -1;
  int32_t length = 1234;
  ASSERT_EQ(app_.GetData(RequestXml(7, {"Q1"}), &result, &data, length), S_OK);
  EXPECT_EQ(result, NotPerformed);
  EXPECT_EQ(data, &sentinel);
  EXPECT_EQ(length, 1234);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RequestManagerTest, CancelActsOnTheEarliestTaskWithTheCookie) {
  ASSERT_EQ(Exec(SalesAuth("first"), 7), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1));
  ASSERT_TRUE(WaitFinished(7));
  auto gate = std::make_shared<Gate>();
  server_.SetDefault(ScriptedResponse::Ok("second").HoldUntil(gate));
  ASSERT_EQ(Exec(SalesAuth("second"), 7), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(2));
  ASSERT_EQ(Mgr().TaskCount(), 2u);

  // The earlier one is finished: Cancel removes it; the later keeps running.
  EXPECT_EQ(app_.Cancel(7), S_OK);
  EXPECT_EQ(Mgr().TaskCount(), 1u);
  gate->Open();
  ASSERT_TRUE(sink_.WaitForResults(2));
  EXPECT_EQ(sink_.Results()[1].data, "second");
  ASSERT_TRUE(WaitFinished(7));

  // Cancel of a finished task removes it; a second Cancel finds nothing.
  EXPECT_EQ(app_.Cancel(7), S_OK);
  EXPECT_EQ(Mgr().TaskCount(), 0u);
  EXPECT_EQ(app_.Cancel(7), E_FAIL);
  EXPECT_EQ(app_.ReleaseReq(7), E_FAIL);
}

TEST_F(RequestManagerTest, WithdrawnWhileQueuedIsNeverDispatchedNorDelivered) {
  auto gate = std::make_shared<Gate>();
  OccupyWorkers(gate);
  ASSERT_EQ(Exec(SalesAuth("cancelled"), 3), S_OK);
  ASSERT_EQ(Exec(SalesAuth("released"), 4), S_OK);
  EXPECT_EQ(app_.Cancel(3), S_OK);
  EXPECT_EQ(app_.ReleaseReq(4), S_OK);
  gate->Open();
  ASSERT_TRUE(sink_.WaitForResults(2));
  ASSERT_TRUE(WaitFinished(3));
  ASSERT_TRUE(WaitFinished(4));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(sink_.Count(), 2u);

  // The cancelled task stays listed; the released one goes with a purge tick.
  auto cancelled = Mgr().FindTask(3);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->IsCancelled());
  EXPECT_FALSE(cancelled->IsReleased());
  EXPECT_EQ(Mgr().TaskCount(), 4u);
}

TEST_F(RequestManagerTest, PurgeTickRemovesOneReleasedTaskPerTick) {
  auto gate = std::make_shared<Gate>();
  OccupyWorkers(gate);
  ASSERT_EQ(Exec(SalesAuth("r1"), 11), S_OK);
  ASSERT_EQ(Exec(SalesAuth("r2"), 12), S_OK);
  ASSERT_EQ(app_.ReleaseReq(11), S_OK);
  ASSERT_EQ(app_.ReleaseReq(12), S_OK);
  gate->Open();
  ASSERT_TRUE(WaitFinished(11));
  ASSERT_TRUE(WaitFinished(12));
  ASSERT_TRUE(WaitFinished(101));
  ASSERT_TRUE(WaitFinished(102));
  ASSERT_EQ(Mgr().TaskCount(), 4u);

  Mgr().OnTimer();
  EXPECT_EQ(Mgr().TaskCount(), 3u);
  EXPECT_FALSE(Mgr().FindTask(11));
  EXPECT_TRUE(Mgr().FindTask(12));
  Mgr().OnTimer();
  EXPECT_EQ(Mgr().TaskCount(), 2u);
  EXPECT_FALSE(Mgr().FindTask(12));
  // Finished but not released: the tick leaves them.
  Mgr().OnTimer();
  EXPECT_EQ(Mgr().TaskCount(), 2u);
}

TEST_F(RequestManagerTest, TaskReleasedWhileRunningIsPurgedAndNotDelivered) {
  auto gate = std::make_shared<Gate>();
  server_.Enqueue(ScriptedResponse::Ok("late").HoldUntil(gate));
  ASSERT_EQ(Exec(SalesAuth("running"), 9), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(1));
  std::weak_ptr<CBEKTask> watch = Mgr().FindTask(9);
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(app_.ReleaseReq(9), S_OK);
  Mgr().OnTimer();  // Off the list while its command still runs.
  EXPECT_EQ(Mgr().TaskCount(), 0u);
  EXPECT_FALSE(watch.expired());  // The worker still holds it.
  gate->Open();
  // Freed once the worker lets go.
  EXPECT_TRUE(testing::WaitUntil([&] { return watch.expired(); }));
  // Anything delivered would have come before the task was freed.
  EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(RequestManagerTest, TwoQueuedRequestsAreInFlightAtOnce) {
  // The server answers the first only once the second has arrived.
  server_.Enqueue(ScriptedResponse::Ok("first").HoldUntilRequests(2));
  server_.Enqueue(ScriptedResponse::Ok("second"));
  ASSERT_EQ(Exec(SalesAuth("a"), 1), S_OK);
  ASSERT_EQ(Exec(SalesAuth("b"), 2), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(2));
  for (const auto& r : sink_.Results()) EXPECT_EQ(r.result, Ok);
}

TEST_F(RequestManagerTest, GetDataRunsBesideABusyWorker) {
  auto gate = std::make_shared<Gate>();
  server_.Enqueue(ScriptedResponse::Ok("held").HoldUntil(gate));
  ASSERT_EQ(Exec(SalesAuth("queued"), 1), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(1));
  server_.Enqueue(ScriptedResponse::Ok("sync"));
  SyncResult r = Get(SalesAuth("sync"));
  EXPECT_EQ(r.result, Ok);
  EXPECT_EQ(r.data, "sync");
  gate->Open();
  ASSERT_TRUE(sink_.WaitForResults(1));
}

TEST_F(RequestManagerTest, ConnectWhileCommandsRunIsSafe) {
  testing::TestHttpServer other;
  auto gate = std::make_shared<Gate>();
  server_.Enqueue(ScriptedResponse::Ok("old").HoldUntil(gate));
  ASSERT_EQ(Exec(SalesAuth("x"), 1), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(1));
  // A new connection while the old client is in use; the command keeps it.
  ASSERT_EQ(BEKConnect(other.HostPort().c_str(), "other"), 1);
  other.Enqueue(ScriptedResponse::Ok("new"));
  SyncResult r = Get(SalesAuth("y"));
  EXPECT_EQ(r.data, "new");
  ASSERT_TRUE(other.WaitForRequests(1));
  EXPECT_EQ(other.Requests()[0].target, "/other/salesauth.aspx?bid=B&sid=y");
  EXPECT_EQ(BEKDisConnect(), 1);
  gate->Open();
  ASSERT_TRUE(sink_.WaitForResults(1));
  EXPECT_EQ(sink_.Results()[0].data, "old");
}

TEST_F(RequestManagerTest, ConnectReplacesHostAndDirectory) {
  EXPECT_EQ(Mgr().GetHost(), server_.HostPort());
  EXPECT_EQ(BEKConnect("elsewhere:1", "dir"), 1);
  EXPECT_EQ(Mgr().GetHost(), "elsewhere:1");
  EXPECT_EQ(Mgr().GetVirtualDir(), "dir");
}

TEST_F(RequestManagerTest, HostThreadsHammeringTheEngineStaySound) {
  server_.SetDefault(ScriptedResponse::Ok("ok"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CApplication2 app;
      uint32_t n = 0;
      while (!stop.load()) {
        const uint32_t cookie = 1000 * (t + 1) + (n++ % 50);
        switch ((t + n) % 6) {
          case 0: {
            int32_t result = 0;
            unsigned char* data = nullptr;
            int32_t length = 0;
            if (app.GetData(SalesAuth("g"), &result, &data, length) == S_OK &&
                data != nullptr) {
              BEKFreeData(data);
            }
            break;
          }
          case 1:
          case 2:
            app.ExecReq(SalesAuth("e"), cookie);
            break;
          case 3:
            app.Cancel(cookie);
            break;
          case 4:
            app.ReleaseReq(cookie);
            break;
          case 5:
            if (n % 25 == 0) {
              BEKConnect(server_.HostPort().c_str(), kVirtualDir);
            }
            break;
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(2000));  // The load's duration.
  stop.store(true);
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) Mgr().OnTimer();
}

}  // namespace
}  // namespace bek
