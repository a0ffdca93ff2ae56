/*
 * Turns the engine's statistics text into a StatisticsReading. ReadStatistics lets JsonReader
 * build the whole tree, then picks the figures out by key through small helpers that check kind
 * and range. A required value that is absent or unusable ends the read with nothing, so a caller
 * never sees a half-filled result. A few per-command figures are optional and keep their defaults.
 */
#include "statistics_reading.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "json/json_reader.h"

namespace bek::statistics {
namespace {

using json::Json;
using json::JsonReader;

// The whole text must be the number: "12x" stops at the x and fails, as do an empty text, a
// leading plus and a value beyond int. *out counts only on true.
bool ToInt(std::string_view text, int* out) {
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

// `object` may be of any kind, since Get finds nothing in a value that is no object. On false *out
// keeps its value.
bool NumberAt(const Json& object, std::string_view key, double* out) {
  const Json* value = object.Get(key);
  if (value == nullptr || value->type != Json::Type::kNumber) return false;
  *out = value->number;
  return true;
}

// A count: a number from 0 up to what `Int` holds. The text comes from
// another process; a number outside that range has no `Int` value (its
// conversion would be undefined), so it is refused rather than converted.
template <typename Int>
bool ToCount(double number, Int* out) {
  // The first power of two beyond Int, 2^64 for uint64_t, which a double holds exactly. The
  // largest uint64_t would itself round up to 2^64, so a test against it with <= would let that
  // through.
  static const double kEnd = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  // The negated form refuses a NaN as well. Fractions pass and are cut off: 2.7 gives 2.
  if (!(number >= 0) || !(number < kEnd)) return false;
  *out = static_cast<Int>(number);
  return true;
}

template <typename Int>
bool IntAt(const Json& object, std::string_view key, Int* out) {
  double number = 0;
  return NumberAt(object, key, &number) && ToCount(number, out);
}

// Takes null so that callers can pass the result of Get directly. {"0":12,"-2":1} appends (0, 12)
// and (-2, 1); on false, earlier pairs may remain in *out.
bool Counts(const Json* object, std::vector<std::pair<int, uint64_t>>* out) {
  if (object == nullptr || object->type != Json::Type::kObject) return false;
  for (const auto& [name, value] : object->members) {
    int key = 0;
    uint64_t count = 0;
    if (!ToInt(name, &key) || value.type != Json::Type::kNumber ||
        !ToCount(value.number, &count)) {
      return false;
    }
    out->emplace_back(key, count);
  }
  return true;
}

// Fills *out as it goes; on false it is incomplete, and ReadStatistics discards it.
bool ReadCommand(int cmd, const Json& value, CommandReading* out) {
  out->cmd = cmd;
  if (value.type != Json::Type::kObject ||
      !IntAt(value, "count", &out->count)) {
    return false;
  }
  // Per-command results and the histogram are ours beyond the pinned keys;
  // a text without them still reads.
  if (const Json* results = value.Get("results")) {
    if (!Counts(results, &out->results)) return false;
  }
  const Json* latency = value.Get("latency_ms");
  if (latency == nullptr || !NumberAt(*latency, "p50", &out->p50_ms) ||
      !NumberAt(*latency, "p95", &out->p95_ms) ||
      !NumberAt(*latency, "p99", &out->p99_ms) ||
      !NumberAt(*latency, "max", &out->max_ms)) {
    return false;
  }
  // These two results are ignored on purpose of the optional keys: when one cannot be read, its
  // field stays 0.
  IntAt(*latency, "count", &out->exchanges);
  NumberAt(*latency, "sum", &out->sum_ms);
  if (const Json* buckets = latency->Get("buckets")) {
    if (buckets->type != Json::Type::kObject) return false;
    for (const auto& [name, count] : buckets->members) {
      // Skipped before the name is parsed, as from_chars takes no leading plus and would fail the
      // whole read.
      if (name == "+Inf") continue;
      double bound = 0;
      uint64_t cumulative = 0;
      const auto [end, error] =
          std::from_chars(name.data(), name.data() + name.size(), bound);
      if (error != std::errc() || end != name.data() + name.size() ||
          count.type != Json::Type::kNumber ||
          !ToCount(count.number, &cumulative)) {
        return false;
      }
      // Pairs stay in the order of the text; nothing sorts them here.
      out->buckets.emplace_back(bound, cumulative);
    }
  }
  return true;
}

}  // namespace

std::optional<StatisticsReading> ReadStatistics(std::string_view json) {
  Json root;
  if (!JsonReader(json).ReadDocument(&root) ||
      root.type != Json::Type::kObject) {
    return std::nullopt;
  }
  StatisticsReading r;
  const Json* requests = root.Get("requests");
  if (requests == nullptr || !IntAt(*requests, "queued", &r.queued) ||
      !IntAt(*requests, "synchronous", &r.synchronous) ||
      !Counts(root.Get("results"), &r.results)) {
    return std::nullopt;
  }
  const Json* commands = root.Get("commands");
  if (commands == nullptr || commands->type != Json::Type::kObject) {
    return std::nullopt;
  }
  for (const auto& [name, value] : commands->members) {
    CommandReading command;
    int cmd = 0;
    // The key of each member is the command number, so a name that is no integer fails the whole
    // text.
    if (!ToInt(name, &cmd) || !ReadCommand(cmd, value, &command)) {
      return std::nullopt;
    }
    r.commands.push_back(std::move(command));
  }
  const Json* cache = root.Get("cache");
  const Json* backend = root.Get("backend");
  // The null tests for cache and backend must stay ahead of the first use of each pointer in this
  // chain.
  if (!IntAt(root, "queue_depth", &r.queue_depth) ||
      !IntAt(root, "in_flight", &r.in_flight) ||
      !IntAt(root, "listed_tasks", &r.listed_tasks) ||
      !IntAt(root, "async_queries", &r.async_queries) || cache == nullptr ||
      !IntAt(*cache, "tables", &r.cache_tables) ||
      !IntAt(*cache, "hits", &r.cache_hits) ||
      !IntAt(*cache, "misses", &r.cache_misses) ||
      !IntAt(*cache, "evictions", &r.cache_evictions) || backend == nullptr ||
      !IntAt(*backend, "consecutive_failures", &r.consecutive_failures)) {
    return std::nullopt;
  }
  const Json* state = backend->Get("state");
  if (state == nullptr || state->type != Json::Type::kString) {
    return std::nullopt;
  }
  // Any string is accepted, not just the known states, so users of the field must cope with
  // others.
  r.backend_state = state->text;
  return r;
}

}  // namespace bek::statistics
