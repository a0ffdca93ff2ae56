// What the engine has done since the library was loaded and what it is doing
// now: request and result counters, latency histograms of the exchanges with
// the back-end, and gauges of the work in progress.
//
// The one registry (TheStatistics()) is a constant-initialised static made of
// atomics, so it is usable from library load to process exit, before
// BEKInitData and after BEKFiniData, and no static destructor ever runs under
// a detached engine thread. Counting is a relaxed atomic add on the calling
// thread; nothing here takes a lock, and callers count outside their own
// locks. A snapshot (Take) reads every atomic once, so it never waits for a
// counting thread and no counting thread waits for it. Each counter is read
// on its own: a snapshot is not one instant of the whole registry, but every
// counter in a later snapshot taken on the same thread is at least its value
// in an earlier one.
#ifndef BEKOBJ_STATS_STATISTICS_H_
#define BEKOBJ_STATS_STATISTICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/backend_state.h"

namespace bek::stats {

// Commands 1 to kMaxTrackedCommand are counted one by one; every other
// command number (none of which has an operation) is counted in slot 0.
inline constexpr int32_t kMaxTrackedCommand = 10;
inline constexpr size_t kCommandSlots = kMaxTrackedCommand + 1;
// Result codes 0 to kResultSlots - 1 are counted; the engine makes no other.
inline constexpr size_t kResultSlots = 10;

// The slot of command `cmd`.
constexpr size_t CommandSlot(int32_t cmd) {
  return cmd >= 1 && cmd <= kMaxTrackedCommand ? static_cast<size_t>(cmd) : 0;
}

// A count that only grows.
class Counter {
 public:
  constexpr Counter() = default;
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A level that goes up and down. Its changes are counted outside the locks
// of what they describe, so two threads may count a rise and its fall in
// either order for a moment; Get never reports less than 0.
class Gauge {
 public:
  constexpr Gauge() = default;
  void Add(int64_t delta) {
    value_.fetch_add(delta, std::memory_order_relaxed);
  }
  int64_t Get() const {
    const int64_t value = value_.load(std::memory_order_relaxed);
    return value < 0 ? 0 : value;
  }

 private:
  std::atomic<int64_t> value_{0};
};

// Raises a gauge by one for its lifetime.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge) : gauge_(gauge) { gauge_.Add(1); }
  ~GaugeHold() { gauge_.Add(-1); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge& gauge_;
};

// Durations in fixed buckets. Bucket i counts the durations above bound i-1
// and at most bound i (in microseconds); the last bucket those above every
// bound.
class LatencyHistogram {
 public:
  static constexpr size_t kBounds = 29;
  static constexpr std::array<int64_t, kBounds> kBoundsUs = {
      1000,     2000,     3000,     5000,     7000,     10000,
      15000,    20000,    30000,    50000,    70000,    100000,
      150000,   200000,   300000,   500000,   700000,   1000000,
      1500000,  2000000,  3000000,  5000000,  7000000,  10000000,
      15000000, 20000000, 30000000, 60000000, 120000000};

  // What Take read.
  struct Reading {
    std::array<uint64_t, kBounds + 1> buckets{};
    uint64_t count = 0;  // the sum of the buckets
    uint64_t sum_us = 0;
    int64_t min_us = 0;  // 0 when count is 0
    int64_t max_us = 0;
    // The duration below which a share `q` (0 < q <= 1) of the durations
    // lie, in milliseconds: interpolated inside its bucket and kept between
    // the least and the greatest duration seen. 0 when count is 0.
    double PercentileMs(double q) const;
  };

  constexpr LatencyHistogram() = default;
  void Record(std::chrono::microseconds duration);
  Reading Take() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds + 1> buckets_{};
  std::atomic<uint64_t> sum_us_{0};
  std::atomic<int64_t> min_us_{INT64_MAX};
  std::atomic<int64_t> max_us_{0};
};

// How the back-end answered lately, as the fail-fast record sees it.
struct BackendStatus {
  BackendState state = BackendState::kUnknown;
  uint32_t consecutive_failures = 0;
};

// One reading of the registry (plus the back-end's state, which the engine
// supplies). Live figures are those of the running engine at the moment.
struct Snapshot {
  struct Command {
    // Requests accepted with this command (queued and synchronous).
    uint64_t requests = 0;
    // Results of this command by code: every synchronous result, every
    // queued result the engine came to (delivered or not), and every
    // asynchronous query's result under the command it was delivered with.
    std::array<uint64_t, kResultSlots> results{};
    // The command's exchanges with the back-end (a cache hit is none).
    LatencyHistogram::Reading latency;
  };
  uint64_t queued = 0;       // ExecReq calls that queued a request
  uint64_t synchronous = 0;  // GetData calls the running engine received
  std::array<Command, kCommandSlots> commands{};
  int64_t queue_depth = 0;    // queued, not yet taken by a worker
  int64_t in_flight = 0;      // exchanges with the back-end right now
  int64_t listed_tasks = 0;   // tasks in the request manager's list
  int64_t async_queries = 0;  // queries the poll manager follows
  int64_t cache_tables = 0;
  uint64_t cache_hits = 0;    // table queries served with no exchange
  uint64_t cache_misses = 0;  // table queries that called the back-end
  uint64_t cache_evictions = 0;
  BackendStatus backend;

  // Sets every live figure to 0: the engine is not running.
  void ClearLiveFigures();
};

// The engine's counters. Any thread; see the file comment.
class Registry {
 public:
  constexpr Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void CountQueued(int32_t cmd) {
    queued_.Add();
    commands_[CommandSlot(cmd)].requests.Add();
  }
  void CountSynchronousCall() { synchronous_.Add(); }
  void CountSynchronousAccepted(int32_t cmd) {
    commands_[CommandSlot(cmd)].requests.Add();
  }
  void CountResult(int32_t cmd, int32_t code) {
    if (code < 0 || static_cast<size_t>(code) >= kResultSlots) return;
    commands_[CommandSlot(cmd)].results[static_cast<size_t>(code)].Add();
  }
  void CountExchange(int32_t cmd, std::chrono::microseconds duration) {
    commands_[CommandSlot(cmd)].latency.Record(duration);
  }

  Gauge queue_depth;
  Gauge in_flight;
  Gauge listed_tasks;
  Gauge async_queries;
  Gauge cache_tables;
  Counter cache_hits;
  Counter cache_misses;
  Counter cache_evictions;

  // Reads every figure; `backend` is passed through.
  Snapshot Take(const BackendStatus& backend) const;

 private:
  struct Command {
    Counter requests;
    std::array<Counter, kResultSlots> results{};
    LatencyHistogram latency;
  };
  Counter queued_;
  Counter synchronous_;
  std::array<Command, kCommandSlots> commands_{};
};

// The process-wide registry.
Registry& TheStatistics();

// The snapshot as one JSON object (see the .cc for its keys). Slot 0 of the
// commands appears as "0"; result codes the engine defines always appear,
// others when not 0.
std::string ToJson(const Snapshot& snapshot);

}  // namespace bek::stats

#endif  // BEKOBJ_STATS_STATISTICS_H_
