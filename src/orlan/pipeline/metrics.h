// Per-endpoint request counts of one router, the layer that records them (and, when the
// process-wide registry is installed, its three labelled HTTP series), and the handler
// that serves the process-wide exposition text.
#pragma once

#include "core/sharded_map.h"
#include "orlan/pipeline/config.h"
#include "orlan/router.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan::pipeline {

struct EndpointMetrics {
  std::atomic<std::uint64_t> request_count{0};
  std::atomic<std::uint64_t> status_2xx{0};
  std::atomic<std::uint64_t> status_4xx{0};
  std::atomic<std::uint64_t> status_5xx{0};
  std::atomic<std::uint64_t> total_duration_us{0};
};

struct EndpointSnapshot {
  std::string endpoint;
  std::uint64_t request_count = 0;
  std::uint64_t status_2xx = 0;
  std::uint64_t status_4xx = 0;
  std::uint64_t status_5xx = 0;
  std::uint64_t total_duration_us = 0;
};

class MetricsStore {
 public:
  static constexpr std::size_t kMaxEndpoints = 1024;

  // Counts one request; a new endpoint beyond the cap is dropped.
  void record(std::string_view endpoint, std::uint16_t status, std::uint64_t duration_us);
  std::uint64_t total_requests() const;
  std::size_t endpoints() const { return map_.size(); }
  // In no defined order.
  std::vector<EndpointSnapshot> snapshot() const;
  // Grouped by endpoint in byte order, after all HELP and TYPE lines.
  std::string prometheus_text() const;

 private:
  core::ShardedMap<std::string, std::shared_ptr<EndpointMetrics>, core::SeededStringHash, std::equal_to<>, 16> map_;
};

// Records every request into `store` (and the registry's series when one is installed).
http::Layer metrics_layer(std::shared_ptr<const MetricsConfig> config, std::shared_ptr<MetricsStore> store);

// Answers the process-wide exposition text (empty before a registry is installed).
http::Handler metrics_exposition_handler();

// The endpoint key of a request: its path without query, "/" when empty.
std::string_view endpoint_key(const http::Request& request) noexcept;

}  // namespace rudivir::orlan::pipeline
