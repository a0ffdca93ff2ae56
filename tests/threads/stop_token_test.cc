/*
 * Checks how stop tokens reach the code running on a thread. A ScopedStopToken publishes one token
 * for the current thread and puts the previous one back when it ends, while ScopedExchangeStop
 * objects stack further tokens, each with a reason. CurrentStops lists the thread's token followed
 * by the stacked ones, and CurrentExchangeStops lists the stacked ones alone.
 */
#include "threads/stop_token.h"

#include <gtest/gtest.h>

#include <thread>

namespace bek {
namespace {

TEST(StopTokenTest, HostThreadTokenNeverStops) {
  EXPECT_FALSE(CurrentStopToken().stop_possible());
}

TEST(StopTokenTest, PublishedTokenIsSeenAndRestored) {
  std::stop_source outer;
  std::stop_source inner;
  {
    ScopedStopToken publish_outer(outer.get_token());
    {
      ScopedStopToken publish_inner(inner.get_token());
      inner.request_stop();
      // The innermost token wins; after its scope the outer one is back, possible to stop but not
      // stopped.
      EXPECT_TRUE(CurrentStopToken().stop_requested());
    }
    EXPECT_TRUE(CurrentStopToken().stop_possible());
    EXPECT_FALSE(CurrentStopToken().stop_requested());
  }
  EXPECT_FALSE(CurrentStopToken().stop_possible());
}

TEST(StopTokenTest, TokenIsPerThread) {
  std::stop_source source;
  ScopedStopToken publish(source.get_token());
  source.request_stop();
  // Starts as true, so the test passes only if the other thread really stored false.
  bool other_thread_stopped = true;
  std::thread([&] {
    other_thread_stopped = CurrentStopToken().stop_requested();
  }).join();
  EXPECT_FALSE(other_thread_stopped);
  EXPECT_TRUE(CurrentStopToken().stop_requested());
}

// What a transfer watches: the thread's token first, then the exchange stops
// outermost first with their reasons; a token that cannot stop and one past
// the limit are not published, and each leaves when its scope ends.
TEST(StopTokenTest, CurrentStopsGivesTheThreadTokenThenTheExchangeStops) {
  std::stop_source thread_source;
  std::stop_source sources[kMaxExchangeStops + 1];
  ScopedStopToken publish(thread_source.get_token());
  ExchangeStop out[kMaxExchangeStops + 1];
  ASSERT_EQ(CurrentStops(out, "thread"), 1u);
  EXPECT_STREQ(out[0].reason, "thread");
  // `out` was filled before this request, yet its token sees it, because copies share the source's
  // state.
  thread_source.request_stop();
  EXPECT_TRUE(out[0].token.stop_requested());
  {
    // A default token has no stop state, so it takes no slot and "first" lands at index 1.
    const ScopedExchangeStop never(std::stop_token(), "never");
    const ScopedExchangeStop first(sources[0].get_token(), "first");
    const ScopedExchangeStop second(sources[1].get_token(), "second");
    const ScopedExchangeStop third(sources[2].get_token(), "third");
    const ScopedExchangeStop fourth(sources[3].get_token(), "fourth");
    // The fifth token that can stop; the test is laid out for a limit of four, so this one is
    // dropped.
    const ScopedExchangeStop beyond(sources[4].get_token(), "beyond");
    ASSERT_EQ(CurrentStops(out, "thread"), kMaxExchangeStops + 1);
    const char* const reasons[] = {"thread", "first", "second", "third",
                                   "fourth"};
    for (size_t i = 0; i <= kMaxExchangeStops; ++i) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(out[i].reason, reasons[i]);
    }
    // sources[1] belongs to "second", which is out[2] because the thread's token holds index 0.
    sources[1].request_stop();
    EXPECT_FALSE(out[1].token.stop_requested());
    EXPECT_TRUE(out[2].token.stop_requested());
    ExchangeStop exchange[kMaxExchangeStops];
    ASSERT_EQ(CurrentExchangeStops(exchange), kMaxExchangeStops);
    EXPECT_STREQ(exchange[0].reason, "first");
  }
  // The thread's token still counts although its stop was requested; only the exchange stops have
  // left.
  EXPECT_EQ(CurrentStops(out, "thread"), 1u);
}

}  // namespace
}  // namespace bek
