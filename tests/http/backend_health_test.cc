#include "http/backend_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace bek {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A record on a clock the test moves by hand.
class BackendHealthTest : public ::testing::Test {
 protected:
  std::unique_ptr<CBackendHealth> Make(BackendHealthOptions options,
                                       uint64_t seed = 7) {
    return std::make_unique<CBackendHealth>(
        options, [this] { return now_; }, seed);
  }
  void Advance(uint32_t ms) { now_ += milliseconds(ms); }

  // Moves the clock to the moment the next probe is let through, checking
  // that it comes within [low, high] ms and not before. Returns its
  // admission.
  CBackendHealth::Admission WaitForProbe(CBackendHealth& health, uint32_t low,
                                         uint32_t high) {
    const CBackendHealth::Admission refused = health.Admit();
    EXPECT_FALSE(refused.go);
    EXPECT_GE(refused.retry_in_ms, low);
    EXPECT_LE(refused.retry_in_ms, high);
    Advance(refused.retry_in_ms - 1);
    EXPECT_FALSE(health.Admit().go) << "a probe before its time";
    Advance(1);
    const CBackendHealth::Admission probe = health.Admit();
    EXPECT_TRUE(probe.go);
    EXPECT_TRUE(probe.probe);
    return probe;
  }

  TimePoint now_ = TimePoint() + std::chrono::hours(1);
};

TEST_F(BackendHealthTest, FreshRecordLetsEverythingThrough) {
  auto health = Make({});
  EXPECT_EQ(health->state(), BackendState::kUnknown);
  EXPECT_STREQ(BackendStateName(health->state()), "unknown");
  for (int i = 0; i < 3; ++i) {
    const auto admission = health->Admit();
    EXPECT_TRUE(admission.go);
    EXPECT_FALSE(admission.probe);
  }
  health->Report(health->Admit(), BackendReach::kReached);
  EXPECT_EQ(health->state(), BackendState::kUp);
  EXPECT_STREQ(BackendStateName(health->state()), "up");
  EXPECT_EQ(health->consecutive_failures(), 0u);
}

TEST_F(BackendHealthTest, BackOffDoublesUpToItsMaximumWithJitter) {
  auto health = Make({true, 1000, 5000});
  health->Report(health->Admit(), BackendReach::kUnreachable);
  EXPECT_EQ(health->state(), BackendState::kDown);
  EXPECT_STREQ(BackendStateName(health->state()), "down");
  // Each wait lies in the last quarter below its back-off.
  const uint32_t backoffs[] = {1000, 2000, 4000, 5000, 5000};
  uint32_t failures = 1;
  for (uint32_t backoff : backoffs) {
    SCOPED_TRACE(backoff);
    EXPECT_EQ(health->consecutive_failures(), failures);
    const auto probe = WaitForProbe(*health, backoff * 3 / 4, backoff);
    // One probe at a time: the next exchange is refused, with no wait left
    // to announce.
    const auto second = health->Admit();
    EXPECT_FALSE(second.go);
    EXPECT_EQ(second.retry_in_ms, 0u);
    health->Report(probe, BackendReach::kUnreachable);
    ++failures;
  }
  // The probe that gets through ends the back-off at once.
  const auto probe = WaitForProbe(*health, 3750, 5000);
  health->Report(probe, BackendReach::kReached);
  EXPECT_EQ(health->state(), BackendState::kUp);
  EXPECT_EQ(health->consecutive_failures(), 0u);
  EXPECT_TRUE(health->Admit().go);
  // A new outage starts again from the initial back-off.
  health->Report(health->Admit(), BackendReach::kUnreachable);
  WaitForProbe(*health, 750, 1000);
}

TEST_F(BackendHealthTest, ExchangesAdmittedBeforeTheOutageDoNotLengthenIt) {
  auto health = Make({true, 1000, 30000});
  const auto first = health->Admit();
  const auto second = health->Admit();
  health->Report(first, BackendReach::kUnreachable);
  const uint32_t wait = health->Admit().retry_in_ms;
  Advance(100);
  health->Report(second, BackendReach::kUnreachable);
  EXPECT_EQ(health->consecutive_failures(), 2u);
  EXPECT_EQ(health->Admit().retry_in_ms, wait - 100);
}

TEST_F(BackendHealthTest, AnyExchangeThatReachesTheServerMarksItUp) {
  auto health = Make({true, 1000, 30000});
  const auto earlier = health->Admit();
  health->Report(health->Admit(), BackendReach::kUnreachable);
  // An exchange that started before the outage was seen answers late.
  health->Report(earlier, BackendReach::kReached);
  EXPECT_EQ(health->state(), BackendState::kUp);
  EXPECT_TRUE(health->Admit().go);
}

TEST_F(BackendHealthTest, AnAbandonedProbeLetsTheNextOneGoAtOnce) {
  auto health = Make({true, 1000, 30000});
  health->Report(health->Admit(), BackendReach::kUnreachable);
  const auto probe = WaitForProbe(*health, 750, 1000);
  health->Report(probe, BackendReach::kNoVerdict);
  EXPECT_EQ(health->state(), BackendState::kDown);
  EXPECT_EQ(health->consecutive_failures(), 1u);
  const auto next = health->Admit();
  EXPECT_TRUE(next.go);
  EXPECT_TRUE(next.probe);
}

// A probe of an earlier outage that reports late is not the probe of the
// outage now: it neither lets a second probe go beside the one under way
// nor counts as that probe's failure.
TEST_F(BackendHealthTest, AProbeOfAnEarlierOutageIsNotTheProbeOfThisOne) {
  struct Case {
    const char* name;
    BackendReach late;
  } cases[] = {{"abandoned", BackendReach::kNoVerdict},
               {"unreachable", BackendReach::kUnreachable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto health = Make({true, 1000, 30000});
    const auto before_outage = health->Admit();
    health->Report(health->Admit(), BackendReach::kUnreachable);
    const auto old_probe = WaitForProbe(*health, 750, 1000);
    // The outage ends (an exchange from before it answers) and a new one
    // begins; its own probe goes out.
    health->Report(before_outage, BackendReach::kReached);
    health->Report(health->Admit(), BackendReach::kUnreachable);
    const auto probe = WaitForProbe(*health, 750, 1000);
    health->Report(old_probe, c.late);
    // Still one probe at a time, and the back-off still the first.
    const auto next = health->Admit();
    EXPECT_FALSE(next.go);
    EXPECT_EQ(next.retry_in_ms, 0u);
    health->Report(probe, BackendReach::kUnreachable);
    WaitForProbe(*health, 1500, 2000);
  }
}

TEST_F(BackendHealthTest, NoVerdictLeavesAFreshRecordUnknown) {
  auto health = Make({});
  health->Report(health->Admit(), BackendReach::kNoVerdict);
  EXPECT_EQ(health->state(), BackendState::kUnknown);
  // A refused exchange's report changes nothing.
  health->Report({false, false, 0}, BackendReach::kUnreachable);
  EXPECT_EQ(health->state(), BackendState::kUnknown);
}

TEST_F(BackendHealthTest, WithoutFailFastNothingIsRefused) {
  auto health = Make({false, 1000, 30000});
  for (int i = 0; i < 5; ++i) {
    const auto admission = health->Admit();
    EXPECT_TRUE(admission.go);
    EXPECT_FALSE(admission.probe);
    health->Report(admission, BackendReach::kUnreachable);
  }
  // The state is still followed, for statistics.
  EXPECT_EQ(health->state(), BackendState::kDown);
  EXPECT_EQ(health->consecutive_failures(), 5u);
}

TEST_F(BackendHealthTest, OddBackOffSettingsAreMadeUsable) {
  // A zero start would let every exchange probe; a maximum below the start
  // would shrink the back-off.
  auto health = Make({true, 0, 0});
  EXPECT_EQ(health->options().backoff_initial_ms, 1u);
  EXPECT_EQ(health->options().backoff_max_ms, 1u);
  auto inverted = Make({true, 2000, 500});
  EXPECT_EQ(inverted->options().backoff_max_ms, 2000u);
  inverted->Report(inverted->Admit(), BackendReach::kUnreachable);
  WaitForProbe(*inverted, 1500, 2000);
}

TEST_F(BackendHealthTest, JitterSpreadsRecordsWithDifferentSeeds) {
  bool differed = false;
  uint32_t first_wait = 0;
  for (uint64_t seed = 1; seed <= 8 && !differed; ++seed) {
    auto health = Make({true, 1000, 30000}, seed);
    health->Report(health->Admit(), BackendReach::kUnreachable);
    const uint32_t wait = health->Admit().retry_in_ms;
    EXPECT_GE(wait, 750u);
    EXPECT_LE(wait, 1000u);
    if (seed == 1) first_wait = wait;
    differed = wait != first_wait;
  }
  EXPECT_TRUE(differed);
}

}  // namespace
}  // namespace bek
