// What the engine's statistics cost: the counting one request does on its
// thread (relaxed atomic adds, from one thread and from several at once on
// the same counters), and a snapshot with its JSON text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "stats/request_trace.h"
#include "stats/statistics.h"

namespace {

using bek::stats::GaugeHold;
using bek::stats::Registry;

Registry& SharedRegistry() {
  static Registry registry;
  return registry;
}

// The counts of one queued request of command 10 with one exchange: accepted,
// queued and taken, listed, in flight, timed, its result.
void BM_CountOneRequest(benchmark::State& state) {
  Registry& registry = SharedRegistry();
  for (auto _ : state) {
    registry.CountQueued(10);
    registry.queue_depth.Add(1);
    registry.listed_tasks.Add(1);
    registry.queue_depth.Add(-1);
    {
      const GaugeHold in_flight(registry.in_flight);
      benchmark::ClobberMemory();
    }
    registry.CountExchange(10, std::chrono::microseconds(900));
    registry.CountResult(10, 0);
    registry.listed_tasks.Add(-1);
  }
}
BENCHMARK(BM_CountOneRequest)->ThreadRange(1, 4);

// The request's scope as the dispatcher makes it, and the tag its log line
// gets.
void BM_RequestScopeAndTag(benchmark::State& state) {
  std::string line;
  line.reserve(64);
  for (auto _ : state) {
    const bek::stats::RequestScope scope(10, 123456, true);
    line.clear();
    bek::stats::AppendRequestTag(line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_RequestScopeAndTag);

void BM_SnapshotToJson(benchmark::State& state) {
  Registry& registry = SharedRegistry();
  for (auto _ : state) {
    std::string text = bek::stats::ToJson(registry.Take({}));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnapshotToJson);

}  // namespace

BENCHMARK_MAIN();
