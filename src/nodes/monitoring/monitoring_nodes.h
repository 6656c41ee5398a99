// The monitoring family: health checks of HTTP and TCP targets, metric aggregation
// into Prometheus text, anomaly scoring of a series and timing summaries. Every node
// keeps nothing between runs; the health check settles its first-hop egress
// permission once, at creation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

// Metadata records carry their parameters without descriptions.
inline std::vector<core::ParamDef> metadata_params(std::vector<core::ParamDef> params) {
  for (core::ParamDef& param : params) param.description.reset();
  return params;
}

// A parameter record whose description is kept only in the node's own lists.
inline core::ParamDef family_param(std::string_view name, core::ParamType type, bool own, std::string_view description,
                                   bool required = false) {
  return make_param(name, std::move(type), own ? description : "", required);
}

// The string under `key`, or the fallback when absent or of another kind.
inline std::string_view string_field(const core::ValueMap& map, std::string_view key, std::string_view fallback) {
  const core::Value* v = map.get(key);
  return v != nullptr && v->is_string() ? v->string_unchecked().view() : fallback;
}

// A node that reads no configuration: its factory ignores the map and cannot fail.
template <class NodeT>
class StatelessNode : public LibraryNode {
 public:
  using LibraryNode::LibraryNode;
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap /*config*/) {
    return std::make_unique<NodeT>();
  }
  std::string_view type_name() const noexcept override { return NodeT::kTypeName; }
};

// Registers the monitoring family in its fixed order; a refused name is skipped.
void register_monitoring_nodes(core::NodeRegistry& registry);

class HealthCheckNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "HealthCheckNode";

  struct Target {
    std::string url;
    std::string type;
    std::int64_t timeout_ms;
  };
  struct Result {
    std::string url;
    std::string status;
    std::optional<std::uint64_t> latency_ms;
    std::string message;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  HealthCheckNode(std::uint64_t default_timeout_ms, bool allow_private_targets);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

  // Never fails: every failure is an unhealthy or degraded result.
  Result check_target(const Target& target) const;

 private:
  std::uint64_t default_timeout_ms_;
  bool allow_private_targets_;
};

class MetricsCollectorNode final : public StatelessNode<MetricsCollectorNode> {
 public:
  static constexpr std::string_view kTypeName = "MetricsCollectorNode";
  static core::NodeMetadata metadata();
  MetricsCollectorNode();
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

class PerformanceAnomalyNode final : public StatelessNode<PerformanceAnomalyNode> {
 public:
  static constexpr std::string_view kTypeName = "PerformanceAnomalyNode";
  static core::NodeMetadata metadata();
  PerformanceAnomalyNode();
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

struct BenchmarkSummary {
  double mean_ns = 0.0;
  double std_dev_ns = 0.0;
  double min_ns = 0.0;
  double max_ns = 0.0;
  double p50_ns = 0.0;
  double p95_ns = 0.0;
  double p99_ns = 0.0;
  double throughput_ops_per_sec = 0.0;
  std::int64_t sample_count = 0;
};

// Population standard deviation; percentiles interpolated linearly between neighbours.
BenchmarkSummary summarise_samples(std::vector<double> samples);

class PerformanceBenchmarkNode final : public StatelessNode<PerformanceBenchmarkNode> {
 public:
  static constexpr std::string_view kTypeName = "PerformanceBenchmarkNode";
  // More self-timed samples than this are refused rather than reserved.
  static constexpr std::int64_t kMaxIterations = 10'000'000;
  static core::NodeMetadata metadata();
  PerformanceBenchmarkNode();
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes

namespace rudivir::nodes {

// Applies start/update/complete/fail operations to a tracker that lives for one run.
class TransactionMonitorNode final : public StatelessNode<TransactionMonitorNode> {
 public:
  static constexpr std::string_view kTypeName = "TransactionMonitorNode";
  static core::NodeMetadata metadata();
  TransactionMonitorNode();
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

// Cycles of the wait-for graph built from holder/waiter edges.
class DeadlockDetectorNode final : public StatelessNode<DeadlockDetectorNode> {
 public:
  static constexpr std::string_view kTypeName = "DeadlockDetectorNode";
  // Cycles found along one long path can repeat most of it; past this many entries
  // in all reported cycles the run fails with a resource-limit error.
  static constexpr std::size_t kMaxCycleMembers = 1'000'000;
  static core::NodeMetadata metadata();
  DeadlockDetectorNode();
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

// Conflicting pairs of accesses by different threads in a trace.
class RaceConditionDetectorNode final : public StatelessNode<RaceConditionDetectorNode> {
 public:
  static constexpr std::string_view kTypeName = "RaceConditionDetectorNode";
  // Pairs grow with the square of the events per resource; past this many the run
  // fails with a resource-limit error instead of exhausting memory.
  static constexpr std::size_t kMaxReportedRaces = 100'000;
  static core::NodeMetadata metadata();
  RaceConditionDetectorNode();
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes

namespace rudivir::nodes {

// Counts, latency average and 95th percentile of connection records, grouped by one
// dimension.
class ConnectionDashboardNode final : public StatelessNode<ConnectionDashboardNode> {
 public:
  static constexpr std::string_view kTypeName = "ConnectionDashboardNode";
  static core::NodeMetadata metadata();
  ConnectionDashboardNode();
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

// Parses JSON, syslog and access-log lines, counts levels, filters and extracts fields.
class LogProcessorNode final : public StatelessNode<LogProcessorNode> {
 public:
  static constexpr std::string_view kTypeName = "LogProcessorNode";
  static core::NodeMetadata metadata();
  LogProcessorNode();
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes
