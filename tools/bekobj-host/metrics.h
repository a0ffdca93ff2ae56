// The engine's statistics as Prometheus metrics: the families made from one
// statistics reading, and the pull exposer that serves them at /metrics.
#ifndef BEK_TOOLS_BEKOBJ_HOST_METRICS_H_
#define BEK_TOOLS_BEKOBJ_HOST_METRICS_H_

#include <prometheus/metric_family.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statistics/statistics_reading.h"

namespace prometheus {
class Exposer;
}

namespace bek::host {

// The metric families of `reading`:
//   bekobj_requests_total{command}            counter
//   bekobj_results_total{command,result}      counter
//   bekobj_request_duration_seconds{command}  histogram of the exchanges
//   bekobj_queue_depth, bekobj_in_flight, bekobj_listed_tasks,
//   bekobj_async_queries, bekobj_cache_tables  gauges
//   bekobj_cache_hits_total, bekobj_cache_misses_total,
//   bekobj_cache_evictions_total              counters
//   bekobj_queued_requests_total, bekobj_synchronous_requests_total  counters
//   bekobj_backend_up                          gauge: 1 up, 0 down, NaN unknown
//   bekobj_backend_consecutive_failures        gauge
// Command "0" gathers the command numbers without a slot of their own.
std::vector<prometheus::MetricFamily> MetricFamilies(
    const statistics::StatisticsReading& reading);

// The families in the Prometheus text format (what /metrics serves).
std::string MetricsText(const statistics::StatisticsReading& reading);

// Serves /metrics on one address from the exposer's own threads, each
// scrape reading the engine's statistics afresh (BEKGetStatistics; no lock
// of the host is taken). Made and destroyed on the main thread; destruction
// stops the exposer's threads before it returns.
class MetricsServer {
 public:
  // Nothing, with `error` set, when the address cannot be bound.
  static std::unique_ptr<MetricsServer> Start(const std::string& address,
                                              std::string* error);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port bound (the one chosen for port 0).
  int Port() const;

 private:
  MetricsServer() = default;
  class Collector;
  std::shared_ptr<Collector> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_METRICS_H_
