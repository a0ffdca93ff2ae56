/*
 * Checks a request queue from a single thread: the order items come out in, the event that adding
 * signals, and who destroys an item. A Tally shared with the items counts those executed and
 * destroyed, so ownership can be followed after an item is gone. Items taken out die with the
 * caller's pointer, the rest with Clear or the queue.
 */
#include "threads/req_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "threads/test_items.h"

namespace bek {
namespace {

using std::chrono::milliseconds;
using testing::MakeItem;
using testing::Tally;

TEST(ReqQueueTest, TakesInOrderOfAdding) {
  Tally tally;
  CReqQueue queue;
  for (int id = 1; id <= 3; ++id) EXPECT_TRUE(queue.Add(MakeItem(&tally, id)));
  EXPECT_EQ(queue.GetCount(), 3);
  for (int id = 1; id <= 3; ++id) {
    std::unique_ptr<CRequest> item;
    ASSERT_TRUE(queue.Take(&item));
    item->Execute();
    EXPECT_EQ(queue.GetCount(), 3 - id);
  }
  EXPECT_EQ(tally.Started(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(tally.destroyed.Get(), 3);

  // Starts out holding an item to show that a failed Take empties the pointer: the count goes from
  // 3 to 4.
  std::unique_ptr<CRequest> none = MakeItem(&tally, 9);
  EXPECT_FALSE(queue.Take(&none));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(tally.destroyed.Get(), 4);  // What `none` held before.
}

TEST(ReqQueueTest, RefusesANullItem) {
  CReqQueue queue;
  EXPECT_FALSE(queue.Add(nullptr));
  EXPECT_EQ(queue.GetCount(), 0);
  // A refused item must not signal either, or a worker would wake to an empty queue.
  EXPECT_FALSE(queue.WorkEvent().WaitFor(milliseconds(0)));
}

TEST(ReqQueueTest, EachAddSignalsTheWorkEvent) {
  Tally tally;
  CReqQueue queue;
  queue.Add(MakeItem(&tally, 1));
  EXPECT_TRUE(queue.WorkEvent().WaitFor(milliseconds(0)));
  EXPECT_FALSE(queue.WorkEvent().WaitFor(milliseconds(0)));
  // Adds while nobody waits leave one pending signal.
  queue.Add(MakeItem(&tally, 2));
  queue.Add(MakeItem(&tally, 3));
  EXPECT_TRUE(queue.WorkEvent().WaitFor(milliseconds(0)));
  EXPECT_FALSE(queue.WorkEvent().WaitFor(milliseconds(0)));
}

TEST(ReqQueueTest, ClearAndDestructionDestroyItemsUnexecuted) {
  Tally tally;
  {
    CReqQueue queue;
    queue.Add(MakeItem(&tally, 1));
    queue.Add(MakeItem(&tally, 2));
    queue.Clear();
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(tally.destroyed.Get(), 2);
    queue.Add(MakeItem(&tally, 3));
  }
  // Two went with Clear, the third with the queue at the end of the scope.
  EXPECT_EQ(tally.destroyed.Get(), 3);
  EXPECT_EQ(tally.executed.Get(), 0);
}

// An item whose destructor uses the queue: items are never destroyed under
// the queue's lock, so this must not deadlock.
TEST(ReqQueueTest, ItemDestructorMayUseTheQueue) {
  struct Reentrant : CRequest {
    explicit Reentrant(CReqQueue* q) : queue(q) {}
    ~Reentrant() override {
      // Anything Take hands over is destroyed as this destructor ends.
      std::unique_ptr<CRequest> other;
      queue->Take(&other);
    }
    CReqQueue* queue;
  };
  Tally tally;
  CReqQueue queue;
  queue.Add(std::make_unique<Reentrant>(&queue));
  queue.Add(MakeItem(&tally, 1));
  queue.Clear();
  // One, whether Clear itself or the nested Take got hold of the tallied item.
  EXPECT_EQ(tally.destroyed.Get(), 1);
}

}  // namespace
}  // namespace bek
