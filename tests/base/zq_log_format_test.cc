#include "base/zq_log_format.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace bek {
namespace {

using std::chrono::milliseconds;

spdlog::log_clock::time_point At(int64_t ms_since_epoch) {
  return spdlog::log_clock::time_point(
      std::chrono::duration_cast<spdlog::log_clock::duration>(
          milliseconds(ms_since_epoch)));
}

std::string Format(spdlog::formatter& formatter,
                   spdlog::log_clock::time_point time, size_t thread_id,
                   std::string_view payload) {
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, "BEKObj",
                               spdlog::level::info,
                               spdlog::string_view_t(payload));
  msg.thread_id = thread_id;
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

struct Moment {
  int64_t ms;  // since the epoch
  size_t thread_id;
  const char* payload;
};

// One formatter of each kind is fed the same moments in order, so the
// per-second text is reused, renewed, and renewed again when time goes back.
void ExpectSameLines(const std::vector<Moment>& moments) {
  ZQLineFormatter ours;
  spdlog::pattern_formatter theirs(kZQLinePattern,
                                   spdlog::pattern_time_type::local);
  for (const Moment& m : moments) {
    SCOPED_TRACE(std::to_string(m.ms) + " ms, thread " +
                 std::to_string(m.thread_id));
    EXPECT_EQ(Format(ours, At(m.ms), m.thread_id, m.payload),
              Format(theirs, At(m.ms), m.thread_id, m.payload));
  }
}

TEST(ZQLineFormatterTest, WritesEveryLineAsThePatternDoes) {
  constexpr size_t kBigThread = std::numeric_limits<size_t>::max();
  const int64_t day = 86400000;
  const int64_t y2027 = 1798761600000;  // 2027-01-01 00:00:00 UTC
  ExpectSameLines({
      {1000, 0, ""},
      {1001, 1, "[64] Get URL: time=1 ms URL=http://h/p?a=b"},
      {1999, 7, "x"},
      {2000, 7, "same second text renewed"},
      {2001, 7, "reused"},
      {2999, 123456, "reused"},
      {59999, 1, "last ms of a minute"},
      {60000, 1, "new minute"},
      {3599999, 2, "last ms of an hour"},
      {3600000, 2, "new hour"},
      {day - 1, 3, "last ms of a day"},
      {day, 3, "new day"},
      {y2027 - 1, kBigThread, "last ms of a year"},
      {y2027, kBigThread, "new year"},
      {y2027 + 500, 42, std::string(300, 'a').c_str()},
      {y2027 - day * 400, 42, "back in time"},
      {y2027 + 500, 42, "forward again, same second as before"},
      {951782400000 + 123, 5, "2000-02-29"},
  });
}

TEST(ZQLineFormatterTest, MomentsBefore1970ComeOutAsThePatterns) {
  // Moments before 1970 go to spdlog's own formatter; the lines around them
  // keep the per-second text right. (Within the epoch's own second spdlog
  // writes whatever time it formatted last, or a blank one; that second is
  // handed to it too, and not compared here.)
  ExpectSameLines({
      {5000, 1, "before"},
      {-1001, 1, "a second and a millisecond before 1970"},
      {-86400001, 1, "a day and a millisecond before"},
      {5000, 1, "after"},
      {-315619200000, 9, "1960"},
      {5001, 1, "after again"},
  });
}

TEST(ZQLineFormatterTest, FollowsTheLocalTimeZoneAcrossDaylightSaving) {
  struct Case {
    const char* zone;
    int64_t ms;  // a moment near a change of the zone's offset
  } cases[] = {
      {"UTC", 1798761600000},
      {"Europe/Berlin", 1774746000000},  // 2026-03-29 01:00 UTC, clocks go on
      {"Europe/Berlin", 1792890000000},  // 2026-10-25 01:00 UTC, clocks go back
      {"Australia/Lord_Howe", 1775314800000},  // half-hour change
      {"Asia/Kolkata", 1798761600000},         // half-hour offset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    std::vector<Moment> moments;
    for (int64_t step = -3; step <= 3; ++step) {
      moments.push_back({c.ms + step * 1800000 + 250, 11, "around the change"});
    }
    ExpectSameLines(moments);
  }
}

}  // namespace
}  // namespace bek
