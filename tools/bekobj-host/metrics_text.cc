/*
 * Turns one statistics reading into Prometheus metric families and, through the library's
 * serializer, into text. Per-command figures fill three labelled families side by side in one
 * loop; engine-wide figures follow as families of one unlabelled sample each. Nothing is kept
 * between calls: counters are totals copied from the reading, not added up here. Counts become
 * doubles, the value type of the metrics, and durations go from milliseconds to seconds.
 */
#include <prometheus/text_serializer.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "metrics.h"

namespace bek::host {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using statistics::StatisticsReading;

ClientMetric::Label Label(std::string name, std::string value) {
  return ClientMetric::Label{std::move(name), std::move(value)};
}

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

// Fits counters and gauges only: every type but Counter lands in the gauge field, while the
// serializer reads the field that matches family.type.
MetricFamily Single(std::string name, std::string help, MetricType type,
                    double value) {
  MetricFamily family = Family(std::move(name), std::move(help), type);
  ClientMetric metric;
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

// The result depends on the reading alone, so it can run on any thread that owns one. With no
// commands in the reading the first three families are still returned, without samples.
std::vector<MetricFamily> MetricFamilies(const StatisticsReading& r) {
  std::vector<MetricFamily> families;
  MetricFamily requests =
      Family("bekobj_requests_total",
             "Requests the engine accepted, queued and synchronous, by command "
             "number (0: numbers without an operation of their own).",
             MetricType::Counter);
  MetricFamily results =
      Family("bekobj_results_total",
             "Results the engine came to, by command number and result code.",
             MetricType::Counter);
  MetricFamily durations =
      Family("bekobj_request_duration_seconds",
             "Duration of the commands' exchanges with the back-end (a cache "
             "hit is none).",
             MetricType::Histogram);
  for (const statistics::CommandReading& command : r.commands) {
    const std::string cmd = std::to_string(command.cmd);
    ClientMetric count;
    count.label = {Label("command", cmd)};
    count.counter.value = static_cast<double>(command.count);
    requests.metric.push_back(std::move(count));
    // Each pair of command and result code is a series of its own; a code missing from the reading
    // gets no series, not a zero.
    for (const auto& [code, n] : command.results) {
      ClientMetric result;
      result.label = {Label("command", cmd),
                      Label("result", std::to_string(code))};
      result.counter.value = static_cast<double>(n);
      results.metric.push_back(std::move(result));
    }
    ClientMetric histogram;
    histogram.label = {Label("command", cmd)};
    // Counts exchanges, not accepted requests, so it need not equal command.count.
    histogram.histogram.sample_count = command.exchanges;
    histogram.histogram.sample_sum = command.sum_ms / 1000.0;
    // The counts are passed on as they are, since Prometheus buckets are cumulative too: each
    // holds every exchange up to its bound. A bound of 250 ms becomes 0.25.
    for (const auto& [bound_ms, cumulative] : command.buckets) {
      histogram.histogram.bucket.push_back(
          ClientMetric::Bucket{cumulative, bound_ms / 1000.0});
    }
    // The format wants a last bucket without an upper bound whose count equals sample_count. With
    // 7 exchanges and 5 in the last finite bucket, it shows that 2 took longer than that bound.
    histogram.histogram.bucket.push_back(ClientMetric::Bucket{
        command.exchanges, std::numeric_limits<double>::infinity()});
    durations.metric.push_back(std::move(histogram));
  }
  // Moved out only now, as the loop adds to all three for each command.
  families.push_back(std::move(requests));
  families.push_back(std::move(results));
  families.push_back(std::move(durations));
  families.push_back(Single(
      "bekobj_queued_requests_total", "ExecReq calls that queued a request.",
      MetricType::Counter, static_cast<double>(r.queued)));
  families.push_back(Single("bekobj_synchronous_requests_total",
                            "GetData calls the running engine received.",
                            MetricType::Counter,
                            static_cast<double>(r.synchronous)));
  // Levels that can fall as well as rise are gauges; a drop in a counter would be read as a
  // restart by Prometheus's rate functions.
  families.push_back(
      Single("bekobj_queue_depth", "Queued requests not yet taken by a worker.",
             MetricType::Gauge, static_cast<double>(r.queue_depth)));
  families.push_back(
      Single("bekobj_in_flight", "Exchanges with the back-end in progress.",
             MetricType::Gauge, static_cast<double>(r.in_flight)));
  families.push_back(
      Single("bekobj_listed_tasks", "Queued requests the engine still lists.",
             MetricType::Gauge, static_cast<double>(r.listed_tasks)));
  families.push_back(
      Single("bekobj_async_queries", "Asynchronous queries the engine follows.",
             MetricType::Gauge, static_cast<double>(r.async_queries)));
  families.push_back(
      Single("bekobj_cache_tables", "Result tables in the engine's cache.",
             MetricType::Gauge, static_cast<double>(r.cache_tables)));
  families.push_back(Single(
      "bekobj_cache_hits_total", "Table queries served from the cache alone.",
      MetricType::Counter, static_cast<double>(r.cache_hits)));
  families.push_back(Single(
      "bekobj_cache_misses_total", "Table queries that called the back-end.",
      MetricType::Counter, static_cast<double>(r.cache_misses)));
  families.push_back(Single("bekobj_cache_evictions_total",
                            "Tables dropped to keep the cache to its limit.",
                            MetricType::Counter,
                            static_cast<double>(r.cache_evictions)));
  // Any state other than "up" and "down" becomes NaN, so an unknown back-end does not look like a
  // failed one: an alert on bekobj_backend_up == 0 does not match NaN.
  const double up = r.backend_state == "up"     ? 1.0
                    : r.backend_state == "down" ? 0.0
                                                : std::nan("");
  families.push_back(Single(
      "bekobj_backend_up",
      "1 when the back-end answered last, 0 when it is taken as down, NaN "
      "before the engine has a record of it.",
      MetricType::Gauge, up));
  families.push_back(Single("bekobj_backend_consecutive_failures",
                            "Failed exchanges with the back-end in a row.",
                            MetricType::Gauge,
                            static_cast<double>(r.consecutive_failures)));
  return families;
}

// Goes through the same MetricFamilies as a scrape, so the text can be had without a listening
// server.
std::string MetricsText(const StatisticsReading& reading) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, MetricFamilies(reading));
  return out.str();
}

}  // namespace bek::host
