/*
 * Counts events in lock-free atomics and turns them into a JSON report. Counting threads update
 * the registry; Take copies each figure into a plain Snapshot, and ToJson formats that copy
 * without touching the atomics again. Percentiles are worked out from the copied buckets while
 * formatting, so they cost the counting threads nothing.
 */
#include "stats/statistics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace bek::stats {
namespace {

// With constinit, a change that would need run-time initialisation fails to compile, so no caller
// can count into a registry that is not built yet.
constinit Registry registry;

// Enough here because no figure signals that other data is ready; each one stands alone.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// The result codes the engine defines: always written, so that a reader
// finds every one of them.
constexpr bool IsDefinedResult(size_t code) { return code <= 5 || code == 9; }

// A 64-bit integer, signed or not, in decimal (at most 20 digits and a sign).
template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  static_assert(sizeof(Integer) <= 8);
  char digits[24];
  const auto printed = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, printed.ptr);
}

// Milliseconds with three decimals; to_chars ignores the C locale, so a host
// that set a decimal comma still gets a JSON number.
void AppendMs(std::string& out, double ms) {
  // NaN and infinity have no JSON form, so they are written as 0, as is a negative duration.
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  char digits[40];
  const auto printed = std::to_chars(digits, digits + sizeof digits, ms,
                                     std::chars_format::fixed, 3);
  // Fixed notation of a huge double can exceed 40 characters; writing 0 keeps the JSON well
  // formed. The largest possible sum, about 1.8e16 ms, takes only 21.
  if (printed.ec != std::errc()) {
    out.push_back('0');
    return;
  }
  out.append(digits, printed.ptr);
}

void AppendIndexKey(std::string& out, size_t index) {
  out.push_back('"');
  AppendInteger(out, index);
  out.append("\":");
}

void AppendResults(std::string& out,
                   const std::array<uint64_t, kResultSlots>& results) {
  out.push_back('{');
  bool first = true;
  for (size_t code = 0; code < kResultSlots; ++code) {
    // Only codes 6, 7 and 8 can be skipped, and only at zero. The comma therefore hangs on what
    // was written, not on the code.
    if (!IsDefinedResult(code) && results[code] == 0) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendIndexKey(out, code);
    AppendInteger(out, results[code]);
  }
  out.push_back('}');
}

void AppendLatency(std::string& out, const LatencyHistogram::Reading& r) {
  out.append("{\"p50\":");
  AppendMs(out, r.PercentileMs(0.50));
  out.append(",\"p95\":");
  AppendMs(out, r.PercentileMs(0.95));
  out.append(",\"p99\":");
  AppendMs(out, r.PercentileMs(0.99));
  out.append(",\"max\":");
  AppendMs(out, static_cast<double>(r.max_us) / 1000.0);
  out.append(",\"count\":");
  AppendInteger(out, r.count);
  out.append(",\"sum\":");
  AppendMs(out, static_cast<double>(r.sum_us) / 1000.0);
  // Cumulative, by upper bound in milliseconds, as a Prometheus histogram.
  out.append(",\"buckets\":{");
  // Buckets 4, 0, 3 come out as "1":4, "2":4, "3":7.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < LatencyHistogram::kBounds; ++i) {
    cumulative += r.buckets[i];
    if (i != 0) out.push_back(',');
    // Bounds must stay distinct whole milliseconds: 1500 us would be cut to 1 and repeat the key
    // of 1000 us.
    AppendIndexKey(out,
                   static_cast<size_t>(LatencyHistogram::kBoundsUs[i] / 1000));
    AppendInteger(out, cumulative);
  }
  // Take sums count from these same buckets, so this is the running total plus the last bucket and
  // cannot fall below the entry before it.
  out.append(",\"+Inf\":");
  AppendInteger(out, r.count);
  out.append("}}");
}

void AppendCommand(std::string& out, const Snapshot::Command& command) {
  out.append("{\"count\":");
  AppendInteger(out, command.requests);
  out.append(",\"results\":");
  AppendResults(out, command.results);
  out.append(",\"latency_ms\":");
  AppendLatency(out, command.latency);
  out.push_back('}');
}

// Requests, results and exchanges are counted by separate calls, so a slot may hold one kind
// without the others; all three are checked.
bool IsEmpty(const Snapshot::Command& command) {
  if (command.requests != 0 || command.latency.count != 0) return false;
  for (uint64_t n : command.results) {
    if (n != 0) return false;
  }
  return true;
}

}  // namespace

Registry& TheStatistics() { return registry; }

void LatencyHistogram::Record(std::chrono::microseconds duration) {
  const int64_t us = std::max<int64_t>(0, duration.count());
  // Finds the first bound not below the duration: 1000 us gives bucket 0, 1001 us gives bucket 1.
  // Above the last bound the result is the end position, 29, which is the extra last bucket.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kBoundsUs.begin(), kBoundsUs.end(), us) -
      kBoundsUs.begin());
  buckets_[bucket].fetch_add(1, kRelaxed);
  sum_us_.fetch_add(static_cast<uint64_t>(us), kRelaxed);
  int64_t seen = min_us_.load(kRelaxed);
  // A failed exchange reloads `seen`, so the loop ends once this value is stored or another thread
  // has stored one at least as low. A spurious failure of the weak form only costs another round.
  while (us < seen && !min_us_.compare_exchange_weak(seen, us, kRelaxed)) {
  }
  seen = max_us_.load(kRelaxed);
  while (us > seen && !max_us_.compare_exchange_weak(seen, us, kRelaxed)) {
  }
}

LatencyHistogram::Reading LatencyHistogram::Take() const {
  Reading r;
  for (size_t i = 0; i < r.buckets.size(); ++i) {
    r.buckets[i] = buckets_[i].load(kRelaxed);
    // Summed from the values just loaded, so count agrees with the buckets of this reading even
    // while other threads record.
    r.count += r.buckets[i];
  }
  r.sum_us = sum_us_.load(kRelaxed);
  r.max_us = max_us_.load(kRelaxed);
  const int64_t min = min_us_.load(kRelaxed);
  // A recording whose bucket was read too early may already have raised the maximum, so both ends
  // are set to 0 to match the count.
  if (r.count == 0) {
    r.min_us = 0;
    r.max_us = 0;
  } else {
    // A duration being recorded may be in its bucket before min and max
    // have caught up with it.
    r.min_us = min == INT64_MAX ? 0 : min;
    // Record lowers the minimum before it raises the maximum: a first duration of 700 us may show
    // minimum 700 and maximum 0, and the maximum is then lifted to 700.
    if (r.max_us < r.min_us) r.max_us = r.min_us;
  }
  return r;
}

double LatencyHistogram::Reading::PercentileMs(double q) const {
  if (count == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // Position of the wanted duration, counted from 1: q 0.95 of 10 durations gives ceil(9.5) = 10.
  // The floor of 1 makes q 0 pick the first filled bucket.
  const double rank = std::max(1.0, std::ceil(q * static_cast<double>(count)));
  uint64_t below = 0;
  double value_us = static_cast<double>(max_us);
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (buckets[i] == 0) continue;
    if (static_cast<double>(below + buckets[i]) >= rank) {
      const double lower = i == 0 ? 0.0 : static_cast<double>(kBoundsUs[i - 1]);
      const double upper = i < kBounds ? static_cast<double>(kBoundsUs[i])
                                       : static_cast<double>(max_us);
      // Assumes an even spread inside the bucket. With 4 durations up to 1000 us, 4 more up to
      // 2000 us and q 0.75, the rank is 6, the share (6 - 4) / 4 = 0.5 and the value 1500 us.
      const double share =
          (rank - static_cast<double>(below)) / static_cast<double>(buckets[i]);
      value_us = lower + (upper - lower) * share;
      break;
    }
    below += buckets[i];
  }
  // Interpolation can overshoot: a lone duration of 1200 us has share 1 and gives 2000, which is
  // pulled back to 1200. The inner max keeps the limits in order, as std::clamp requires.
  value_us = std::clamp(value_us, static_cast<double>(min_us),
                        static_cast<double>(std::max(min_us, max_us)));
  return value_us / 1000.0;
}

// Counters, histograms and the back-end status are left as they were.
void Snapshot::ClearLiveFigures() {
  queue_depth = 0;
  in_flight = 0;
  listed_tasks = 0;
  async_queries = 0;
  cache_tables = 0;
}

// Other threads go on counting between the loads, so figures may disagree slightly: a request that
// arrives after `queued` is read can still show in its command's requests.
Snapshot Registry::Take(const BackendStatus& backend) const {
  Snapshot s;
  s.queued = queued_.Get();
  s.synchronous = synchronous_.Get();
  for (size_t slot = 0; slot < kCommandSlots; ++slot) {
    const Command& from = commands_[slot];
    Snapshot::Command& to = s.commands[slot];
    to.requests = from.requests.Get();
    for (size_t code = 0; code < kResultSlots; ++code) {
      to.results[code] = from.results[code].Get();
    }
    to.latency = from.latency.Take();
  }
  s.queue_depth = queue_depth.Get();
  s.in_flight = in_flight.Get();
  s.listed_tasks = listed_tasks.Get();
  s.async_queries = async_queries.Get();
  s.cache_tables = cache_tables.Get();
  s.cache_hits = cache_hits.Get();
  s.cache_misses = cache_misses.Get();
  s.cache_evictions = cache_evictions.Get();
  s.backend = backend;
  return s;
}

// {"requests":{"queued":N,"synchronous":N},
//  "results":{"<code>":N,...},                    summed over the commands
//  "commands":{"<cmd>":{"count":N,"results":{...},
//              "latency_ms":{"p50":x,"p95":x,"p99":x,"max":x,"count":N,
//                            "sum":x,"buckets":{"<le>":N,...,"+Inf":N}}},...},
//  "queue_depth":N,"in_flight":N,"listed_tasks":N,"async_queries":N,
//  "cache":{"tables":N,"hits":N,"misses":N,"evictions":N},
//  "backend":{"state":"up"|"down"|"unknown","consecutive_failures":N}}
// Commands 1 to 10 always appear, slot 0 when it counted anything.
std::string ToJson(const Snapshot& s) {
  std::string out;
  out.reserve(16384);
  out.append("{\"requests\":{\"queued\":");
  AppendInteger(out, s.queued);
  out.append(",\"synchronous\":");
  AppendInteger(out, s.synchronous);
  out.append("},\"results\":");
  // Totalled from the snapshot's own commands, so the overall results match the per-command ones
  // in the same report.
  std::array<uint64_t, kResultSlots> results{};
  for (const Snapshot::Command& command : s.commands) {
    for (size_t code = 0; code < kResultSlots; ++code) {
      results[code] += command.results[code];
    }
  }
  AppendResults(out, results);
  out.append(",\"commands\":{");
  for (size_t slot = 1; slot < kCommandSlots; ++slot) {
    if (slot != 1) out.push_back(',');
    AppendIndexKey(out, slot);
    AppendCommand(out, s.commands[slot]);
  }
  // Written last so that commands 1 to 10 are already there and a comma is right without a check.
  if (!IsEmpty(s.commands[0])) {
    out.push_back(',');
    AppendIndexKey(out, 0);
    AppendCommand(out, s.commands[0]);
  }
  out.append("},\"queue_depth\":");
  AppendInteger(out, s.queue_depth);
  out.append(",\"in_flight\":");
  AppendInteger(out, s.in_flight);
  out.append(",\"listed_tasks\":");
  AppendInteger(out, s.listed_tasks);
  out.append(",\"async_queries\":");
  AppendInteger(out, s.async_queries);
  out.append(",\"cache\":{\"tables\":");
  AppendInteger(out, s.cache_tables);
  out.append(",\"hits\":");
  AppendInteger(out, s.cache_hits);
  out.append(",\"misses\":");
  AppendInteger(out, s.cache_misses);
  out.append(",\"evictions\":");
  AppendInteger(out, s.cache_evictions);
  out.append("},\"backend\":{\"state\":\"");
  // Inserted without escaping, so a state name must contain no quote, backslash or control
  // character.
  out.append(BackendStateName(s.backend.state));
  out.append("\",\"consecutive_failures\":");
  AppendInteger(out, s.backend.consecutive_failures);
  out.append("}}");
  return out;
}

}  // namespace bek::stats
