#include "notify/notify_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threads/sync_helpers.h"

namespace bek {
namespace {

using testing::Counter;
using testing::Flag;
using testing::kLongWait;
using testing::kShortWatch;

// Who received which command, in order of receipt.
class DeliveryLog {
 public:
  void Note(const std::string& who, int32_t cmd) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(who + ":" + std::to_string(cmd));
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> entries_;
};

// A lock held across a Fire, like the poll manager's, that a sink can try
// to take with a time-out (so a deadlock fails the test instead of hanging
// it). Built from a mutex and a condition variable: the sanitizer cannot
// follow std::timed_mutex's timed lock.
class HeldLock {
 public:
  void Lock() {
    std::unique_lock<std::mutex> lock(lock_);
    cv_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  bool TryLockFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!cv_.wait_for(lock, timeout, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Unlock() {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool held_ = false;  // Guarded by lock_.
};

using Hook = std::function<void(int32_t cmd)>;

class RecordingSink final : public IBEKNotify2 {
 public:
  RecordingSink(std::string name, DeliveryLog* log)
      : name_(std::move(name)), log_(log) {}

  void OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                unsigned char* data, int32_t& length) override {
    last_cookie = cookie;
    last_result = result;
    last_data = data;
    last_length = length;
    if (overwrite_length) length = *overwrite_length;
    calls.Add();
    if (log_) log_->Note(name_, cmd);
    if (hook) hook(cmd);
  }

  // Set before the sink is registered.
  Hook hook;
  Counter calls;
  // Written by deliveries; read by the test once they have ended.
  std::atomic<uint32_t> last_cookie{0};
  std::atomic<int32_t> last_result{0};
  std::atomic<unsigned char*> last_data{nullptr};
  std::atomic<int32_t> last_length{-1};
  // A sink that writes to its length reference.
  std::optional<int32_t> overwrite_length;

 private:
  const std::string name_;
  DeliveryLog* const log_;
};

class NotifyMgrTest : public ::testing::Test {
 protected:
  void Fire(int32_t cmd) {
    int32_t length = 0;
    mgr_.Fire(cmd, 77, 0, nullptr, length);
  }
  std::thread FireOnThread(int32_t cmd) {
    return std::thread([this, cmd] { Fire(cmd); });
  }
  std::vector<std::string> Log() { return log_.Entries(); }

  DeliveryLog log_;
  CNotifyMgr mgr_;
  RecordingSink a_{"A", &log_};
  RecordingSink b_{"B", &log_};
  RecordingSink c_{"C", &log_};
};

using Entries = std::vector<std::string>;

TEST_F(NotifyMgrTest, InitSucceedsAndFireWithNoSinkDoesNothing) {
  EXPECT_TRUE(mgr_.Init());
  Fire(1);
  EXPECT_TRUE(Log().empty());
}

TEST_F(NotifyMgrTest, DeliversInRegistrationOrderWithValuesUnchanged) {
  mgr_.AddSink(&a_, true);
  mgr_.AddSink(&b_, true);
  mgr_.AddSink(&c_, true);
  unsigned char block[4] = {1, 2, 3, 4};
  int32_t length = 4;
  mgr_.Fire(3, 0xDEADBEEFu, 9, block, length);
  EXPECT_EQ(Log(), (Entries{"A:3", "B:3", "C:3"}));
  for (RecordingSink* sink : {&a_, &b_, &c_}) {
    EXPECT_EQ(sink->last_cookie.load(), 0xDEADBEEFu);
    EXPECT_EQ(sink->last_result.load(), 9);
    EXPECT_EQ(sink->last_data.load(), block);  // Not copied.
    EXPECT_EQ(sink->last_length.load(), 4);
  }
  // Not freed or changed either: the block is still the caller's.
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(block[3], 4);
  EXPECT_EQ(length, 4);
}

TEST_F(NotifyMgrTest, ASinkWritingItsLengthDoesNotMisleadTheNext) {
  a_.overwrite_length = 100000;
  mgr_.AddSink(&a_, true);
  mgr_.AddSink(&b_, true);
  unsigned char block[4] = {1, 2, 3, 4};
  int32_t length = 4;
  mgr_.Fire(3, 1, 0, block, length);
  EXPECT_EQ(a_.last_length.load(), 4);
  EXPECT_EQ(b_.last_length.load(), 4);
  EXPECT_EQ(length, 4);
}

TEST_F(NotifyMgrTest, CookiesNameSinks) {
  const uint32_t a = mgr_.AddSink(&a_, true);
  const uint32_t b = mgr_.AddSink(&b_, true);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(mgr_.AddSink(&a_, true), a);

  // Many live sinks: all distinct, none 0.
  std::vector<std::unique_ptr<RecordingSink>> many;
  std::set<uint32_t> cookies{a, b};
  for (int i = 0; i < 500; ++i) {
    many.push_back(std::make_unique<RecordingSink>("S", nullptr));
    const uint32_t cookie = mgr_.AddSink(many.back().get(), true);
    EXPECT_NE(cookie, 0u);
    EXPECT_TRUE(cookies.insert(cookie).second) << "cookie " << cookie;
  }
}

// Cookies are not cut from 64-bit addresses: sinks whose addresses differ
// only above bit 31, or whose low 32 bits are 0, still get distinct cookies
// other than 0. (The addresses are never called: they are removed before
// any delivery.)
TEST_F(NotifyMgrTest, CookiesStayDistinctForWideAddresses) {
  static_assert(sizeof(void*) == 8, "64-bit pointers expected");
  const uintptr_t addresses[] = {0x100000000ull, 0x200000000ull,
                                 0x7f0000001000ull, 0x7f1000001000ull,
                                 0x1000ull};
  std::vector<uint32_t> cookies;
  std::set<uint32_t> distinct;
  for (uintptr_t address : addresses) {
    SCOPED_TRACE(::testing::Message() << std::hex << address);
    auto* sink = reinterpret_cast<IBEKNotify2*>(address);
    const uint32_t cookie = mgr_.AddSink(sink, true);
    EXPECT_NE(cookie, 0u);
    EXPECT_TRUE(distinct.insert(cookie).second);
    EXPECT_EQ(mgr_.AddSink(sink, true), cookie);
    cookies.push_back(cookie);
  }
  for (uint32_t cookie : cookies) {
    mgr_.RemoveSink(cookie, true);
    mgr_.RemoveSink(cookie, true);
  }
  mgr_.AddSink(&a_, true);
  Fire(1);
  EXPECT_EQ(Log(), (Entries{"A:1"}));
}

// A sink registered twice gets the same cookie and every result twice; one
// removal takes away its earlier registration only.
TEST_F(NotifyMgrTest, DuplicateRegistrationAndRemovalOfTheFirstMatch) {
  const uint32_t a = mgr_.AddSink(&a_, true);
  mgr_.AddSink(&b_, true);
  EXPECT_EQ(mgr_.AddSink(&a_, true), a);
  Fire(1);
  EXPECT_EQ(Log(), (Entries{"A:1", "B:1", "A:1"}));

  log_.Clear();
  mgr_.RemoveSink(a, true);
  Fire(2);
  EXPECT_EQ(Log(), (Entries{"B:2", "A:2"}));

  log_.Clear();
  mgr_.RemoveSink(a, true);
  Fire(3);
  EXPECT_EQ(Log(), (Entries{"B:3"}));
}

TEST_F(NotifyMgrTest, RemovingAnUnknownCookieChangesNothing) {
  const uint32_t a = mgr_.AddSink(&a_, true);
  mgr_.RemoveSink(0, true);
  mgr_.RemoveSink(a + 1000, true);
  mgr_.RemoveSink(a, false);  // Out of process: does nothing.
  Fire(1);
  EXPECT_EQ(Log(), (Entries{"A:1"}));
}

TEST_F(NotifyMgrTest, RefusedRegistrationsStoreNothing) {
  struct Case {
    const char* name;
    IBEKNotify2* sink;
    bool in_proc;
  } cases[] = {
      {"null sink", nullptr, true},
      {"out of process", &a_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mgr_.AddSink(c.sink, c.in_proc), 0u);
    Fire(1);
    EXPECT_TRUE(Log().empty());
  }
}

// B throws on the first result: C misses that one result only, and B stays
// registered.
TEST_F(NotifyMgrTest, ThrowingSinkCostsLaterSinksThatResultOnly) {
  b_.hook = [](int32_t cmd) {
    if (cmd == 1) throw std::runtime_error("sink failed");
  };
  mgr_.AddSink(&a_, true);
  mgr_.AddSink(&b_, true);
  mgr_.AddSink(&c_, true);
  Fire(1);
  Fire(2);
  EXPECT_EQ(Log(), (Entries{"A:1", "B:1", "A:2", "B:2", "C:2"}));
}

TEST_F(NotifyMgrTest, ChangeWaitsForALongDelivery) {
  Flag entered;
  Flag release;
  a_.hook = [&](int32_t) {
    entered.Set();
    release.WaitFor();
  };
  const uint32_t a = mgr_.AddSink(&a_, true);
  std::thread delivery = FireOnThread(1);
  ASSERT_TRUE(entered.WaitFor());

  std::future<void> removed =
      std::async(std::launch::async, [&] { mgr_.RemoveSink(a, true); });
  ASSERT_TRUE(mgr_.WaitForWaitingChangeForTesting(kLongWait));
  EXPECT_EQ(removed.wait_for(kShortWatch), std::future_status::timeout);
  release.Set();
  EXPECT_EQ(removed.wait_for(kLongWait), std::future_status::ready);
  delivery.join();
  Fire(2);
  EXPECT_EQ(Log(), (Entries{"A:1"}));
}

// A delivery that starts while a change waits for an earlier delivery does
// not wait for the change, and already sees its effect.
TEST_F(NotifyMgrTest, DeliveriesStartingWhileAChangeWaitsSeeItAtOnce) {
  Flag entered;
  Flag release;
  a_.hook = [&](int32_t cmd) {
    if (cmd == 1) {
      entered.Set();
      release.WaitFor();
    }
  };
  mgr_.AddSink(&a_, true);
  std::thread first = FireOnThread(1);
  ASSERT_TRUE(entered.WaitFor());
  std::future<void> change =
      std::async(std::launch::async, [&] { mgr_.AddSink(&b_, true); });
  ASSERT_TRUE(mgr_.WaitForWaitingChangeForTesting(kLongWait));
  Fire(2);
  EXPECT_EQ(Log(), (Entries{"A:1", "A:2", "B:2"}));
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(0)),
            std::future_status::timeout);
  release.Set();
  first.join();
  EXPECT_EQ(change.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(Log(), (Entries{"A:1", "A:2", "B:2"}));
}

// A change waits only for deliveries that began before it: it returns while
// a delivery that began after it still runs, so a stream of deliveries
// cannot hold changes back.
TEST_F(NotifyMgrTest, ChangeDoesNotWaitForLaterDeliveries) {
  Flag release_first;
  Flag second_entered;
  Flag release_second;
  a_.hook = [&](int32_t cmd) {
    if (cmd == 1) release_first.WaitFor();
  };
  c_.hook = [&](int32_t cmd) {
    if (cmd == 2) {
      second_entered.Set();
      release_second.WaitFor();
    }
  };
  mgr_.AddSink(&a_, true);
  mgr_.AddSink(&c_, true);
  std::thread first = FireOnThread(1);
  ASSERT_TRUE(a_.calls.WaitFor(1));
  std::future<void> change =
      std::async(std::launch::async, [&] { mgr_.AddSink(&b_, true); });
  ASSERT_TRUE(mgr_.WaitForWaitingChangeForTesting(kLongWait));
  std::thread second = FireOnThread(2);
  ASSERT_TRUE(second_entered.WaitFor());
  release_first.Set();
  first.join();
  EXPECT_EQ(change.wait_for(kLongWait), std::future_status::ready);
  release_second.Set();
  second.join();
  EXPECT_EQ(Log(), (Entries{"A:1", "A:2", "C:2", "C:1", "B:2"}));
}

// Two changes while deliveries that walk two different registries run: the
// first waits only for the delivery that began before it, the second for
// both, whichever ends first.
TEST_F(NotifyMgrTest, ChangesWaitForTheDeliveriesOfEveryEarlierRegistry) {
  for (const bool older_ends_first : {true, false}) {
    SCOPED_TRACE(older_ends_first ? "older delivery ends first"
                                  : "newer delivery ends first");
    CNotifyMgr mgr;
    Flag entered[2];
    Flag release[2];
    RecordingSink slow("S", nullptr);
    slow.hook = [&](int32_t cmd) {
      if (cmd < 0 || cmd > 1) return;
      entered[cmd].Set();
      release[cmd].WaitFor();
    };
    mgr.AddSink(&slow, true);
    auto fire_on_thread = [&mgr](int32_t cmd) {
      return std::thread([&mgr, cmd] {
        int32_t length = 0;
        mgr.Fire(cmd, 77, 0, nullptr, length);
      });
    };
    std::thread older = fire_on_thread(0);
    ASSERT_TRUE(entered[0].WaitFor());
    std::future<void> first =
        std::async(std::launch::async, [&] { mgr.AddSink(&a_, true); });
    ASSERT_TRUE(mgr.WaitForWaitingChangeForTesting(kLongWait, 1));
    std::thread newer = fire_on_thread(1);  // Walks the registry with A.
    ASSERT_TRUE(entered[1].WaitFor());
    std::future<void> second =
        std::async(std::launch::async, [&] { mgr.AddSink(&b_, true); });
    ASSERT_TRUE(mgr.WaitForWaitingChangeForTesting(kLongWait, 2));

    release[older_ends_first ? 0 : 1].Set();
    if (older_ends_first) {
      EXPECT_EQ(first.wait_for(kLongWait), std::future_status::ready);
    } else {
      EXPECT_EQ(first.wait_for(kShortWatch), std::future_status::timeout);
    }
    EXPECT_EQ(second.wait_for(kShortWatch), std::future_status::timeout);
    release[older_ends_first ? 1 : 0].Set();
    EXPECT_EQ(first.wait_for(kLongWait), std::future_status::ready);
    EXPECT_EQ(second.wait_for(kLongWait), std::future_status::ready);
    older.join();
    newer.join();
    EXPECT_EQ(slow.calls.Get(), 2);
    EXPECT_EQ(a_.calls.Get(), older_ends_first ? 1 : 2);
  }
}

// A sink of one manager that fires another, whose sink fires the first
// again and changes both registries: each change waits for the end of the
// outermost delivery of its own manager on that thread, and nothing waits
// for a delivery of the same thread.
TEST_F(NotifyMgrTest, DeliveriesOfTwoManagersNestOnOneThread) {
  CNotifyMgr other;
  RecordingSink x("X", &log_);
  x.hook = [&](int32_t cmd) {
    if (cmd != 5) return;
    Fire(6);                   // The first manager, nested.
    mgr_.AddSink(&c_, true);   // Inside its delivery: applied after Fire(1).
    other.AddSink(&b_, true);  // Applied when other's Fire(5) ends.
  };
  a_.hook = [&](int32_t cmd) {
    if (cmd != 1) return;
    int32_t length = 0;
    other.Fire(5, 77, 0, nullptr, length);
    other.Fire(7, 77, 0, nullptr, length);
  };
  mgr_.AddSink(&a_, true);
  other.AddSink(&x, true);
  Fire(1);
  EXPECT_EQ(Log(), (Entries{"A:1", "X:5", "A:6", "X:7", "B:7"}));
  log_.Clear();
  Fire(2);
  EXPECT_EQ(Log(), (Entries{"A:2", "C:2"}));
}

// Changes made from inside OnResult return at once (AddSink with the cookie
// the sink keeps) and take effect when the delivery has ended.
TEST_F(NotifyMgrTest, ReentrantChangesTakeEffectAfterTheDelivery) {
  uint32_t a = 0;
  std::atomic<uint32_t> b_inside{0};
  a_.hook = [&](int32_t cmd) {
    if (cmd != 1) return;
    b_inside = mgr_.AddSink(&b_, true);
    mgr_.RemoveSink(a, true);
  };
  a = mgr_.AddSink(&a_, true);
  mgr_.AddSink(&c_, true);
  Fire(1);
  EXPECT_EQ(Log(), (Entries{"A:1", "C:1"}));  // Unchanged during delivery.
  EXPECT_NE(b_inside.load(), 0u);
  EXPECT_EQ(mgr_.AddSink(&b_, true), b_inside.load());  // Same sink.

  log_.Clear();
  Fire(2);
  EXPECT_EQ(Log(), (Entries{"C:2", "B:2", "B:2"}));
}

// A change that waited for a delivery returns with the changes made inside
// that delivery in effect: a sink that removed itself is not called by a
// delivery that begins afterwards on another thread. Rounds, since the fault
// this guards against (the delivery counted as ended before its sinks'
// changes were applied) showed only when the waiting thread ran first.
TEST_F(NotifyMgrTest, AWaitForADeliveryFindsItsReentrantChangesApplied) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    CNotifyMgr mgr;
    DeliveryLog log;
    RecordingSink leaving("L", &log);
    RecordingSink fence("F", &log);
    uint32_t cookie = 0;
    leaving.hook = [&](int32_t cmd) {
      if (cmd != 1) return;
      mgr.RemoveSink(cookie, true);
      // Returns only once the fence's change waits for this delivery.
      EXPECT_TRUE(mgr.WaitForWaitingChangeForTesting(kLongWait));
    };
    cookie = mgr.AddSink(&leaving, true);
    std::thread delivery([&] {
      int32_t length = 0;
      mgr.Fire(1, 77, 0, nullptr, length);
    });
    // The delivery is under way (L was called); the fence's change waits
    // for it to end.
    ASSERT_TRUE(leaving.calls.WaitFor(1));
    mgr.AddSink(&fence, true);
    int32_t length = 0;
    mgr.Fire(2, 77, 0, nullptr, length);
    delivery.join();
    EXPECT_EQ(log.Entries(), (Entries{"L:1", "F:2"}));
  }
}

// A sink that removes itself from inside its OnResult may be freed once
// that Fire has returned (no other delivery ran): later deliveries never
// reach it.
TEST_F(NotifyMgrTest, SinkRemovedInsideItsDeliveryMayBeFreedAfterFire) {
  auto leaving = std::make_unique<RecordingSink>("L", &log_);
  uint32_t cookie = 0;
  leaving->hook = [&](int32_t) { mgr_.RemoveSink(cookie, true); };
  mgr_.AddSink(&a_, true);
  cookie = mgr_.AddSink(leaving.get(), true);
  mgr_.AddSink(&b_, true);
  Fire(1);
  leaving.reset();
  Fire(2);
  EXPECT_EQ(Log(), (Entries{"A:1", "L:1", "B:1", "A:2", "B:2"}));
}

// A sink changing the registry, or firing again, while another thread's
// change waits for this very delivery: neither may wait behind that change.
TEST_F(NotifyMgrTest, ReentrantCallsDoNotWaitBehindAWaitingChange) {
  Flag change_waiting;
  std::atomic<uint32_t> c_inside{0};
  a_.hook = [&](int32_t cmd) {
    if (cmd != 1) return;
    change_waiting.WaitFor();
    Fire(10);  // Nested delivery.
    c_inside = mgr_.AddSink(&c_, true);
  };
  mgr_.AddSink(&a_, true);
  std::thread delivery = FireOnThread(1);
  ASSERT_TRUE(a_.calls.WaitFor(1));
  std::thread change([&] { mgr_.AddSink(&b_, true); });
  ASSERT_TRUE(mgr_.WaitForWaitingChangeForTesting(kLongWait));
  change_waiting.Set();
  delivery.join();
  change.join();
  EXPECT_NE(c_inside.load(), 0u);

  log_.Clear();
  Fire(2);
  // B's change was made first: C's was applied once its delivery ended.
  EXPECT_EQ(Log(), (Entries{"A:2", "B:2", "C:2"}));
}

// The poll manager delivers while holding its own lock, and a sink on a
// worker may take that lock (cancelling or releasing a request from its
// OnResult). A delivery made under that lock must not wait behind a change
// that itself waits for the worker's delivery, or the three wait on each
// other for ever.
TEST_F(NotifyMgrTest, DeliveryUnderALockDoesNotWaitBehindAWaitingChange) {
  HeldLock held_across_fire;
  Flag lock_holder_firing;
  std::atomic<bool> sink_got_lock{false};
  a_.hook = [&](int32_t cmd) {
    if (cmd != 1) return;
    ASSERT_TRUE(lock_holder_firing.WaitFor());
    if (held_across_fire.TryLockFor(kLongWait)) {
      sink_got_lock = true;
      held_across_fire.Unlock();
    }
  };
  mgr_.AddSink(&a_, true);
  std::thread worker = FireOnThread(1);
  ASSERT_TRUE(a_.calls.WaitFor(1));
  std::thread host([&] { mgr_.AddSink(&b_, true); });
  ASSERT_TRUE(mgr_.WaitForWaitingChangeForTesting(kLongWait));
  std::thread poller([&] {
    held_across_fire.Lock();
    lock_holder_firing.Set();
    Fire(2);
    held_across_fire.Unlock();
  });
  worker.join();
  poller.join();
  host.join();
  EXPECT_TRUE(sink_got_lock);

  log_.Clear();
  Fire(3);
  EXPECT_EQ(Log(), (Entries{"A:3", "B:3"}));
}

// The same lock, and a sink on the lock holder's thread that changes the
// registry: that change, applied when the holder's delivery ends, must not
// wait for the worker's delivery, which waits for the lock.
TEST_F(NotifyMgrTest, ChangeMadeInADeliveryUnderALockDoesNotWaitForOthers) {
  HeldLock held_across_fire;
  Flag lock_holder_firing;
  std::atomic<bool> sink_got_lock{false};
  a_.hook = [&](int32_t cmd) {
    if (cmd != 1) return;
    ASSERT_TRUE(lock_holder_firing.WaitFor());
    if (held_across_fire.TryLockFor(kLongWait)) {
      sink_got_lock = true;
      held_across_fire.Unlock();
    }
  };
  uint32_t b = 0;
  b_.hook = [&](int32_t cmd) {
    if (cmd == 2) mgr_.RemoveSink(b, true);
  };
  mgr_.AddSink(&a_, true);
  b = mgr_.AddSink(&b_, true);
  std::thread worker = FireOnThread(1);
  ASSERT_TRUE(a_.calls.WaitFor(1));
  std::thread poller([&] {
    held_across_fire.Lock();
    lock_holder_firing.Set();
    Fire(2);
    held_across_fire.Unlock();
  });
  worker.join();
  poller.join();
  EXPECT_TRUE(sink_got_lock);

  log_.Clear();
  Fire(3);
  EXPECT_EQ(Log(), (Entries{"A:3"}));
}

// Deliveries share the registry: four threads are inside OnResult at once.
TEST_F(NotifyMgrTest, DeliveriesRunInParallel) {
  constexpr int kThreads = 4;
  Counter inside;
  Counter met;
  a_.hook = [&](int32_t) {
    inside.Add();
    if (inside.WaitFor(kThreads)) met.Add();
  };
  mgr_.AddSink(&a_, true);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(FireOnThread(i));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(met.Get(), kThreads);
}

// Deliveries on several threads while the registry changes: the permanent
// sink sees every result, and nothing races.
TEST_F(NotifyMgrTest, DeliveriesAndChangesFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kFires = 300;
  RecordingSink steady("steady", nullptr);
  RecordingSink coming("coming", nullptr);
  mgr_.AddSink(&steady, true);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    while (!done) {
      const uint32_t cookie = mgr_.AddSink(&coming, true);
      mgr_.RemoveSink(cookie, true);
    }
  });
  std::vector<std::thread> firers;
  for (int t = 0; t < kThreads; ++t) {
    firers.emplace_back([&] {
      for (int i = 0; i < kFires; ++i) Fire(i);
    });
  }
  for (std::thread& t : firers) t.join();
  done = true;
  changer.join();
  EXPECT_EQ(steady.calls.Get(), kThreads * kFires);
}

}  // namespace
}  // namespace bek
