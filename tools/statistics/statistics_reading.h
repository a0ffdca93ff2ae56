// The engine's statistics (BEKGetStatistics, the host's Statistics method)
// read back from their JSON text, for the programs that show or export them:
// bek's `stats` table and bekobj-host's Prometheus metrics. Pure text work;
// nothing here calls the engine.
#ifndef BEK_TOOLS_STATISTICS_STATISTICS_READING_H_
#define BEK_TOOLS_STATISTICS_STATISTICS_READING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bek::statistics {

// One command's figures. Command 0 stands for every number without a slot
// of its own.
struct CommandReading {
  int cmd = 0;
  uint64_t count = 0;  // requests accepted
  // (result code, results) in the order of the text.
  std::vector<std::pair<int, uint64_t>> results;
  // Exchanges with the back-end and their durations in milliseconds.
  uint64_t exchanges = 0;
  double sum_ms = 0;
  double p50_ms = 0, p95_ms = 0, p99_ms = 0, max_ms = 0;
  // (upper bound in ms, cumulative count), finite bounds only, ascending; the
  // count of the last, unbounded bucket is `exchanges`.
  std::vector<std::pair<double, uint64_t>> buckets;
};

struct StatisticsReading {
  uint64_t queued = 0;
  uint64_t synchronous = 0;
  std::vector<std::pair<int, uint64_t>> results;  // summed over commands
  std::vector<CommandReading> commands;           // in the order of the text
  int64_t queue_depth = 0;
  int64_t in_flight = 0;
  int64_t listed_tasks = 0;
  int64_t async_queries = 0;
  int64_t cache_tables = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
  uint64_t cache_evictions = 0;
  std::string backend_state = "unknown";  // "up", "down" or "unknown"
  uint64_t consecutive_failures = 0;
};

// Reads a statistics text. Nothing when it is not a JSON object or a pinned
// key is missing or of the wrong kind; keys it does not know are passed over.
std::optional<StatisticsReading> ReadStatistics(std::string_view json);

}  // namespace bek::statistics

#endif  // BEK_TOOLS_STATISTICS_STATISTICS_READING_H_
