// `bek stats` without a bus: its command line and its table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_args.h"
#include "statistics/statistics_reading.h"
#include "stats_view.h"

namespace bek::cli {
namespace {

TEST(BekCliStatsTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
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
    ASSERT_EQ(parsed.invocation.has_value(), c.accepted) << parsed.error;
    if (!c.accepted) continue;
    EXPECT_EQ(parsed.invocation->sub->id, SubcommandId::kStats);
    EXPECT_EQ(parsed.invocation->global.json, c.json);
  }
}

TEST(BekCliStatsTest, TableShowsTheFiguresAndOnlyBusyCommands) {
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
    EXPECT_NE(table.find(part), std::string::npos) << part << "\n" << table;
  }
  // Command 1 counted nothing: no row.
  EXPECT_EQ(table.find("\n1 "), std::string::npos) << table;
}

}  // namespace
}  // namespace bek::cli
