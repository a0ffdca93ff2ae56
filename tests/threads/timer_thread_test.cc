/*
 * Runs real timer threads against a recording owner to check when ticks come, what ends the loop,
 * and what Stop waits for and returns. The timer calls the owner on its own thread; the owner
 * counts its callbacks and records a time span per tick, while the test thread waits on those
 * counters. Tests set the owner's plain fields before Start and read the spans after Stop has
 * returned true. Where Stop gives the thread up instead, the test waits until no engine thread
 * runs, because that thread still uses the test's locals.
 */
#include "threads/timer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "threads/stop_token.h"
#include "threads/sync_helpers.h"

namespace bek {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::Counter;
using testing::Flag;
using testing::kLongWait;
using testing::kShortWatch;
using testing::WaitForOwnStop;

// Steady-clock waits may end a hair early after rounding; ticks are judged
// with this much slack.
constexpr milliseconds kSlack{2};

// A timer owner that records its callbacks. `on_tick` (set before Start)
// runs inside each tick with the tick's number, counting from 1.
class TickOwner : public ITimerThreadRunnable {
 public:
  int32_t OnTimerStart() override {
    // Counted before the throw, so a test can wait for the call even when the start fails.
    starts.Add();
    if (throw_at_start) throw std::runtime_error("start failed");
    return start_status;
  }
  int32_t OnTimer() override {
    const Clock::time_point began = Clock::now();
    // Add returns the new total, so the first tick gets 1. The count rises when a tick begins:
    // ticks.WaitFor(4) can return while tick 4 is still running and has no span yet.
    const int n = ticks.Add();
    int32_t status = 0;
    struct Record {
      TickOwner* self;
      Clock::time_point began;
      // A destructor writes the span, so a tick that leaves by an exception is recorded just like
      // one that returns.
      ~Record() {
        std::lock_guard<std::mutex> guard(self->lock);
        self->tick_spans.push_back({began, Clock::now()});
      }
    } record{this, began};
    if (on_tick) status = on_tick(n);
    return status;
  }
  int32_t OnTimerEnd() override {
    ends.Add();
    return 0;
  }

  struct Span {
    Clock::time_point begin;
    Clock::time_point end;
  };
  std::vector<Span> Spans() {
    std::lock_guard<std::mutex> guard(lock);
    return tick_spans;
  }

  // These three fields have no lock or atomic, yet the timer thread reads them, so they must be
  // set before Start.
  int32_t start_status = 0;
  bool throw_at_start = false;
  std::function<int32_t(int)> on_tick;
  Counter starts;
  Counter ticks;
  Counter ends;

  std::mutex lock;
  std::vector<Span> tick_spans;  // Guarded by lock.
};

class TimerThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The bound is not part of the fixture and would carry over into the next test. TearDown also
    // runs after a failed ASSERT has left the test body early.
    SetThreadStopBoundForTesting(milliseconds(kThreadStopBoundMs));
  }
};

TEST_F(TimerThreadTest, StartsWithAOneSecondInterval) {
  TickOwner owner;
  CTimerThread timer(&owner);
  EXPECT_EQ(timer.interval.load(), 1000u);
  EXPECT_TRUE(timer.Stop());  // Nothing ran.
}

// Ticks start the interval plus the previous tick's duration apart.
TEST_F(TimerThreadTest, DelayIsCountedFromTheEndOfTheTick) {
  constexpr milliseconds kInterval{40};
  constexpr milliseconds kTickTime{60};
  TickOwner owner;
  owner.on_tick = [&](int) {
    std::this_thread::sleep_for(kTickTime);  // A tick that takes long.
    return 0;
  };
  CTimerThread timer(&owner);
  timer.interval = kInterval.count();
  const Clock::time_point started = Clock::now();
  ASSERT_TRUE(timer.Start());
  ASSERT_TRUE(owner.ticks.WaitFor(4));
  // The fourth tick may only have begun. Stop lets it finish, which is why four spans can be
  // expected below.
  ASSERT_TRUE(timer.Stop());

  std::vector<TickOwner::Span> spans = owner.Spans();
  ASSERT_GE(spans.size(), 4u);
  // The first tick also waits a full interval: at least 38 ms (40 less 2 of slack) after the time
  // taken just before Start.
  EXPECT_GE(spans[0].begin - started, kInterval - kSlack);
  for (size_t i = 1; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(spans[i].begin - spans[i - 1].end, kInterval - kSlack);
    // With a 60 ms tick and a 40 ms interval, starts lie at least 98 ms apart. A delay counted
    // from the start of a tick would already be over when the tick ends.
    EXPECT_GE(spans[i].begin - spans[i - 1].begin,
              kInterval + kTickTime - kSlack);
  }
  EXPECT_EQ(owner.ends.Get(), 1);
}

TEST_F(TimerThreadTest, StopDuringAWaitReturnsAtOnce) {
  TickOwner owner;
  CTimerThread timer(&owner);
  // A minute is far longer than the test should last, so Stop has to cut the wait short and no
  // tick is due before it.
  timer.interval = 60000;
  ASSERT_TRUE(timer.Start());
  ASSERT_TRUE(owner.starts.WaitFor(1));
  const Clock::time_point stop_start = Clock::now();
  EXPECT_TRUE(timer.Stop());
  EXPECT_LT(Clock::now() - stop_start, milliseconds(kThreadStopBoundMs));
  EXPECT_EQ(owner.ticks.Get(), 0);
  EXPECT_EQ(owner.ends.Get(), 1);
}

TEST_F(TimerThreadTest, StopDuringATickWaitsForTheTick) {
  TickOwner owner;
  Flag entered;
  Flag release;
  owner.on_tick = [&](int n) {
    if (n == 1) {
      entered.Set();
      release.WaitFor();
    }
    return 0;
  };
  CTimerThread timer(&owner);
  timer.interval = 1;
  ASSERT_TRUE(timer.Start());
  ASSERT_TRUE(entered.WaitFor());
  // Stop blocks until the tick ends, so it needs a thread of its own while this one holds the
  // tick. Without launch::async the call could be deferred, and wait_for would then report
  // deferred instead of timeout.
  std::future<bool> stopped =
      std::async(std::launch::async, [&] { return timer.Stop(); });
  EXPECT_EQ(stopped.wait_for(kShortWatch), std::future_status::timeout);
  release.Set();
  EXPECT_TRUE(stopped.get());
  // At a 1 ms interval a second tick would soon follow the release if the pending stop were not
  // noticed first.
  EXPECT_EQ(owner.ticks.Get(), 1);
  EXPECT_EQ(owner.ends.Get(), 1);
}

TEST_F(TimerThreadTest, ThrowingTickIsFollowedByTheNext) {
  constexpr milliseconds kInterval{10};
  TickOwner owner;
  owner.on_tick = [](int n) -> int32_t {
    if (n == 1) throw std::runtime_error("tick failed");
    return 0;
  };
  CTimerThread timer(&owner);
  timer.interval = kInterval.count();
  ASSERT_TRUE(timer.Start());
  ASSERT_TRUE(owner.ticks.WaitFor(2));
  ASSERT_TRUE(timer.Stop());
  std::vector<TickOwner::Span> spans = owner.Spans();
  ASSERT_GE(spans.size(), 2u);
  // The end of the first span was taken while the exception unwound, so this shows that a failed
  // tick is followed by a full wait and not by an immediate retry.
  EXPECT_GE(spans[1].begin - spans[0].end, kInterval - kSlack);
}

TEST_F(TimerThreadTest, NegativeTickStatusEndsTheLoop) {
  TickOwner owner;
  owner.on_tick = [](int) { return -1; };
  CTimerThread timer(&owner);
  timer.interval = 1;
  ASSERT_TRUE(timer.Start());
  // A negative tick status still leads to OnTimerEnd, unlike a failed OnTimerStart.
  ASSERT_TRUE(owner.ends.WaitFor(1));
  EXPECT_FALSE(owner.ticks.WaitFor(2, kShortWatch));
  EXPECT_TRUE(timer.Start());  // The ended thread stays recorded until Stop.
  EXPECT_TRUE(timer.Stop());
  // Still one start: the second Start returned true without launching a new thread.
  EXPECT_EQ(owner.starts.Get(), 1);
  EXPECT_EQ(owner.ticks.Get(), 1);
  EXPECT_EQ(owner.ends.Get(), 1);
}

TEST_F(TimerThreadTest, FailedTimerStartEndsTheThreadSilently) {
  struct Case {
    const char* name;
    int32_t status;
    bool throws;
  } cases[] = {{"negative status", -1, false}, {"exception", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickOwner owner;
    owner.start_status = c.status;
    owner.throw_at_start = c.throws;
    CTimerThread timer(&owner);
    timer.interval = 1;
    // Start succeeds even here, because OnTimerStart fails later, on the new thread.
    ASSERT_TRUE(timer.Start());
    ASSERT_TRUE(owner.starts.WaitFor(1));
    EXPECT_FALSE(owner.ticks.WaitFor(1, kShortWatch));
    EXPECT_TRUE(timer.Stop());
    EXPECT_EQ(owner.ticks.Get(), 0);
    EXPECT_EQ(owner.ends.Get(), 0);
  }
}

TEST_F(TimerThreadTest, StartAndStopAreIdempotentAndRestartable) {
  TickOwner owner;
  CTimerThread timer(&owner);
  timer.interval = 60000;
  EXPECT_TRUE(timer.Start());
  EXPECT_TRUE(timer.Start());
  ASSERT_TRUE(owner.starts.WaitFor(1));
  EXPECT_TRUE(timer.Stop());
  EXPECT_TRUE(timer.Stop());
  EXPECT_EQ(owner.starts.Get(), 1);
  EXPECT_EQ(owner.ends.Get(), 1);

  EXPECT_TRUE(timer.Start());
  // The owner's counters run on across restarts, so the second run is seen as a count of 2.
  ASSERT_TRUE(owner.starts.WaitFor(2));
  EXPECT_TRUE(timer.Stop());
  EXPECT_EQ(owner.starts.Get(), 2);
  EXPECT_EQ(owner.ends.Get(), 2);
}

// The interval written during a tick governs the wait after that tick.
TEST_F(TimerThreadTest, IntervalChangeTakesEffectAtTheNextWait) {
  constexpr milliseconds kLonger{1000};
  TickOwner owner;
  CTimerThread timer(&owner);
  Flag entered;
  Flag release;
  // Tick 1 is held while the test thread writes 1000, so tick 2 comes at least 998 ms after it
  // ends. Tick 2 then writes 1 from the timer thread itself, and tick 3 must follow in less than
  // 1000 ms.
  owner.on_tick = [&](int n) {
    if (n == 1) {
      entered.Set();
      release.WaitFor();
    } else if (n == 2) {
      timer.interval = 1;
    }
    return 0;
  };
  timer.interval = 10;
  ASSERT_TRUE(timer.Start());
  ASSERT_TRUE(entered.WaitFor());
  // Must come before the release; otherwise tick 1 could end and the next wait start with the old
  // 10 ms.
  timer.interval = kLonger.count();
  release.Set();
  ASSERT_TRUE(owner.ticks.WaitFor(3));
  ASSERT_TRUE(timer.Stop());
  std::vector<TickOwner::Span> spans = owner.Spans();
  ASSERT_GE(spans.size(), 3u);
  EXPECT_GE(spans[1].begin - spans[0].end, kLonger - kSlack);
  EXPECT_LT(spans[2].begin - spans[1].end, kLonger);
}

TEST_F(TimerThreadTest, TickPublishesAStopTokenAndEndsPromptlyOnIt) {
  TickOwner owner;
  Flag entered;
  std::atomic<bool> saw_stop{false};
  owner.on_tick = [&](int n) {
    if (n == 1) {
      entered.Set();
      // True only if this thread has a stop token and a stop was requested on it; with no token
      // the helper returns false at once.
      saw_stop = WaitForOwnStop();
    }
    return 0;
  };
  const int abandoned_before = AbandonedThreadCount();
  CTimerThread timer(&owner);
  timer.interval = 1;
  ASSERT_TRUE(timer.Start());
  ASSERT_TRUE(entered.WaitFor());
  const Clock::time_point stop_start = Clock::now();
  EXPECT_TRUE(timer.Stop());
  EXPECT_LT(Clock::now() - stop_start, milliseconds(kThreadStopBoundMs));
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(owner.ticks.Get(), 1);
  EXPECT_EQ(owner.ends.Get(), 1);
  // Compared with the earlier value because the count covers the whole process, and other tests do
  // abandon threads.
  EXPECT_EQ(AbandonedThreadCount(), abandoned_before);
}

// A tick deaf to its stop token: Stop gives up after the (shortened) bound,
// the timer object goes, and the released thread ends without another tick,
// without OnTimerEnd and without touching the destroyed timer.
TEST_F(TimerThreadTest, StuckTickIsAbandonedAfterTheBound) {
  SetThreadStopBoundForTesting(milliseconds(100));
  TickOwner owner;
  Flag entered;
  Flag release;
  owner.on_tick = [&](int n) {
    if (n == 1) {
      entered.Set();
      release.WaitFor();
    }
    return 0;
  };
  const int abandoned_before = AbandonedThreadCount();
  auto timer = std::make_unique<CTimerThread>(&owner);
  timer->interval = 1;
  ASSERT_TRUE(timer->Start());
  ASSERT_TRUE(entered.WaitFor());
  const Clock::time_point stop_start = Clock::now();
  EXPECT_FALSE(timer->Stop());
  // The tick would give up by itself after kLongWait, so a shorter time shows that Stop did not
  // wait for it.
  EXPECT_LT(Clock::now() - stop_start, kLongWait);
  EXPECT_EQ(AbandonedThreadCount(), abandoned_before + 1);
  EXPECT_TRUE(timer->Stop());  // Nothing is recorded any more.
  // Destroyed while the thread is still inside its tick, so that any later use of the timer by
  // that thread would touch freed memory.
  timer.reset();

  release.Set();
  // The thread still uses owner, entered and release, so it must have ended before they go out of
  // scope.
  ASSERT_TRUE(WaitForRunningEngineThreads(0, kLongWait));
  EXPECT_EQ(owner.ticks.Get(), 1);
  EXPECT_EQ(owner.ends.Get(), 0);
}

// Stop called from the timer's own tick cannot wait for itself: the thread
// is let go at once and makes no further call.
TEST_F(TimerThreadTest, StopFromItsOwnTickDoesNotDeadlock) {
  TickOwner owner;
  auto timer = std::make_unique<CTimerThread>(&owner);
  // -1 means the tick has not stored a result, which keeps that apart from Stop returning false
  // (0) or true (1).
  std::atomic<int> stop_result{-1};
  owner.on_tick = [&](int n) {
    if (n == 1) stop_result = timer->Stop() ? 1 : 0;
    return 0;
  };
  timer->interval = 1;
  ASSERT_TRUE(timer->Start());
  ASSERT_TRUE(owner.ticks.WaitFor(1));
  // Reaching tick 1 is not enough: its Stop call may still be running, and stop_result is final
  // only once the thread has ended.
  ASSERT_TRUE(WaitForRunningEngineThreads(0, kLongWait));
  EXPECT_EQ(stop_result.load(), 0);
  EXPECT_EQ(owner.ticks.Get(), 1);
  EXPECT_EQ(owner.ends.Get(), 0);
  timer.reset();
}

}  // namespace
}  // namespace bek
