#pragma once

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/probe.h"

// The probe's figures as Prometheus metrics. Every scrape takes one snapshot after it began (see
// Pipeline::metrics_snapshot), and every series comes from it, so they agree with each other.
// Streams and universes that the pipeline forgot are gone from the next scrape, so label sets
// stay bounded.
namespace tessara::probe {

std::vector<prometheus::MetricFamily> metric_families(const MetricsSnapshot& snapshot,
                                                      const std::string& version);

class MetricsCollectable : public prometheus::Collectable {
 public:
  MetricsCollectable(std::function<std::shared_ptr<const MetricsSnapshot>()> snapshot,
                     std::string version)
      : snapshot_(std::move(snapshot)), version_(std::move(version)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

  // True once after a scrape of more than LARGE_SCRAPE metrics: its memory is free again once the
  // exposer has sent it, and worth giving back to the system (malloc_trim) a moment later.
  static constexpr std::size_t LARGE_SCRAPE = 1000;
  bool take_large_scrape() const { return large_scrape_.exchange(false); }

 private:
  std::function<std::shared_ptr<const MetricsSnapshot>()> snapshot_;
  std::string version_;
  mutable std::atomic<bool> large_scrape_{false};
};

// "[HOST:]PORT" as the exposer's bind address ("0.0.0.0:PORT" without a host), or nothing
// when it is not of that form.
std::optional<std::string> metrics_bind_address(const std::string& text);

// Serves /metrics. Throws std::runtime_error when the address cannot be bound.
class MetricsServer {
 public:
  MetricsServer(const std::string& bind_address, std::shared_ptr<prometheus::Collectable> source);
  ~MetricsServer();
  int port() const;

 private:
  std::shared_ptr<prometheus::Collectable> source_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace tessara::probe
