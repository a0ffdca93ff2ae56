// The statistics registry on its own: histogram buckets and percentiles,
// gauges, the request trace, and the JSON text of a snapshot.
#include "stats/statistics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bekobj/bekobj.h"
#include "stats/request_trace.h"
#include "tools/bek_cli_json.h"

namespace bek::stats {
namespace {

using cli::testing::Json;
using cli::testing::JsonReader;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Bucket bounds are inclusive at the top: 1000 us still lands in bucket 0, while 1001 us moves on
// to bucket 1. Index kBounds is one slot past the last bound and takes whatever exceeds 120000 ms,
// so the bucket array needs kBounds + 1 entries.
TEST(LatencyHistogramTest, BucketsHoldDurationsUpToTheirBound) {
  struct Case {
    microseconds duration;
    size_t bucket;
  } cases[] = {
      {microseconds(0), 0},
      {microseconds(-5), 0},  // a clock step back counts as no time
      {microseconds(1000), 0},
      {microseconds(1001), 1},
      {milliseconds(250), 14},  // (200, 300] ms
      {milliseconds(120000), LatencyHistogram::kBounds - 1},
      {milliseconds(120001), LatencyHistogram::kBounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    // A fresh histogram for each case keeps the count at exactly 1, so a hit in the expected
    // bucket also proves that no other bucket was touched.
    LatencyHistogram histogram;
    histogram.Record(c.duration);
    const LatencyHistogram::Reading r = histogram.Take();
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.buckets[c.bucket], 1u);
  }
}

// An estimate made from the bucket alone is too coarse here. A hundred delays of 250 ms fall in
// the bucket (200, 300] ms, yet each percentile must come out as exactly 250. Delays of 200000 ms
// sit past the last bound, where no upper bound exists to estimate from, and must still read
// 200000.
TEST(LatencyHistogramTest, PercentilesStayWithinWhatWasSeen) {
  struct Case {
    const char* what;
    std::vector<std::pair<milliseconds, int>> durations;  // duration, times
    // Inclusive limits in milliseconds. In the slow tail, ranks 1 to 90 are 10 ms and ranks 91 to
    // 100 are 1000 ms, so p50 must be 10, while p95 and p99 may fall anywhere from 700 to 1000.
    double p50_low, p50_high, p95_low, p95_high, p99_low, p99_high, max;
  } cases[] = {
      {"one delay",
       {{milliseconds(250), 100}},
       250,
       250,
       250,
       250,
       250,
       250,
       250},
      {"a slow tail",
       {{milliseconds(10), 90}, {milliseconds(1000), 10}},
       10,
       10,
       700,
       1000,
       700,
       1000,
       1000},
      {"beyond every bound",
       {{milliseconds(200000), 3}},
       200000,
       200000,
       200000,
       200000,
       200000,
       200000,
       200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatencyHistogram histogram;
    for (const auto& [duration, times] : c.durations) {
      for (int i = 0; i < times; ++i) histogram.Record(duration);
    }
    const LatencyHistogram::Reading r = histogram.Take();
    EXPECT_GE(r.PercentileMs(0.50), c.p50_low);
    EXPECT_LE(r.PercentileMs(0.50), c.p50_high);
    EXPECT_GE(r.PercentileMs(0.95), c.p95_low);
    EXPECT_LE(r.PercentileMs(0.95), c.p95_high);
    EXPECT_GE(r.PercentileMs(0.99), c.p99_low);
    EXPECT_LE(r.PercentileMs(0.99), c.p99_high);
    // The maximum is kept in microseconds and is exact, unlike the percentiles, so it is compared
    // for equality.
    EXPECT_EQ(static_cast<double>(r.max_us) / 1000, c.max);
  }
  // With nothing recorded there is no rank to look up, and the reading must give 0.
  const LatencyHistogram empty;
  EXPECT_EQ(empty.Take().PercentileMs(0.5), 0);
  EXPECT_EQ(empty.Take().max_us, 0);
}

TEST(GaugeTest, NeverReadsBelowZero) {
  Gauge gauge;
  gauge.Add(-1);  // a fall counted before its rise
  EXPECT_EQ(gauge.Get(), 0);
  gauge.Add(3);
  // The fall below zero is hidden by Get but not forgotten: -1 + 3 gives 2. Clamping the stored
  // value in Add would give 3 and leave the gauge too high for good.
  EXPECT_EQ(gauge.Get(), 2);
  {
    // The hold raises the gauge by one for as long as it lives and takes that back when the block
    // ends.
    const GaugeHold hold(gauge);
    EXPECT_EQ(gauge.Get(), 3);
  }
  EXPECT_EQ(gauge.Get(), 2);
}

TEST(RequestTraceTest, TagNamesTheInnermostRequest) {
  std::string line;
  AppendRequestTag(line);
  EXPECT_EQ(line, "");
  {
    const RequestScope outer(4, 77, /*queued=*/true);
    // AppendRequestTag adds to the end of the string, so the line is emptied before each check.
    line.clear();
    AppendRequestTag(line);
    EXPECT_EQ(line, " cmd=4 cookie=77");
    {
      // The cookie 5 is left out of the tag because this request is not queued. Once this scope
      // ends, the outer request must be current again.
      const RequestScope inner(10, 5, /*queued=*/false);
      line.clear();
      AppendRequestTag(line);
      EXPECT_EQ(line, " cmd=10");
    }
    line.clear();
    AppendRequestTag(line);
    EXPECT_EQ(line, " cmd=4 cookie=77");
  }
  EXPECT_EQ(CurrentRequest(), nullptr);
}

Json Parse(const std::string& text) {
  Json json;
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
  // After a failed read the caller goes on with whatever the reader stored.
  EXPECT_TRUE(JsonReader(text).ReadDocument(&json)) << text;
  return json;
}

// Each figure gets its own source. Command 3 has two counted results but a count of 1, because its
// count comes from the one queued request. Likewise, "synchronous" is 2 from the two calls,
// although only one was accepted.
TEST(StatisticsJsonTest, WritesEveryFigureOfASnapshot) {
  Registry registry;
  registry.CountQueued(3);
  registry.CountQueued(99);  // no such command: slot 0
  registry.CountSynchronousCall();
  registry.CountSynchronousCall();
  registry.CountSynchronousAccepted(10);
  registry.CountResult(3, Ok);
  registry.CountResult(10, HttpError);
  registry.CountResult(99, NotPerformed);
  registry.CountResult(3, 7);   // not a defined code: written once counted
  registry.CountResult(3, 12);  // beyond the slots: not counted
  registry.CountResult(3, -1);
  registry.CountExchange(10, milliseconds(40));
  registry.queue_depth.Add(2);
  registry.in_flight.Add(1);
  registry.listed_tasks.Add(4);
  registry.async_queries.Add(1);
  registry.cache_tables.Add(6);
  registry.cache_hits.Add(5);
  registry.cache_misses.Add(2);
  registry.cache_evictions.Add(1);
  // The backend state and its failure count are handed to Take by the caller.
  const Json json = Parse(ToJson(registry.Take({BackendState::kDown, 3})));

  struct Case {
    std::vector<std::string> path;
    double value;
  } cases[] = {
      {{"requests", "queued"}, 2},
      {{"requests", "synchronous"}, 2},
      {{"results", "0"}, 1},
      {{"results", "3"}, 1},
      {{"results", "5"}, 1},
      {{"results", "7"}, 1},
      {{"results", "9"}, 0},
      {{"commands", "3", "count"}, 1},
      {{"commands", "3", "results", "0"}, 1},
      {{"commands", "10", "count"}, 1},
      {{"commands", "10", "results", "3"}, 1},
      {{"commands", "10", "latency_ms", "count"}, 1},
      {{"commands", "10", "latency_ms", "p50"}, 40},
      {{"commands", "10", "latency_ms", "max"}, 40},
      {{"commands", "10", "latency_ms", "sum"}, 40},
      {{"commands", "10", "latency_ms", "buckets", "30"}, 0},
      {{"commands", "10", "latency_ms", "buckets", "50"}, 1},
      {{"commands", "10", "latency_ms", "buckets", "120000"}, 1},
      {{"commands", "10", "latency_ms", "buckets", "+Inf"}, 1},
      {{"commands", "0", "count"}, 1},
      {{"commands", "0", "results", "5"}, 1},
      {{"queue_depth"}, 2},
      {{"in_flight"}, 1},
      {{"listed_tasks"}, 4},
      {{"async_queries"}, 1},
      {{"cache", "tables"}, 6},
      {{"cache", "hits"}, 5},
      {{"cache", "misses"}, 2},
      {{"cache", "evictions"}, 1},
      {{"backend", "consecutive_failures"}, 3},
  };
  // The 40 ms exchange shows that the written buckets are running totals: 0 up to 30, then 1 at
  // 50, at 120000 and at +Inf.
  for (const Case& c : cases) {
    std::string name;
    const Json* at = &json;
    for (const std::string& key : c.path) {
      name += key + ".";
      // Get gives null for a missing key. The loop then stops descending but still completes the
      // name, so the trace shows the whole path that failed.
      if (at != nullptr) at = at->Get(key);
    }
    SCOPED_TRACE(name);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->number, c.value);
  }
  EXPECT_EQ(json.Get("backend")->Get("state")->text, "down");
  // Undefined codes that counted nothing, and beyond the slots, are left out.
  EXPECT_EQ(json.Get("results")->Get("6"), nullptr);
  EXPECT_EQ(json.Get("results")->Get("12"), nullptr);
  // Command 99 was counted under slot 0 and must not appear under its own number as well.
  EXPECT_EQ(json.Get("commands")->Get("99"), nullptr);
}

// Commands 1 to 10 are listed even with no traffic, whereas slot 0 shows up only once something
// was counted in it.
TEST(StatisticsJsonTest, AQuietRegistryListsCommandsOneToTen) {
  const Registry registry;
  const Json json = Parse(ToJson(registry.Take({})));
  const Json* commands = json.Get("commands");
  ASSERT_NE(commands, nullptr);
  ASSERT_EQ(commands->members.size(), 10u);
  for (size_t i = 0; i < commands->members.size(); ++i) {
    // Members keep numeric order, so "10" comes last and not right after "1".
    EXPECT_EQ(commands->members[i].name, std::to_string(i + 1));
  }
  EXPECT_EQ(json.Get("backend")->Get("state")->text, "unknown");
  Snapshot snapshot = registry.Take({BackendState::kUp, 0});
  // A nonzero value is planted in the snapshot so that the 0 below can only come from
  // ClearLiveFigures. The backend state must survive that call.
  snapshot.in_flight = 7;
  snapshot.ClearLiveFigures();
  EXPECT_EQ(snapshot.in_flight, 0);
  EXPECT_EQ(Parse(ToJson(snapshot)).Get("backend")->Get("state")->text, "up");
}

}  // namespace
}  // namespace bek::stats
