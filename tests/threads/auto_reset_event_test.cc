/*
 * Checks an event whose signal is used up by one successful wait, through its own waits and
 * through WaitForEither, which gives 0 or 1 for the event that was signalled and -1 for a
 * time-out. The early tests stay on one thread and read the state with a zero-length wait, which
 * itself takes a signal it finds. The later ones block threads on the event and use flags,
 * counters and WaitForWaitersForTesting to order the steps between threads. The last two pass
 * signals back and forth for many rounds and compare the count served.
 */
#include "threads/auto_reset_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "threads/sync_helpers.h"

namespace bek {
namespace {

using std::chrono::milliseconds;
using testing::Counter;
using testing::Flag;
using testing::kLongWait;
using testing::kShortWatch;

// Ops: 'S' Set, 'R' Reset, '+' a poll must find the event signalled, '-' it
// must not.
TEST(AutoResetEventTest, SingleThreadSemantics) {
  struct Case {
    const char* ops;
    const char* why;
  } cases[] = {
      {"-", "starts unsignalled"},
      {"S+-", "one wait consumes the signal"},
      {"SS+-", "several sets while nobody waits count as one"},
      {"S+S+-", "each set is consumed by one wait"},
      {"SR-", "reset drops a pending signal"},
      {"RS+", "reset of an unsignalled event changes nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ops) + ": " + c.why);
    // A fresh event per row, so a signal left pending by one string of ops cannot reach the next.
    AutoResetEvent event;
    for (const char* op = c.ops; *op; ++op) {
      switch (*op) {
        case 'S':
          event.Set();
          break;
        case 'R':
          event.Reset();
          break;
        case '+':
          EXPECT_TRUE(event.WaitFor(milliseconds(0)));
          break;
        case '-':
          EXPECT_FALSE(event.WaitFor(milliseconds(0)));
          break;
      }
    }
  }
}

TEST(AutoResetEventTest, WaitForEitherConsumesOnlyTheWinner) {
  struct Case {
    bool first_set;
    bool second_set;
    int expected;
    // What a poll of each event finds after the call. With both set the call gives 0 and takes the
    // first signal, so the second is still there.
    bool first_left;
    bool second_left;
  } cases[] = {
      {false, false, -1, false, false},
      {true, false, 0, false, false},
      {false, true, 1, false, false},
      {true, true, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "first " << c.first_set << " second " << c.second_set);
    AutoResetEvent first;
    AutoResetEvent second;
    if (c.first_set) first.Set();
    if (c.second_set) second.Set();
    // The 10 ms run out just in the row with neither event set; in the others a signal is pending
    // before the call.
    EXPECT_EQ(WaitForEither(first, second, milliseconds(10)), c.expected);
    EXPECT_EQ(first.WaitFor(milliseconds(0)), c.first_left);
    EXPECT_EQ(second.WaitFor(milliseconds(0)), c.second_left);
  }
}

TEST(AutoResetEventTest, WaitForEitherOnOneEventTwice) {
  AutoResetEvent event;
  event.Set();
  EXPECT_EQ(WaitForEither(event, event, milliseconds(0)), 0);
  // The single Set was used up by the call above, though the event stood in both places.
  EXPECT_EQ(WaitForEither(event, event, milliseconds(0)), -1);
}

TEST(AutoResetEventTest, TimeOutsLastAtLeastTheirTime) {
  AutoResetEvent first;
  AutoResetEvent second;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(first.WaitFor(milliseconds(30)));
  // Only a lower bound is checked, since a busy machine may wake the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));

  const auto either_start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForEither(first, second, milliseconds(30)), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - either_start, milliseconds(30));
}

TEST(AutoResetEventTest, SetReleasesABlockedWait) {
  AutoResetEvent event;
  Flag released;
  std::thread waiter([&] {
    event.Wait();
    released.Set();
  });
  // Holds whether the waiter has blocked or has yet to start; a late one finds the Set below
  // pending.
  EXPECT_FALSE(released.WaitFor(kShortWatch));
  event.Set();
  EXPECT_TRUE(released.WaitFor());
  waiter.join();
  EXPECT_FALSE(event.WaitFor(milliseconds(0)));
}

// Two waiters of either kind on one event: each Set releases exactly one.
TEST(AutoResetEventTest, OneWaiterReleasedPerSet) {
  AutoResetEvent event;
  AutoResetEvent other;
  Counter released;
  std::thread plain([&] {
    // A failed ASSERT leaves just this lambda, so Add is skipped and the count checked below falls
    // short.
    ASSERT_TRUE(event.WaitFor(kLongWait));
    released.Add();
  });
  std::thread either([&] {
    ASSERT_EQ(WaitForEither(other, event, kLongWait), 1);
    released.Add();
  });
  ASSERT_TRUE(event.WaitForWaitersForTesting(2, kLongWait));
  event.Set();
  ASSERT_TRUE(released.WaitFor(1));
  EXPECT_FALSE(released.WaitFor(2, kShortWatch));
  event.Set();
  EXPECT_TRUE(released.WaitFor(2));
  plain.join();
  either.join();
  EXPECT_EQ(released.Get(), 2);
  EXPECT_FALSE(event.WaitFor(milliseconds(0)));
}

// A Set while threads wait hands the signal to one of them at once: two
// back-to-back Sets with two waiters release both, and leave nothing
// pending for a newcomer.
TEST(AutoResetEventTest, BackToBackSetsReleaseTwoWaiters) {
  struct Case {
    const char* name;
    bool either;
  } cases[] = {{"Wait", false}, {"WaitForEither", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoResetEvent event;
    AutoResetEvent unused;
    Counter released;
    auto wait = [&] {
      const bool ok = c.either ? WaitForEither(unused, event, kLongWait) == 1
                               : event.WaitFor(kLongWait);
      if (ok) released.Add();
    };
    std::thread a(wait);
    std::thread b(wait);
    // Both threads must be waiting before the Sets. With nobody waiting, two Sets would leave one
    // signal, and one thread would time out.
    ASSERT_TRUE(event.WaitForWaitersForTesting(2, kLongWait));
    event.Set();
    event.Set();
    // Polls at once, perhaps before the released threads have run: their signals must already be
    // out of a newcomer's reach.
    EXPECT_FALSE(event.WaitFor(milliseconds(0)));
    EXPECT_TRUE(released.WaitFor(2));
    a.join();
    b.join();
    EXPECT_EQ(released.Get(), 2);
  }
}

TEST(AutoResetEventTest, BlockedWaitForEitherWakesForEachEvent) {
  AutoResetEvent first;
  AutoResetEvent second;
  Counter stage;
  // -2 is none of the expected results, so a slot the waiter never wrote shows up.
  int results[2] = {-2, -2};
  std::thread waiter([&] {
    results[0] = WaitForEither(first, second, kLongWait);
    stage.Add();
    results[1] = WaitForEither(first, second, kLongWait);
    stage.Add();
  });
  second.Set();
  // The first wait must be over before `first` is set: with both pending, 0 would win and
  // results[0] would be wrong.
  ASSERT_TRUE(stage.WaitFor(1));
  first.Set();
  ASSERT_TRUE(stage.WaitFor(2));
  waiter.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 0);
}

// Strict alternation through Set/Wait and WaitForEither: every signal is
// consumed exactly once, none is lost.
TEST(AutoResetEventTest, PingPongLosesNoSignal) {
  constexpr int kRounds = 2000;
  AutoResetEvent stop;
  AutoResetEvent ping;
  AutoResetEvent pong;
  // A plain int will do: the server thread alone changes it, and it is read here after the join.
  int served = 0;
  std::thread server([&] {
    while (WaitForEither(stop, ping, kLongWait) == 1) {
      ++served;
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Set();
    // Waiting for the answer before the next ping keeps two Sets from merging into one signal.
    ASSERT_TRUE(pong.WaitFor(kLongWait)) << "round " << i;
  }
  stop.Set();
  server.join();
  EXPECT_EQ(served, kRounds);
}

// The same with waits that keep timing out, and each Set given at a varying
// moment of the waiter's 1 ms wait: a signal that meets a time-out counts
// for that wait or stays pending, and is never lost.
TEST(AutoResetEventTest, SignalsRacingTimeOutsAreNotLost) {
  constexpr int kRounds = 1000;
  AutoResetEvent stop;
  AutoResetEvent ping;
  AutoResetEvent pong;
  int served = 0;
  std::thread server([&] {
    for (;;) {
      // A time-out gives -1, which matches neither branch and starts another 1 ms wait.
      const int woke = WaitForEither(stop, ping, milliseconds(1));
      if (woke == 0) break;
      if (woke == 1) {
        ++served;
        pong.Set();
      }
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Delays run from 0 to 1299 microseconds, so they fall on both sides of the 1 ms wait: rounds
    // 1 to 4 give 397, 794, 1191 and 288.
    const auto set_at = std::chrono::steady_clock::now() +
                        std::chrono::microseconds((i * 397) % 1300);
    // Spins because a sleep could overshoot by more than the delays differ.
    while (std::chrono::steady_clock::now() < set_at) {
    }
    ping.Set();
    if (!pong.WaitFor(kLongWait)) {
      ADD_FAILURE() << "signal lost in round " << i;
      // Leaves the loop, not the test, so that the server is still stopped and joined; destroying
      // a joinable std::thread ends the process.
      break;
    }
  }
  stop.Set();
  server.join();
  EXPECT_EQ(served, kRounds);
}

}  // namespace
}  // namespace bek
