#include "threads/jt_thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "threads/stop_token.h"
#include "threads/test_items.h"

namespace bek {
namespace {

using testing::Counter;
using testing::Flag;
using testing::kLongWait;
using testing::kShortWatch;
using testing::MakeItem;
using testing::Tally;
using testing::WaitForOwnStop;

class JTThreadPoolTest : public ::testing::Test {
 protected:
  // Queues an item and expects the pool to take it.
  void Queue(std::unique_ptr<CRequest> item) {
    ASSERT_TRUE(pool_.QueueRequest(item));
    EXPECT_EQ(item, nullptr);
  }

  Tally tally_;
  CJTThreadPool pool_;
};

TEST_F(JTThreadPoolTest, RefusedItemsStayWithTheCaller) {
  std::unique_ptr<CRequest> item = MakeItem(&tally_, 1);
  CRequest* const held = item.get();
  EXPECT_FALSE(pool_.QueueRequest(item));  // No pool yet.
  EXPECT_EQ(item.get(), held);
  EXPECT_FALSE(pool_.StartPool());

  ASSERT_TRUE(pool_.CreatePool(2));
  std::unique_ptr<CRequest> none;
  EXPECT_FALSE(pool_.QueueRequest(none));
  item.reset();
  EXPECT_EQ(tally_.destroyed.Get(), 1);
  EXPECT_EQ(tally_.executed.Get(), 0);
}

TEST_F(JTThreadPoolTest, ManyItemsOnBothWorkersRunOnceEach) {
  constexpr int kItems = 200;
  ASSERT_TRUE(pool_.CreatePool(2));
  ASSERT_TRUE(pool_.StartPool());
  for (int id = 0; id < kItems; ++id) Queue(MakeItem(&tally_, id));
  ASSERT_TRUE(tally_.executed.WaitFor(kItems));
  pool_.StopPool();
  std::vector<int> started = tally_.Started();
  std::sort(started.begin(), started.end());
  for (int id = 0; id < kItems; ++id) ASSERT_EQ(started[id], id);
  EXPECT_EQ(tally_.executed.Get(), kItems);
  EXPECT_EQ(tally_.destroyed.Get(), kItems);
}

TEST_F(JTThreadPoolTest, ThrowingItemDoesNotStopItsWorker) {
  ASSERT_TRUE(pool_.CreatePool(1));
  ASSERT_TRUE(pool_.StartPool());
  Queue(MakeItem(&tally_, 1, [] { throw std::runtime_error("item failed"); }));
  Queue(MakeItem(&tally_, 2, [] { throw 42; }));
  Queue(MakeItem(&tally_, 3));
  ASSERT_TRUE(tally_.executed.WaitFor(1));  // Only the last one counts.
  EXPECT_EQ(tally_.Started(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(tally_.destroyed.WaitFor(3));
}

// The running item watches its stop token, so StopPool ends it promptly;
// the items queued behind it are destroyed without running.
TEST_F(JTThreadPoolTest, StopPoolDestroysQueuedItemsUnexecuted) {
  ASSERT_TRUE(pool_.CreatePool(1));
  ASSERT_TRUE(pool_.StartPool());
  Flag entered;
  Flag saw_stop;
  const int abandoned_before = AbandonedThreadCount();
  Queue(MakeItem(&tally_, 1, [&] {
    entered.Set();
    if (WaitForOwnStop()) saw_stop.Set();
  }));
  ASSERT_TRUE(entered.WaitFor());
  for (int id = 2; id <= 4; ++id) Queue(MakeItem(&tally_, id));

  const auto stop_start = std::chrono::steady_clock::now();
  pool_.StopPool();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start,
            std::chrono::milliseconds(kThreadStopBoundMs));
  EXPECT_TRUE(saw_stop.IsSet());
  EXPECT_EQ(AbandonedThreadCount(), abandoned_before);
  EXPECT_EQ(tally_.Started(), std::vector<int>{1});
  EXPECT_EQ(tally_.destroyed.Get(), 4);

  pool_.StopPool();  // Nothing left to stop.
  EXPECT_EQ(tally_.destroyed.Get(), 4);
}

TEST_F(JTThreadPoolTest, StartPoolAfterStopPoolStartsAFreshSet) {
  ASSERT_TRUE(pool_.CreatePool(2));
  ASSERT_TRUE(pool_.StartPool());
  pool_.StopPool();
  // Queued while stopped: accepted, then destroyed by the next start.
  Queue(MakeItem(&tally_, 1));
  EXPECT_FALSE(tally_.executed.WaitFor(1, kShortWatch));
  ASSERT_TRUE(pool_.StartPool());
  EXPECT_EQ(tally_.destroyed.Get(), 1);
  Queue(MakeItem(&tally_, 2));
  ASSERT_TRUE(tally_.executed.WaitFor(1));
  EXPECT_EQ(tally_.Started(), std::vector<int>{2});
}

TEST_F(JTThreadPoolTest, CreatePoolAgainReplacesTheEarlierPool) {
  ASSERT_TRUE(pool_.CreatePool(1));
  ASSERT_TRUE(pool_.StartPool());
  Queue(MakeItem(&tally_, 1));
  ASSERT_TRUE(tally_.executed.WaitFor(1));
  ASSERT_TRUE(pool_.CreatePool(2));
  // The replacement has not been started yet.
  Queue(MakeItem(&tally_, 2));
  EXPECT_FALSE(tally_.executed.WaitFor(2, kShortWatch));
  ASSERT_TRUE(pool_.StartPool());
  Queue(MakeItem(&tally_, 3));
  ASSERT_TRUE(tally_.executed.WaitFor(2));
  EXPECT_EQ(tally_.Started(), (std::vector<int>{1, 3}));
}

// An item that stops its own pool cannot wait for its own worker: StopPool
// returns, the other worker is stopped normally, the queued items go, and
// the item's worker ends after the item without calling the pool again.
// The pool can then be started afresh.
TEST_F(JTThreadPoolTest, StopPoolFromAnItemDoesNotDeadlock) {
  ASSERT_TRUE(pool_.CreatePool(2));
  ASSERT_TRUE(pool_.StartPool());
  const int abandoned_before = AbandonedThreadCount();
  Flag stopped;
  Queue(MakeItem(&tally_, 1, [&] {
    pool_.StopPool();
    stopped.Set();
  }));
  ASSERT_TRUE(stopped.WaitFor());
  ASSERT_TRUE(WaitForRunningEngineThreads(0, kLongWait));
  // The item's own worker was let go, not waited for.
  EXPECT_EQ(AbandonedThreadCount(), abandoned_before + 1);
  EXPECT_EQ(tally_.destroyed.Get(), 1);

  Queue(MakeItem(&tally_, 2));
  EXPECT_FALSE(tally_.executed.WaitFor(2, kShortWatch));
  ASSERT_TRUE(pool_.StartPool());
  Queue(MakeItem(&tally_, 3));
  ASSERT_TRUE(tally_.executed.WaitFor(2));
  EXPECT_EQ(tally_.Started(), (std::vector<int>{1, 3}));
}

TEST_F(JTThreadPoolTest, WorkersPublishAStopToken) {
  ASSERT_TRUE(pool_.CreatePool(1));
  ASSERT_TRUE(pool_.StartPool());
  Flag possible;
  Queue(MakeItem(&tally_, 1, [&] {
    if (CurrentStopToken().stop_possible() &&
        !CurrentStopToken().stop_requested()) {
      possible.Set();
    }
  }));
  ASSERT_TRUE(tally_.executed.WaitFor(1));
  EXPECT_TRUE(possible.IsSet());
}

TEST_F(JTThreadPoolTest, DestroyingTheAdapterStopsThePool) {
  Flag entered;
  Flag saw_stop;
  {
    CJTThreadPool pool;
    ASSERT_TRUE(pool.CreatePool(1));
    ASSERT_TRUE(pool.StartPool());
    std::unique_ptr<CRequest> item = MakeItem(&tally_, 1, [&] {
      entered.Set();
      if (WaitForOwnStop()) saw_stop.Set();
    });
    ASSERT_TRUE(pool.QueueRequest(item));
    std::unique_ptr<CRequest> behind = MakeItem(&tally_, 2);
    ASSERT_TRUE(entered.WaitFor());
    ASSERT_TRUE(pool.QueueRequest(behind));
  }
  EXPECT_TRUE(saw_stop.IsSet());
  EXPECT_EQ(tally_.Started(), std::vector<int>{1});
  EXPECT_EQ(tally_.destroyed.Get(), 2);
  EXPECT_EQ(RunningEngineThreadCount(), 0);
}

}  // namespace
}  // namespace bek
