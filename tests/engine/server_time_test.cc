/*
 * Checks how a server's local date and time, packed into two decimal integers, becomes a clock
 * offset in seconds, local minus server. BEKSetServerTime stores that offset in the application
 * object, so those tests read the real clock and allow two seconds of drift.
 * ComputeServerClockOffset takes the current time as an argument, which lets its tests demand
 * exact values. The stored offset outlives a test, so the fixture zeroes it before and after.
 */
#include "engine/server_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "bekobj/bekobj.h"
#include "engine/bek_obj_app.h"
#include "support/local_time.h"

namespace {

using bek::testing::LocalMoment;

using bek::E_FAIL;
using bek::E_INVALIDARG;
using bek::S_OK;

// Local wall-clock fields of `moment` as the two integers of
// BEKSetServerTime.
void SplitLocal(std::time_t moment, int* date, int* time) {
  // Noon on 1 March 2023 becomes 20230301 and 120000. A failed assertion returns from this helper
  // alone; the caller goes on with the zeros it passed in, a date that BEKSetServerTime rejects.
  std::tm fields{};
  ASSERT_NE(localtime_r(&moment, &fields), nullptr);
  *date = (fields.tm_year + 1900) * 10000 + (fields.tm_mon + 1) * 100 +
          fields.tm_mday;
  *time = fields.tm_hour * 10000 + fields.tm_min * 100 + fields.tm_sec;
}

// The code BEKSetServerTime raised, or S_OK when it returned.
int32_t CallSetServerTime(int date, int time) {
  try {
    BEKSetServerTime(date, time);
    return S_OK;
  } catch (const BEKError& error) {
    return error.code();
  }
}

class ServerTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { bek::theApp().SetServerClockOffset(0); }
  void TearDown() override { bek::theApp().SetServerClockOffset(0); }
};

TEST_F(ServerTimeTest, BadFieldsAndUnrepresentableMomentsKeepTheOffset) {
  // E_FAIL marks a field outside its range; E_INVALIDARG marks valid fields whose moment can't be
  // used. 20231301 splits into 2023, 13 and 1, so the month fails.
  struct Case {
    int date;
    int time;
    int32_t expected;
  } cases[] = {
      {20231301, 0, E_FAIL},       // month 13
      {18991231, 0, E_FAIL},       // year below 1900
      {20230001, 0, E_FAIL},       // month 0
      {20230100, 0, E_FAIL},       // day 0
      {20230132, 0, E_FAIL},       // day 32
      {20230101, 240000, E_FAIL},  // hour 24
      {20230101, 126000, E_FAIL},  // minute 60
      {20230101, 120060, E_FAIL},  // second 60
      {20230101, -1, E_FAIL},
      {-20230101, 0, E_FAIL},
      {0, 0, E_FAIL},
      {19600101, 0, E_INVALIDARG},  // before 1970
      {19000101, 0, E_INVALIDARG},
      {99991231, 235959, E_INVALIDARG},  // offset beyond 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.date << " " << c.time);
    // A nonzero start value exposes a rejected call that resets the offset as well as one that
    // stores a new one.
    bek::theApp().SetServerClockOffset(1234);
    EXPECT_EQ(CallSetServerTime(c.date, c.time), c.expected);
    EXPECT_EQ(bek::theApp().ServerClockOffset(), 1234);
  }
}

TEST_F(ServerTimeTest, ErrorIsARuntimeErrorWithText) {
  try {
    BEKSetServerTime(20231301, 0);
    FAIL() << "no error raised";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()), "");
  }
}

TEST_F(ServerTimeTest, DayPastTheEndOfTheMonthRollsOver) {
  // Day 30 lies within 1 to 31, but February 2023 has 28 days, so the two extra days lead to 2
  // March.
  const std::time_t second_march = LocalMoment(2023, 3, 2, 12, 0, 0);
  ASSERT_NE(second_march, -1);
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(CallSetServerTime(20230230, 120000), S_OK);
  const std::time_t after = std::time(nullptr);
  const long long offset = bek::theApp().ServerClockOffset();
  // The call read the clock somewhere between before and after, so its offset lies between these
  // two differences.
  EXPECT_GE(offset, static_cast<long long>(before - second_march) - 2);
  EXPECT_LE(offset, static_cast<long long>(after - second_march) + 2);

  // The same with a fixed local clock, exactly.
  int32_t exact = 0;
  ASSERT_EQ(bek::ComputeServerClockOffset(20230230, 120000, second_march + 100,
                                          &exact),
            S_OK);
  EXPECT_EQ(exact, 100);
}

TEST_F(ServerTimeTest, OffsetIsLocalMinusServer) {
  struct Case {
    int server_ahead_seconds;
    int32_t expected_offset;
  } cases[] = {{3600, -3600}, {-90, 90}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_ahead_seconds);
    int date = 0;
    int time = 0;
    SplitLocal(std::time(nullptr) + c.server_ahead_seconds, &date, &time);
    ASSERT_EQ(CallSetServerTime(date, time), S_OK);
    EXPECT_NEAR(bek::theApp().ServerClockOffset(), c.expected_offset, 2);
  }
}

TEST_F(ServerTimeTest, ServerTimeNowFollowsTheOffset) {
  EXPECT_NEAR(static_cast<double>(bek::theApp().ServerTimeNow()),
              static_cast<double>(std::time(nullptr)), 2);
  int date = 0;
  int time = 0;
  SplitLocal(std::time(nullptr) + 3600, &date, &time);
  ASSERT_EQ(CallSetServerTime(date, time), S_OK);
  // The stored offset is about -3600, and subtracting it from the local clock gives a time one
  // hour ahead.
  EXPECT_NEAR(static_cast<double>(bek::theApp().ServerTimeNow()),
              static_cast<double>(std::time(nullptr) + 3600), 2);
}

TEST_F(ServerTimeTest, FixedClockOffsets) {
  // Matches 20240615 and 83000 below: 08:30:00 loses its leading zero as an integer.
  const std::time_t base = LocalMoment(2024, 6, 15, 8, 30, 0);
  ASSERT_NE(base, -1);
  struct Case {
    std::time_t now;
    int32_t expected;
  } cases[] = {
      {base, 0},
      {base + 3600, 3600},
      {base - 90, -90},
      {base + 2147483647LL, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    int32_t offset = 0;
    ASSERT_EQ(bek::ComputeServerClockOffset(20240615, 83000, c.now, &offset),
              S_OK);
    EXPECT_EQ(offset, c.expected);
  }
  // One second past the largest int32_t offset, 2147483647, must be refused without writing the
  // output.
  int32_t untouched = 77;
  EXPECT_EQ(bek::ComputeServerClockOffset(20240615, 83000, base + 2147483648LL,
                                          &untouched),
            E_INVALIDARG);
  EXPECT_EQ(untouched, 77);
}

}  // namespace
