// The request manager through the exported surface: queued execution, the
// task list, cancellation and release, the purge tick, parallel server calls.
#include "request/bek_mgr.h"

#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/token_peak_mgr.h"
#include "commands/service_url.h"
#include "engine/bek_obj_app.h"
#include "request/bek_item.h"
#include "request/bek_task.h"
#include "support/engine_fixture.h"
#include "support/wait.h"
#include "threads/stop_token.h"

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

TEST_F(RequestManagerTest, NewCookieWrapsAfterTheLargestValue) {
  Mgr().SetNextCookieForTesting(4294967294u);
  uint32_t cookie = 7;
  for (uint32_t expected : {4294967294u, 4294967295u, 0u, 1u}) {
    ASSERT_EQ(app_.NewCookie(&cookie), S_OK);
    EXPECT_EQ(cookie, expected);
  }
}

TEST_F(RequestManagerTest, ConcurrentNewCookieCallersNeverShareACookie) {
  constexpr int kThreads = 8;
  constexpr uint32_t kEach = 5000;
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CApplication2 app;
      for (uint32_t i = 0; i < kEach; ++i) {
        uint32_t cookie = 0;
        if (app.NewCookie(&cookie) == S_OK) taken[t].push_back(cookie);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (const auto& part : taken)
    all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kThreads * kEach);
  // Exactly 1 .. n, each once.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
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
  cancelled.reset();
  EXPECT_EQ(Mgr().TaskCount(), 4u);
  Mgr().OnTimer();
  EXPECT_FALSE(Mgr().FindTask(4));
  EXPECT_TRUE(Mgr().FindTask(3));
  // Finished now: a later Cancel takes the cancelled one off the list.
  EXPECT_EQ(app_.Cancel(3), S_OK);
  EXPECT_FALSE(Mgr().FindTask(3));
  EXPECT_EQ(Mgr().TaskCount(), 2u);
}

TEST_F(RequestManagerTest, PurgeTickRemovesEveryReleasedTask) {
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
  // Released before they finished: they wait for the tick.
  ASSERT_EQ(Mgr().TaskCount(), 4u);

  Mgr().OnTimer();
  EXPECT_EQ(Mgr().TaskCount(), 2u);
  EXPECT_FALSE(Mgr().FindTask(11));
  EXPECT_FALSE(Mgr().FindTask(12));
  // Finished but not released: the tick leaves them.
  Mgr().OnTimer();
  EXPECT_EQ(Mgr().TaskCount(), 2u);
  EXPECT_TRUE(Mgr().FindTask(101));
  EXPECT_TRUE(Mgr().FindTask(102));
}

// A sink that withdraws the request it is being told about, from inside
// OnResult, as bekobj.h allows: the task is still unfinished then, and must
// leave the list as soon as the delivery ends, not at a purge tick (the
// engine's purge timer does not tick within the test's bounds).
TEST_F(RequestManagerTest, WithdrawnInsideTheSinkLeavesWhenTheDeliveryEnds) {
  struct Case {
    const char* name;
    bool release;
  } cases[] = {{"ReleaseReq", true}, {"Cancel", false}};
  uint32_t next_cookie = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex lock;
    std::vector<int32_t> answers;
    sink_.SetOnResult([&](const testing::DeliveredResult& r) {
      CApplication2 app;
      const int32_t answer =
          c.release ? app.ReleaseReq(r.cookie) : app.Cancel(r.cookie);
      std::lock_guard<std::mutex> guard(lock);
      answers.push_back(answer);
    });
    server_.SetDefault(ScriptedResponse::Ok("ok"));
    constexpr size_t kRequests = 40;
    const size_t before = sink_.Count();
    for (size_t i = 0; i < kRequests; ++i) {
      ASSERT_EQ(Exec(SalesAuth("s"), next_cookie++), S_OK);
    }
    ASSERT_TRUE(sink_.WaitForResults(before + kRequests));
    EXPECT_TRUE(testing::WaitUntil([&] { return Mgr().TaskCount() == 0; }))
        << Mgr().TaskCount() << " tasks still listed";
    sink_.SetOnResult(nullptr);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(answers.size(), kRequests);
    for (int32_t answer : answers) EXPECT_EQ(answer, S_OK);
  }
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
  // A new connection while the old client is in use: the old exchange is
  // abandoned and its request answered NoResponse; the new one works.
  ASSERT_EQ(BEKConnect(other.HostPort().c_str(), "other"), 1);
  ASSERT_TRUE(sink_.WaitForResults(1, std::chrono::seconds(5)));
  EXPECT_EQ(sink_.Results()[0].result, NoResponse);
  other.Enqueue(ScriptedResponse::Ok("new"));
  SyncResult r = Get(SalesAuth("y"));
  EXPECT_EQ(r.data, "new");
  ASSERT_TRUE(other.WaitForRequests(1));
  EXPECT_EQ(other.Requests()[0].target, "/other/salesauth.aspx?bid=B&sid=y");
  EXPECT_EQ(BEKDisConnect(), 1);
  gate->Open();
  EXPECT_EQ(sink_.Count(), 1u);
}

// A Connect and a Disconnect made at once leave the state of one of them:
// disconnected (no client: NotConnected) or connected (the request is
// answered), never an open connection whose exchanges are all abandoned.
TEST_F(RequestManagerTest, ConnectAndDisconnectAtOnceLeaveOneOfTheirStates) {
  server_.SetDefault(ScriptedResponse::Ok("ok"));
  const std::string host = server_.HostPort();
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread connecting([&] {
      together();
      BEKConnect(host.c_str(), kVirtualDir);
    });
    std::thread disconnecting([&] {
      together();
      BEKDisConnect();
    });
    connecting.join();
    disconnecting.join();
    const SyncResult r = Get(SalesAuth("x"));
    ASSERT_TRUE(r.result == Ok || r.result == NotConnected)
        << "round " << round << ": result " << r.result;
  }
}

TEST_F(RequestManagerTest, ConnectReplacesHostAndDirectory) {
  EXPECT_EQ(Mgr().GetHost(), server_.HostPort());
  EXPECT_EQ(BEKConnect("elsewhere:1", "dir"), 1);
  EXPECT_EQ(Mgr().GetHost(), "elsewhere:1");
  EXPECT_EQ(Mgr().GetVirtualDir(), "dir");
}

// An asynchronous-query answer: 4-byte status, little-endian length, payload.
ScriptedResponse AsyncAnswer(const std::string& status,
                             const std::string& payload = "") {
  std::string body = status;
  const uint32_t l = static_cast<uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) {
    body.push_back(static_cast<char>((l >> shift) & 0xff));
  }
  return ScriptedResponse::Ok(body + payload);
}

// Records the byte just past each delivered block's length (-1 without a
// block); ASan reports a block too short to have it.
class TerminatorSink : public IBEKNotify2 {
 public:
  void OnResult(int32_t, uint32_t, int32_t, unsigned char* data,
                int32_t& length) override {
    std::lock_guard<std::mutex> lock(lock_);
    lengths_.push_back(length);
    terminators_.push_back(data != nullptr && length >= 0 ? data[length] : -1);
  }
  std::vector<int32_t> Lengths() const {
    std::lock_guard<std::mutex> lock(lock_);
    return lengths_;
  }
  std::vector<int> Terminators() const {
    std::lock_guard<std::mutex> lock(lock_);
    return terminators_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<int32_t> lengths_;
  std::vector<int> terminators_;
};

TEST_F(RequestManagerTest, AsyncDeliveriesGetABlockEvenForLengthZero) {
  TerminatorSink bytes;
  uint32_t cookie = 0;
  ASSERT_EQ(app_.AddNotifyInProc(&bytes, &cookie), S_OK);
  CTokenPeakMgr& peak = *theApp().TokenMgr();

  // A query answered with data at once: the copy carries its data.
  server_.Enqueue(AsyncAnswer("0000", "xyz"));
  ASSERT_EQ(Exec(RequestXml(4, {"s", "b", "a", "AB"}), 3), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1));
  EXPECT_EQ(sink_.Results()[0].result, Ok);
  EXPECT_GT(sink_.Results()[0].length, 0);

  // A pending query whose data-ready notice finds it still pending: it is
  // delivered as not performed with no data, length 0.
  server_.Enqueue(AsyncAnswer("0010", "Q7"));
  ASSERT_EQ(Exec(RequestXml(4, {"s", "b", "a", "AB"}), 7), S_OK);
  ASSERT_TRUE(testing::WaitUntil([&] { return peak.QueuedCount() == 1; }));
  server_.Enqueue(AsyncAnswer("0010"));
  ASSERT_EQ(Exec(RequestXml(7, {"Q7"}), 8), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(2));
  const auto r = sink_.Results()[1];
  EXPECT_EQ(r.cookie, 7u);
  EXPECT_EQ(r.result, NotPerformed);
  EXPECT_TRUE(r.has_data);
  EXPECT_EQ(r.length, 0);

  // Both blocks end with a zero byte past their length.
  ASSERT_TRUE(testing::WaitUntil([&] { return bytes.Lengths().size() == 2; }));
  EXPECT_EQ(bytes.Lengths()[1], 0);
  for (int terminator : bytes.Terminators()) EXPECT_EQ(terminator, 0);
  EXPECT_EQ(app_.RemoveNotifyInProc(cookie), S_OK);
}

// Once BEKFiniData has emptied the notification slot, nothing reaches a sink:
// the worker's transfer is aborted by the pool's stop and its result (no
// response) is computed during the teardown, then dropped.
TEST_F(RequestManagerTest, ResultFinishedDuringFiniDataIsNotDelivered) {
  server_.SetDefault(ScriptedResponse::NoAnswer());
  ASSERT_EQ(Exec(SalesAuth("never"), 5), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(1));
  const int abandoned = AbandonedThreadCount();
  BEKFiniData();
  // The worker ended on its own, so it went through the delivery step.
  EXPECT_EQ(AbandonedThreadCount(), abandoned);
  EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(RequestManagerTest, HostThreadsHammeringTheEngineStaySound) {
  server_.SetDefault(ScriptedResponse::Ok("ok"));
  // A fixed amount of work per thread, not a duration: the run ends when
  // the work is done, however fast the machine is.
  constexpr uint32_t kStepsPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CApplication2 app;
      uint32_t n = 0;
      while (n < kStepsPerThread) {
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
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) Mgr().OnTimer();
}

// The purge timer made by Init ticks on its own; a short interval stands in
// for the engine's 30000 ms.
TEST(RequestManagerTimerTest, InitStartsThePurgeTimer) {
  CBEKMgr mgr{theApp()};
  ASSERT_TRUE(mgr.Init(10));
  auto kept = std::make_shared<CBEKTask>(mgr.GetItem());
  kept->SetFinished();
  auto first = std::make_shared<CBEKTask>(mgr.GetItem());
  first->SetReleased();
  auto second = std::make_shared<CBEKTask>(mgr.GetItem());
  second->SetReleased();
  std::weak_ptr<CBEKTask> first_watch = first;
  std::weak_ptr<CBEKTask> second_watch = second;
  ASSERT_TRUE(mgr.AddTask(kept));
  ASSERT_TRUE(mgr.AddTask(std::move(first)));
  ASSERT_TRUE(mgr.AddTask(std::move(second)));
  EXPECT_FALSE(mgr.AddTask(nullptr));
  ASSERT_TRUE(testing::WaitUntil([&] { return mgr.TaskCount() == 1; }));
  EXPECT_TRUE(first_watch.expired());
  EXPECT_TRUE(second_watch.expired());
  EXPECT_TRUE(mgr.RemoveTask(kept.get()));
  EXPECT_FALSE(mgr.RemoveTask(kept.get()));
}

// The task list on its own: a manager without Init (no executor, no timer)
// and tasks that never run. Outside an engine, Cancel and ReleaseReq skip the
// token poll manager and act on the list alone.
class TaskListTest : public ::testing::Test {
 protected:
  std::shared_ptr<CBEKTask> List(uint32_t cookie, bool finished = false) {
    auto task = std::make_shared<CBEKTask>(nullptr);
    task->SetCookie(cookie);
    if (finished) task->SetFinished();
    EXPECT_TRUE(mgr_.AddTask(task));
    return task;
  }

  CBEKMgr mgr_{theApp()};
};

// With several tasks under one cookie, each Cancel or ReleaseReq acts on the
// earliest still listed, whatever order the cookies were listed and
// withdrawn in; finished tasks leave at once.
TEST_F(TaskListTest, WithdrawingFinishedTasksNewestCookieFirst) {
  constexpr uint32_t kDistinct = 50;
  std::vector<std::vector<std::weak_ptr<CBEKTask>>> by_cookie(kDistinct + 1);
  for (int round = 0; round < 3; ++round) {
    for (uint32_t cookie = 1; cookie <= kDistinct; ++cookie) {
      by_cookie[cookie].push_back(List(cookie, /*finished=*/true));
    }
  }
  ASSERT_EQ(mgr_.TaskCount(), 3 * kDistinct);
  for (size_t round = 0; round < 3; ++round) {
    for (uint32_t cookie = kDistinct; cookie >= 1; --cookie) {
      SCOPED_TRACE(cookie);
      ASSERT_EQ(mgr_.FindTask(cookie), by_cookie[cookie][round].lock());
      const bool release = (cookie + round) % 2 == 0;
      EXPECT_TRUE(release ? mgr_.ReleaseReq(cookie) : mgr_.Cancel(cookie));
      // Freed: the list held it alone.
      EXPECT_TRUE(by_cookie[cookie][round].expired());
    }
    EXPECT_EQ(mgr_.TaskCount(), (2 - round) * kDistinct);
  }
  EXPECT_FALSE(mgr_.Cancel(1));
  EXPECT_FALSE(mgr_.ReleaseReq(kDistinct));
  EXPECT_FALSE(mgr_.FindTask(7));
}

TEST_F(TaskListTest, UnfinishedTasksKeepTheirFlagsMeaning) {
  auto cancelled = List(5);
  auto released = List(5);
  auto later = List(5);
  EXPECT_TRUE(mgr_.Cancel(5));
  EXPECT_TRUE(cancelled->IsCancelled());
  // Still listed and still the earliest with cookie 5: a second Cancel acts
  // on it again, and the others are untouched.
  EXPECT_EQ(mgr_.FindTask(5), cancelled);
  EXPECT_TRUE(mgr_.ReleaseReq(5));
  EXPECT_FALSE(released->IsReleased());
  EXPECT_TRUE(cancelled->IsReleased());
  EXPECT_EQ(mgr_.TaskCount(), 3u);
  // The tick removes every released task, the cancelled-and-released one
  // among them; a task that is only cancelled stays.
  ASSERT_TRUE(mgr_.RemoveTask(cancelled.get()));
  released->SetReleased();
  later->SetCancelled();
  mgr_.OnTimer();
  EXPECT_EQ(mgr_.TaskCount(), 1u);
  EXPECT_EQ(mgr_.FindTask(5), later);
}

TEST_F(TaskListTest, ListingRules) {
  auto task = List(9);
  // Listed once: a second AddTask changes nothing.
  EXPECT_FALSE(mgr_.AddTask(task));
  EXPECT_FALSE(mgr_.AddTask(nullptr));
  EXPECT_EQ(mgr_.TaskCount(), 1u);
  EXPECT_FALSE(mgr_.RemoveTask(nullptr));
  EXPECT_TRUE(mgr_.RemoveTask(task.get()));
  EXPECT_FALSE(mgr_.RemoveTask(task.get()));
  // Listed again after it left, at the back.
  auto earlier = List(9);
  EXPECT_TRUE(mgr_.AddTask(task));
  EXPECT_EQ(mgr_.FindTask(9), earlier);
  // After RemoveAllTasks nothing is listed and a task held elsewhere is not
  // found by RemoveTask; the list's holds have ended.
  std::weak_ptr<CBEKTask> watch = earlier;
  earlier.reset();
  mgr_.RemoveAllTasks();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(mgr_.TaskCount(), 0u);
  EXPECT_FALSE(mgr_.FindTask(9));
  EXPECT_FALSE(mgr_.RemoveTask(task.get()));
  EXPECT_TRUE(mgr_.AddTask(task));
  EXPECT_EQ(mgr_.FindTask(9), task);
}

// The index against a plain list walked front to back (the meaning it must
// keep), over a long random mix of listing, removal from anywhere, release
// and purge ticks, with few cookies so that chains are long and change in
// the middle.
TEST_F(TaskListTest, IndexAgreesWithALinearWalk) {
  std::mt19937 random(12345);
  std::vector<std::shared_ptr<CBEKTask>> model;  // listing order
  constexpr uint32_t kCookies = 6;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t cookie = random() % kCookies;
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
        model.push_back(List(cookie));
        break;
      case 3:
        if (!model.empty()) {
          const size_t at = random() % model.size();
          ASSERT_TRUE(mgr_.RemoveTask(model[at].get()));
          model.erase(model.begin() + static_cast<ptrdiff_t>(at));
        }
        break;
      case 4:
        if (!model.empty()) model[random() % model.size()]->SetReleased();
        break;
      case 5:
        if (random() % 16 == 0) {
          mgr_.OnTimer();
          std::erase_if(model, [](const auto& t) { return t->IsReleased(); });
        }
        break;
      default: {
        // Cancel of a finished task removes the earliest with the cookie.
        auto earliest = std::find_if(model.begin(), model.end(), [&](auto& t) {
          return t->GetCookie() == cookie;
        });
        if (earliest != model.end()) {
          (*earliest)->SetFinished();
          ASSERT_TRUE(mgr_.Cancel(cookie));
          model.erase(earliest);
        } else {
          ASSERT_FALSE(mgr_.Cancel(cookie));
        }
        break;
      }
    }
    ASSERT_EQ(mgr_.TaskCount(), model.size()) << "step " << step;
    for (uint32_t c = 0; c < kCookies; ++c) {
      auto expected = std::find_if(model.begin(), model.end(), [&](auto& t) {
        return t->GetCookie() == c;
      });
      ASSERT_EQ(mgr_.FindTask(c), expected == model.end() ? nullptr : *expected)
          << "step " << step << " cookie " << c;
    }
  }
}

// One tick over many slices takes every released task, also while other
// threads list, find and remove tasks and a second tick runs at the same
// time; the ticks' own places in the list never show as tasks.
TEST_F(TaskListTest, PurgeAcrossSlicesWhileTheListChanges) {
  constexpr size_t kTasks = 20 * CBEKMgr::kPurgeSliceSteps;
  std::vector<std::weak_ptr<CBEKTask>> released;
  std::vector<std::shared_ptr<CBEKTask>> kept;
  for (size_t i = 0; i < kTasks; ++i) {
    auto task = List(static_cast<uint32_t>(i % 97));
    if (i % 3 == 0) {
      task->SetReleased();
      released.push_back(task);
    } else {
      kept.push_back(task);
    }
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (uint32_t i = 0; !stop.load() && i < 200000; ++i) {
      auto task = std::make_shared<CBEKTask>(nullptr);
      task->SetCookie(1000 + i % 5);
      mgr_.AddTask(task);
      auto found = mgr_.FindTask(1000 + (i + 2) % 5);
      if (found) mgr_.RemoveTask(found.get());
      mgr_.RemoveTask(task.get());
    }
  });
  std::thread second_tick([&] { mgr_.OnTimer(); });
  mgr_.OnTimer();
  second_tick.join();
  stop.store(true);
  churn.join();
  for (const auto& watch : released) EXPECT_TRUE(watch.expired());
  // The churn took out whatever it listed, and of the first tasks only the
  // released ones went.
  EXPECT_EQ(mgr_.TaskCount(), kept.size());
  for (const auto& task : kept) EXPECT_TRUE(mgr_.FindTask(task->GetCookie()));
  for (const auto& task : kept) EXPECT_TRUE(mgr_.RemoveTask(task.get()));
  EXPECT_EQ(mgr_.TaskCount(), 0u);
}

// A command takes one snapshot of host and virtual directory when it starts:
// while Connect replaces them, a snapshot holds both old or both new.
TEST(RequestManagerSettingsTest, SnapshotsNeverMixOldAndNewSettings) {
  CBEKMgr mgr{theApp()};
  ASSERT_TRUE(mgr.Init());
  std::atomic<bool> stop{false};
  std::thread connector([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      const std::string name = "v" + std::to_string(i % 7);
      mgr.Connect(name.c_str(), name.c_str());
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const std::shared_ptr<const ServiceSettings> snapshot =
        mgr.CurrentSettings();
    const std::string url = BuildServiceUrl(*snapshot, "%s/%s", {});
    ASSERT_EQ(url, snapshot->host + "/" + snapshot->host);
    ASSERT_EQ(snapshot->virtual_dir, snapshot->host);
  }
  stop.store(true);
  connector.join();
}

}  // namespace
}  // namespace bek
