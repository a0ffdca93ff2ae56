/*
 * Serves the engine's statistics over HTTP through a prometheus-cpp exposer. Start binds the
 * address and registers a Collector, whose Collect then builds the metric families from a fresh
 * reading at each scrape. The collector holds no state, so scrapes have nothing of the host's to
 * lock.
 */
#include "metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <exception>
#include <string>
#include <vector>

#include "engine_statistics.h"

namespace bek::host {

using prometheus::MetricFamily;

// Reads the engine's statistics at each scrape, on the exposer's thread.
class MetricsServer::Collector : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    const std::string text = EngineStatistics();
    const auto reading = statistics::ReadStatistics(text);
    // A text that cannot be read gives a scrape without engine metrics, not an error.
    if (!reading) return {};
    return MetricFamilies(*reading);
  }
};

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& address,
                                                    std::string* error) {
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  try {
    // The exposer keeps only a weak reference to the collector, so collector_ must hold it for as
    // long as metrics are served.
    server->collector_ = std::make_shared<Collector>();
    server->exposer_ = std::make_unique<prometheus::Exposer>(address);
    server->exposer_->RegisterCollectable(server->collector_);
  } catch (const std::exception& e) {
    if (error != nullptr) {
      *error = "cannot serve metrics at " + address + ": " + e.what();
    }
    return nullptr;
  }
  return server;
}

MetricsServer::~MetricsServer() {
  // The exposer's threads stop before the collector they call goes.
  exposer_.reset();
  collector_.reset();
}

int MetricsServer::Port() const {
  const std::vector<int> ports =
      exposer_ ? exposer_->GetListeningPorts() : std::vector<int>();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace bek::host
