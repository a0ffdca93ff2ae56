// The Prometheus side of the host without a bus: the engine's statistics
// text read back, turned into metric families and written in the text
// format, which promtool (when installed) must accept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "metrics.h"
#include "metrics_address.h"
#include "statistics/statistics_reading.h"
#include "stats/statistics.h"

namespace bek::host {
namespace {

using std::chrono::milliseconds;

// A registry with a little of everything, as the engine's JSON text.
std::string SampleJson(BackendState state) {
  // One registry serves the whole test process and is filled once, by the initialiser of the
  // second static, whichever test calls first. Filling it on each call would double the counters
  // at the second call, and the pinned values of 1 would fail.
  static stats::Registry registry;
  static const bool filled = [] {
    registry.CountQueued(10);
    registry.CountSynchronousCall();
    registry.CountSynchronousAccepted(3);
    registry.CountResult(10, 0);
    registry.CountResult(3, 3);
    // Command 77 has no entry of its own: the reading lists 1 to 10 and then 0, and this result is
    // expected under command 0 with result 5.
    registry.CountResult(77, 5);
    registry.CountExchange(10, milliseconds(12));
    // The two exchanges of command 10 add up to 12 + 250 = 262 ms with a maximum of 250. Only the
    // first falls in the 0.015 s bucket, so that bucket reads 1 and the +Inf bucket 2.
    registry.CountExchange(10, milliseconds(250));
    registry.queue_depth.Add(2);
    registry.cache_hits.Add(4);
    return true;
  }();
  static_cast<void>(filled);
  // The back-end state and its 2 consecutive failures are handed in at this point rather than
  // counted, so each call can show another state over the same counters.
  return stats::ToJson(registry.Take({state, 2}));
}

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MetricsTextTest, ReadsTheEngineTextBack) {
  const auto reading =
      statistics::ReadStatistics(SampleJson(BackendState::kDown));
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->queued, 1u);
  EXPECT_EQ(reading->synchronous, 1u);
  EXPECT_EQ(reading->queue_depth, 2);
  EXPECT_EQ(reading->cache_hits, 4u);
  EXPECT_EQ(reading->backend_state, "down");
  EXPECT_EQ(reading->consecutive_failures, 2u);
  ASSERT_EQ(reading->commands.size(), 11u);  // 1 to 10, then 0
  // Entries start at command 1, so index 9 holds command 10 and index 10 the entry for command 0.
  const statistics::CommandReading& ten = reading->commands[9];
  EXPECT_EQ(ten.cmd, 10);
  EXPECT_EQ(ten.count, 1u);
  EXPECT_EQ(ten.exchanges, 2u);
  EXPECT_DOUBLE_EQ(ten.sum_ms, 262);
  EXPECT_DOUBLE_EQ(ten.max_ms, 250);
  EXPECT_EQ(reading->commands[10].cmd, 0);
  // Well-formed JSON without the expected members is refused just like text that breaks off;
  // neither comes back as a reading full of zeros.
  EXPECT_FALSE(statistics::ReadStatistics("{}").has_value());
  EXPECT_FALSE(statistics::ReadStatistics("{\"requests\":").has_value());
}

TEST(MetricsTextTest, WritesThePinnedMetrics) {
  const auto reading =
      statistics::ReadStatistics(SampleJson(BackendState::kUp));
  ASSERT_TRUE(reading.has_value());
  const std::string text = MetricsText(*reading);
  for (const char* line : {
           "bekobj_requests_total{command=\"10\"} 1",
           "bekobj_requests_total{command=\"3\"} 1",
           "bekobj_results_total{command=\"3\",result=\"3\"} 1",
           "bekobj_results_total{command=\"0\",result=\"5\"} 1",
           "bekobj_request_duration_seconds_count{command=\"10\"} 2",
           "bekobj_request_duration_seconds_bucket{command=\"10\",le=\"0.015\"}"
           " 1",
           "bekobj_request_duration_seconds_bucket{command=\"10\",le=\"+Inf\"} "
           "2",
           "bekobj_queue_depth 2",
           "bekobj_in_flight 0",
           "bekobj_listed_tasks 0",
           "bekobj_cache_hits_total 4",
           "bekobj_cache_misses_total 0",
           "bekobj_backend_up 1",
       }) {
    // The added newline ties the match to the end of the line: without it a value of 1 would also
    // be found in 12.
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos)
        << line << "\n"
        << text;
  }
  // Not a number while the engine keeps no record of the back-end
  // (prometheus-cpp writes it "Nan"; Prometheus reads any case).
  const std::string unknown = MetricsText(
      *statistics::ReadStatistics(SampleJson(BackendState::kUnknown)));
  EXPECT_TRUE(unknown.find("bekobj_backend_up Nan\n") != std::string::npos ||
              unknown.find("bekobj_backend_up NaN\n") != std::string::npos)
      << unknown;
}

TEST(MetricsTextTest, PromtoolAcceptsTheText) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed";
  }
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("bek-metrics-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const BackendState state :
       {BackendState::kUp, BackendState::kDown,
        BackendState::kUnknown}) {
    SCOPED_TRACE(static_cast<int>(state));
    const auto reading = statistics::ReadStatistics(SampleJson(state));
    ASSERT_TRUE(reading.has_value());
    {
      // The enclosing block closes the stream, and so flushes it, before promtool reads the file.
      std::ofstream out(dir / "metrics.txt");
      out << MetricsText(*reading);
    }
    const std::string command = "promtool check metrics < " +
                                (dir / "metrics.txt").string() + " > " +
                                (dir / "promtool.out").string() + " 2>&1";
    // The shell sent both output streams to a file, so a failure can show what promtool objected
    // to.
    EXPECT_EQ(std::system(command.c_str()), 0) << Read(dir / "promtool.out");
  }
  std::filesystem::remove_all(dir);
}

// A bare port gets the loopback address; listening on all interfaces has to be spelled out as
// 0.0.0.0. Port 0 passes, while 65536 is one above the highest port. An IPv6 address needs its
// brackets, because otherwise its last colon cannot be told from the one before the port.
TEST(MetricsTextTest, ListenAddressDefaultsToLoopback) {
  struct Case {
    const char* text;
    const char* address;  // null: refused
  } cases[] = {
      {":9464", "127.0.0.1:9464"},
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"[::1]:9464", "[::1]:9464"},
      {"localhost:0", "localhost:0"},
      {"9464", nullptr},
      {"host:", nullptr},
      {"host:65536", nullptr},
      {"host:-1", nullptr},
      {"::1:9464", nullptr},
      {"a b:1", nullptr},
      {"h/x:1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = MetricsListenAddress(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(address.has_value());
    } else {
      // A refusal where an address was expected shows up as "(none)" instead of reading an empty
      // optional.
      EXPECT_EQ(address.value_or("(none)"), c.address);
    }
  }
}

}  // namespace
}  // namespace bek::host
