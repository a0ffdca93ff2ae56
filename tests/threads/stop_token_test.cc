/*
 * Checks that a ScopedStopToken sets what CurrentStopToken gives on its own thread until the scope
 * ends, with nested scopes and a second thread.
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
      EXPECT_TRUE(CurrentStopToken().stop_requested());
    }
    EXPECT_TRUE(CurrentStopToken().stop_possible());
    // Tells the two apart: `inner` was asked to stop, `outer` was not.
    EXPECT_FALSE(CurrentStopToken().stop_requested());
  }
  EXPECT_FALSE(CurrentStopToken().stop_possible());
}

TEST(StopTokenTest, TokenIsPerThread) {
  std::stop_source source;
  ScopedStopToken publish(source.get_token());
  source.request_stop();
  // Starts as true so that the check below fails unless the thread stores false.
  bool other_thread_stopped = true;
  std::thread([&] {
    other_thread_stopped = CurrentStopToken().stop_requested();
  }).join();
  EXPECT_FALSE(other_thread_stopped);
  EXPECT_TRUE(CurrentStopToken().stop_requested());
}

}  // namespace
}  // namespace bek
