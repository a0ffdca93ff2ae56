#include "threads/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bekobj/bekobj.h"
#include "threads/stop_token.h"
#include "threads/test_items.h"

namespace bek {
namespace {

using std::chrono::milliseconds;
using testing::Counter;
using testing::Flag;
using testing::kLongWait;
using testing::kShortWatch;
using testing::MakeItem;
using testing::Tally;

// A pool owner that counts its callbacks and answers with set statuses.
class RecordingOwner : public IThreadPoolRunnable {
 public:
  int32_t OnThreadStart() override {
    starts.Add();
    return start_status.load();
  }
  int32_t OnRequest(CRequest* item) override {
    item->Execute();
    return request_status.load();
  }
  int32_t OnThreadEnd() override {
    ends.Add();
    return 0;
  }

  std::atomic<int32_t> start_status{0};
  std::atomic<int32_t> request_status{0};
  Counter starts;
  Counter ends;
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetThreadStopBoundForTesting(milliseconds(kThreadStopBoundMs));
  }

  // Starts `pool` and returns once `idle` of its workers wait for work.
  static std::shared_ptr<CReqQueue> StartAndWaitIdle(CThreadPool& pool,
                                                     int idle) {
    std::shared_ptr<CReqQueue> queue;
    EXPECT_EQ(pool.GetReqQueue(&queue), 0);
    EXPECT_TRUE(pool.Start());
    EXPECT_TRUE(queue->WorkEvent().WaitForWaitersForTesting(idle, kLongWait));
    return queue;
  }

  static void Add(CThreadPool& pool, std::unique_ptr<CRequest> item) {
    ASSERT_TRUE(pool.AddRequest(item));
    EXPECT_EQ(item, nullptr);
  }

  RecordingOwner owner_;
  Tally tally_;
};

TEST_F(ThreadPoolTest, ThreadCountForRequestedCount) {
  struct Case {
    int32_t requested;
    unsigned processors;
    int32_t expected;
  } cases[] = {
      {0, 4, 8}, {0, 0, 2}, {0, 1, 2}, {2, 16, 2}, {5, 0, 5}, {-1, 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.requested << " on " << c.processors);
    EXPECT_EQ(CThreadPool::ThreadCountFor(c.requested, c.processors),
              c.expected);
  }
}

// Each Add wakes one idle worker: both items are inside Execute at once,
// each waiting for the other.
TEST_F(ThreadPoolTest, TwoItemsOnIdleWorkersRunAtTheSameTime) {
  CThreadPool pool(&owner_, 2);
  StartAndWaitIdle(pool, 2);
  Counter inside;
  Counter met;
  for (int id = 1; id <= 2; ++id) {
    Add(pool, MakeItem(&tally_, id, [&] {
          inside.Add();
          if (inside.WaitFor(2)) met.Add();
        }));
  }
  ASSERT_TRUE(tally_.executed.WaitFor(2));
  EXPECT_EQ(met.Get(), 2);
  pool.Stop();
  EXPECT_EQ(tally_.destroyed.Get(), 2);
}

// Items added before any worker waits leave one pending signal. The worker
// that takes the first item passes the signal on at once, so the second item
// does not wait for the first to finish while the other worker is idle.
TEST_F(ThreadPoolTest, ItemsAddedBeforeTheWorkersWaitRunAtTheSameTime) {
  struct GatedOwner : RecordingOwner {
    int32_t OnThreadStart() override {
      RecordingOwner::OnThreadStart();
      return gate.WaitFor() ? 0 : -1;
    }
    Flag gate;
  } owner;
  CThreadPool pool(&owner, 2);
  ASSERT_TRUE(pool.Start());
  ASSERT_TRUE(owner.starts.WaitFor(2));  // Both workers held before waiting.
  Counter inside;
  Counter met;
  for (int id = 1; id <= 2; ++id) {
    Add(pool, MakeItem(&tally_, id, [&] {
          inside.Add();
          if (inside.WaitFor(2)) met.Add();
        }));
  }
  owner.gate.Set();
  ASSERT_TRUE(tally_.executed.WaitFor(2));
  EXPECT_EQ(met.Get(), 2);
  pool.Stop();
}

// Five items queued while both workers are busy leave one pending signal;
// the hand-on after each item must carry a single worker through all five,
// in the order they were queued, with no further Add.
TEST_F(ThreadPoolTest, ItemsQueuedWhileBusyRunInOrderWithoutAnotherAdd) {
  CThreadPool pool(&owner_, 2);
  StartAndWaitIdle(pool, 2);
  Counter busy;
  Flag release_first;
  Flag release_second;
  Add(pool, MakeItem(&tally_, 100, [&] {
        busy.Add();
        release_first.WaitFor();
      }));
  Add(pool, MakeItem(&tally_, 200, [&] {
        busy.Add();
        release_second.WaitFor();
      }));
  ASSERT_TRUE(busy.WaitFor(2));
  for (int id = 1; id <= 5; ++id) Add(pool, MakeItem(&tally_, id));

  release_first.Set();
  ASSERT_TRUE(tally_.executed.WaitFor(6));
  std::vector<int> started = tally_.Started();
  ASSERT_EQ(started.size(), 7u);
  EXPECT_EQ(std::vector<int>(started.begin() + 2, started.end()),
            (std::vector<int>{1, 2, 3, 4, 5}));
  // Each destroyed by the worker right after it ran.
  EXPECT_TRUE(tally_.destroyed.WaitFor(6));
  release_second.Set();
  ASSERT_TRUE(tally_.executed.WaitFor(7));
  pool.Stop();
  EXPECT_EQ(tally_.executed.Get(), 7);
  EXPECT_EQ(tally_.destroyed.Get(), 7);
}

// Both workers free up while five items wait: each runs exactly once.
TEST_F(ThreadPoolTest, ItemsQueuedWhileBusyRunOnceOnBothWorkers) {
  CThreadPool pool(&owner_, 2);
  StartAndWaitIdle(pool, 2);
  Counter busy;
  Flag release;
  for (int id = 100; id <= 200; id += 100) {
    Add(pool, MakeItem(&tally_, id, [&] {
          busy.Add();
          release.WaitFor();
        }));
  }
  ASSERT_TRUE(busy.WaitFor(2));
  for (int id = 1; id <= 5; ++id) Add(pool, MakeItem(&tally_, id));
  release.Set();
  ASSERT_TRUE(tally_.executed.WaitFor(7));
  pool.Stop();
  std::vector<int> started = tally_.Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 5, 100, 200}));
  EXPECT_EQ(tally_.destroyed.Get(), 7);
}

TEST_F(ThreadPoolTest, CountZeroRunsTwiceTheProcessors) {
  RecordingOwner owner;
  CThreadPool pool(&owner, 0);
  const int32_t expected =
      CThreadPool::ThreadCountFor(0, std::thread::hardware_concurrency());
  ASSERT_GE(expected, 2);
  EXPECT_EQ(pool.GetThreadCount(), expected);
  ASSERT_TRUE(pool.Start());
  EXPECT_TRUE(owner.starts.WaitFor(expected));
  pool.Stop();
  EXPECT_EQ(owner.starts.Get(), expected);
  EXPECT_EQ(owner.ends.Get(), expected);
}

TEST_F(ThreadPoolTest, GetReqQueueNeedsAPlace) {
  RecordingOwner owner;
  CThreadPool pool(&owner, 1);
  EXPECT_EQ(pool.GetReqQueue(nullptr), E_FAIL);
  std::shared_ptr<CReqQueue> queue;
  EXPECT_EQ(pool.GetReqQueue(&queue), 0);
  EXPECT_NE(queue, nullptr);
}

TEST_F(ThreadPoolTest, FailedThreadStartEndsTheWorkerSilently) {
  RecordingOwner owner;
  owner.start_status = -1;
  Tally tally;
  {
    CThreadPool pool(&owner, 1);
    ASSERT_TRUE(pool.Start());
    ASSERT_TRUE(owner.starts.WaitFor(1));
    std::unique_ptr<CRequest> item = MakeItem(&tally, 1);
    ASSERT_TRUE(pool.AddRequest(item));
    EXPECT_FALSE(tally.executed.WaitFor(1, kShortWatch));
    pool.Stop();
  }
  EXPECT_EQ(owner.ends.Get(), 0);
  EXPECT_EQ(tally.executed.Get(), 0);
  EXPECT_EQ(tally.destroyed.Get(), 1);
}

TEST_F(ThreadPoolTest, NegativeRequestStatusEndsTheWorker) {
  RecordingOwner owner;
  owner.request_status = -1;
  Tally tally;
  CThreadPool pool(&owner, 1);
  ASSERT_TRUE(pool.Start());
  std::unique_ptr<CRequest> first = MakeItem(&tally, 1);
  ASSERT_TRUE(pool.AddRequest(first));
  ASSERT_TRUE(owner.ends.WaitFor(1));
  std::unique_ptr<CRequest> second = MakeItem(&tally, 2);
  ASSERT_TRUE(pool.AddRequest(second));
  EXPECT_FALSE(tally.executed.WaitFor(2, kShortWatch));
  pool.Stop();
  EXPECT_EQ(tally.executed.Get(), 1);
  EXPECT_EQ(tally.destroyed.Get(), 2);
  EXPECT_EQ(owner.ends.Get(), 1);
}

// A worker stuck in an item that ignores its stop token is abandoned after
// the bound; the pool goes on, is destroyed, and the worker later ends
// without calling its owner, without taking the item queued behind, and
// without touching anything freed.
TEST_F(ThreadPoolTest, StuckWorkerIsAbandonedAfterTheBound) {
  SetThreadStopBoundForTesting(milliseconds(100));
  RecordingOwner owner;
  Tally tally;
  Flag entered;
  Flag release;
  const int abandoned_before = AbandonedThreadCount();
  auto pool = std::make_unique<CThreadPool>(&owner, 1);
  ASSERT_TRUE(pool->Start());
  std::unique_ptr<CRequest> stuck = MakeItem(&tally, 1, [&] {
    entered.Set();
    release.WaitFor();  // Deaf to the stop token.
  });
  std::unique_ptr<CRequest> behind = MakeItem(&tally, 2);
  ASSERT_TRUE(pool->AddRequest(stuck));
  ASSERT_TRUE(entered.WaitFor());
  ASSERT_TRUE(pool->AddRequest(behind));

  const auto stop_start = std::chrono::steady_clock::now();
  pool->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, kLongWait);
  EXPECT_EQ(AbandonedThreadCount(), abandoned_before + 1);
  EXPECT_EQ(tally.destroyed.Get(), 1);  // `behind`, cleared unexecuted.
  pool.reset();

  release.Set();
  ASSERT_TRUE(WaitForRunningEngineThreads(0, kLongWait));
  EXPECT_EQ(tally.executed.Get(), 1);
  EXPECT_EQ(tally.destroyed.Get(), 2);
  EXPECT_EQ(tally.Started(), std::vector<int>{1});
  EXPECT_EQ(owner.ends.Get(), 0);
}

}  // namespace
}  // namespace bek
