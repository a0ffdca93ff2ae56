// `bek stats` without a bus: its command line and its table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_args.h"
#include "statistics/statistics_reading.h"
#include "stats_view.h"

namespace bek::cli {
namespace {

// Checks the stats subcommand in three stages, without starting a process: ParseCommandLine on
// argument lists, ReadStatistics on JSON text, and StatisticsTable on the reading that comes out.
// The tests share no state and can run in any order. Both parsing stages return an optional, so
// each test asserts that a value is present before dereferencing it.
TEST(BekCliStatsTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
    // Compared only for accepted rows; in a refused row the value has no effect.
    bool json;
  } cases[] = {
      {{"stats"}, true, false},
      {{"stats", "--json"}, true, true},
      {{"--json", "stats"}, true, true},
      {{"stats", "extra"}, false, false},
      {{"stats", "--host", "127.0.0.1:1"}, false, false},
      {{"stats", "--queued"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    const ParseResult parsed = ParseCommandLine(c.args);
    // ASSERT rather than EXPECT: a row wrongly refused would otherwise go on to dereference an
    // empty optional below.
    ASSERT_EQ(parsed.invocation.has_value(), c.accepted) << parsed.error;
    if (!c.accepted) continue;
    EXPECT_EQ(parsed.invocation->sub->id, SubcommandId::kStats);
    EXPECT_EQ(parsed.invocation->global.json, c.json);
  }
}

TEST(BekCliStatsTest, TableShowsTheFiguresAndOnlyBusyCommands) {
  // Command 1 has a count of 0 and command 10 a count of 9, so one reading covers both the omitted
  // and the printed row. The p99 of 41.25 is expected as 41.2, since the table shows one decimal.
  const auto reading = statistics::ReadStatistics(
      R"({"requests":{"queued":3,"synchronous":7},)"
      R"("results":{"0":8,"1":0,"2":1,"3":0,"4":0,"5":0,"9":1},)"
      R"("commands":{"1":{"count":0,"latency_ms":{"p50":0,"p95":0,"p99":0,"max":0}},)"
      R"("10":{"count":9,"results":{"0":8},"latency_ms":{"p50":12.5,"p95":40,)"
      R"("p99":41.25,"max":44,"count":9,"sum":150,"buckets":{"15":5,"50":9}}}},)"
      R"("queue_depth":2,"in_flight":1,"listed_tasks":4,"async_queries":0,)"
      R"("cache":{"tables":1,"hits":6,"misses":2,"evictions":0},)"
      R"("backend":{"state":"down","consecutive_failures":3}})");
  ASSERT_TRUE(reading.has_value());
  const std::string table = StatisticsTable(*reading);
  for (const char* part : {
           "queued 3, synchronous 7",
           "Ok(0) 8",
           "AccountDenied(9) 1",
           "10             9          9      12.5      40.0      41.2      "
           "44.0",
           "queued 2, in flight 1, listed 4, async queries 0",
           "tables 1, hits 6, misses 2, evictions 0",
           "down, 3 failures in a row",
       }) {
    // Each part is searched for on its own, so the order of the sections is not checked, but the
    // spacing inside a part is.
    EXPECT_NE(table.find(part), std::string::npos) << part << "\n" << table;
  }
  // Command 1 counted nothing: no row.
  EXPECT_EQ(table.find("\n1 "), std::string::npos) << table;
}

// The text comes from whatever answers on the bus: a count that no integer
// of the reading can hold is refused, never converted.
TEST(BekCliStatsTest, CountsOutOfRangeAreRefused) {
  // Builds a complete reading with four counts pasted in as raw JSON number text. Passing strings
  // lets a case hold values that no C++ integer could, such as 1e300, while the rest of the
  // document stays the same.
  auto text = [](const std::string& queued, const std::string& depth,
                 const std::string& result, const std::string& bucket) {
    return R"({"requests":{"queued":)" + queued +
           R"(,"synchronous":1},"results":{"0":)" + result +
           R"(},"commands":{"10":{"count":1,"results":{"0":1},)"
           R"("latency_ms":{"p50":1,"p95":1,"p99":1,"max":1,"count":1,)"
           R"("sum":1,"buckets":{"15":)" +
           bucket + R"(}}}},"queue_depth":)" + depth +
           R"(,"in_flight":0,"listed_tasks":0,"async_queries":0,)"
           R"("cache":{"tables":0,"hits":0,"misses":0,"evictions":0},)"
           R"("backend":{"state":"up","consecutive_failures":0}})";
  };
  // The limits sit at the edges of the types: 18446744073709549568 is 2^64 - 2048, the last double
  // below 2^64, and 9223372036854775808 is one more than the largest int64. Each refused row
  // changes one count from the "in range" row.
  struct Case {
    const char* what;
    std::string json;
    bool read;
  } cases[] = {
      {"in range", text("3", "2", "1", "1"), true},
      {"largest uint64 double", text("18446744073709549568", "2", "1", "1"),
       true},
      {"uint64 counter 2^64", text("18446744073709551616", "2", "1", "1"),
       false},
      {"uint64 counter 1e300", text("1e300", "2", "1", "1"), false},
      {"int64 gauge 2^63", text("3", "9223372036854775808", "1", "1"), false},
      {"negative gauge", text("3", "-1", "1", "1"), false},
      {"result count 1e20", text("3", "2", "1e20", "1"), false},
      {"negative result count", text("3", "2", "-1", "1"), false},
      {"negative bucket count", text("3", "2", "1", "-5"), false},
      {"bucket count 1e300", text("3", "2", "1", "1e300"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reading = statistics::ReadStatistics(c.json);
    ASSERT_EQ(reading.has_value(), c.read) << c.json;
    if (!c.read) continue;
    // The two accepted rows differ only in the queued count, so the fixed values here hold for
    // both.
    EXPECT_EQ(reading->queue_depth, 2);
    ASSERT_EQ(reading->commands.size(), 1u);
    ASSERT_EQ(reading->commands[0].buckets.size(), 1u);
    EXPECT_EQ(reading->commands[0].buckets[0].second, 1u);
  }
}

}  // namespace
}  // namespace bek::cli
