/*
 * Turns a list of per-node CPU and memory readings into health verdicts, averages and alert
 * messages. Each run parses the readings from its own inputs and compares them with thresholds
 * fixed when the node was created, so nothing is carried from one run to the next. The totals and
 * the summary alerts share one classification, so they agree on which nodes are degraded or
 * unhealthy. The threshold check instead compares the readings directly with the unhealthy limits.
 */
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// One node's readings as percentages; a reading missing from the input counts as 0 and so pulls
// the averages down.
struct NodeMetrics {
  std::string node_id;
  double cpu = 0.0;
  double memory = 0.0;
};

// Ordered from best to worst. aggregate uses the values as indexes into its counters, so
// reordering them would mix up the counts.
enum class Health : std::uint8_t { Healthy, Degraded, Unhealthy };

// A missing or non-array input is an error, but an element that is not an object is skipped and
// does not count as a node. An empty array is valid and gives an empty vector.
std::expected<std::vector<NodeMetrics>, NodeError> parse_nodes_metrics(const ValueMap& inputs) {
  const Value* given = inputs.get("nodes_metrics");
  if (given == nullptr) return std::unexpected(NodeError::missing_input("nodes_metrics"));
  const core::ValueArray* items = given->as_array();
  if (items == nullptr) return std::unexpected(NodeError::invalid_input("nodes_metrics", "array of objects", given->debug()));
  std::vector<NodeMetrics> out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const ValueMap* object = (*items)[i].as_object();
    if (object == nullptr) continue;
    NodeMetrics m;
    auto id = optional_string_input(*object, "node_id");
    // The fallback name uses the position in the input array, not in the output. If element 0 is
    // skipped and element 1 has no node_id, the only node returned is called node-1.
    m.node_id = id ? std::string(*id) : fmt::format("node-{}", i);
    m.cpu = float_or(*object, "cpu_percent", 0.0);
    m.memory = float_or(*object, "memory_percent", 0.0);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

core::NodeMetadata EdgeMonitoringNode::metadata() {
  return edge_metadata(kTypeName, "Edge node health and metrics aggregation",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("nodes_metrics", ParamType::array_of(ParamType::Kind::Object))},
                       {summary_param("overall_status", ParamType::Kind::String),
                        summary_param("alerts", ParamType::array_of(ParamType::Kind::String))},
                       {"monitoring", "health", "edge"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EdgeMonitoringNode::create(ValueMap config) {
  // Starts from the defaults in Settings and passes each as its own fallback, so a configuration
  // may override one threshold and leave the rest.
  Settings s;
  s.cpu_degraded = float_or(config, "cpu_degraded_threshold", s.cpu_degraded);
  s.cpu_unhealthy = float_or(config, "cpu_unhealthy_threshold", s.cpu_unhealthy);
  s.memory_degraded = float_or(config, "memory_degraded_threshold", s.memory_degraded);
  s.memory_unhealthy = float_or(config, "memory_unhealthy_threshold", s.memory_unhealthy);
  return std::make_unique<EdgeMonitoringNode>(s);
}

EdgeMonitoringNode::EdgeMonitoringNode(Settings settings)
    : LibraryNode(
          {make_param("operation", ParamType::Kind::String, "Operation: aggregate, health, summary, threshold", true),
           make_param("nodes_metrics", ParamType::array_of(ParamType::Kind::Object), "Array of node metrics objects"),
           make_param("thresholds", ParamType::Kind::Object, "Custom threshold overrides")},
          {make_param("overall_status", ParamType::Kind::String, "Overall cluster health status"),
           make_param("avg_cpu", ParamType::Kind::Float, "Average CPU utilization"),
           make_param("avg_memory", ParamType::Kind::Float, "Average memory utilization"),
           make_param("node_count", ParamType::Kind::Integer, "Number of nodes monitored"),
           make_param("healthy_count", ParamType::Kind::Integer, "Number of healthy nodes"),
           make_param("degraded_count", ParamType::Kind::Integer, "Number of degraded nodes"),
           make_param("unhealthy_count", ParamType::Kind::Integer, "Number of unhealthy nodes"),
           make_param("alerts", ParamType::array_of(ParamType::Kind::String), "Alert messages"),
           make_param("message", ParamType::Kind::String, "Summary message")}),
      settings_(settings) {}

namespace {

// The worse of the two readings decides, and the limits are inclusive. With the default settings,
// 70% CPU and 10% memory is degraded, while 20% CPU and 96% memory is unhealthy.
Health classify(const NodeMetrics& m, double cpu_degraded, double cpu_unhealthy, double memory_degraded,
                double memory_unhealthy) {
  // Has to be tested first, since a reading above the unhealthy limit normally passes the degraded
  // one too.
  if (m.cpu >= cpu_unhealthy || m.memory >= memory_unhealthy) return Health::Unhealthy;
  if (m.cpu >= cpu_degraded || m.memory >= memory_degraded) return Health::Degraded;
  return Health::Healthy;
}

}  // namespace

// Sums the readings and counts the verdicts in one pass. The summary operation builds on this
// result, so a field added here shows up there as well.
std::expected<ValueMap, NodeError> EdgeMonitoringNode::aggregate(const ValueMap& inputs) const {
  auto metrics = parse_nodes_metrics(inputs);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  ValueMap out;
  // Returning here keeps the averages below from dividing by zero. The status is unknown rather
  // than healthy, and the three per-health counts are left out.
  if (metrics->empty()) {
    out.insert("overall_status", Value("unknown"));
    out.insert("node_count", Value(0));
    out.insert("avg_cpu", Value(0.0));
    out.insert("avg_memory", Value(0.0));
    out.insert("message", Value("No nodes to aggregate"));
    return out;
  }
  double cpu = 0, memory = 0;
  std::int64_t counts[3] = {0, 0, 0};
  for (const NodeMetrics& m : *metrics) {
    cpu += m.cpu;
    memory += m.memory;
    const Health h = classify(m, settings_.cpu_degraded, settings_.cpu_unhealthy, settings_.memory_degraded,
                              settings_.memory_unhealthy);
    // Index 0 counts healthy nodes, 1 degraded and 2 unhealthy, following the enum values.
    ++counts[static_cast<int>(h)];
  }
  const auto n = static_cast<std::int64_t>(metrics->size());
  // The worst verdict present wins, whatever its share: one unhealthy node among ten makes the
  // overall status unhealthy.
  const std::string_view overall = counts[2] > 0 ? "unhealthy" : counts[1] > 0 ? "degraded" : "healthy";
  out.insert("overall_status", Value(overall));
  // A plain mean in which each node weighs the same: readings of 50 and 90 give 70. n cannot be
  // zero at this point.
  out.insert("avg_cpu", Value(cpu / static_cast<double>(n)));
  out.insert("avg_memory", Value(memory / static_cast<double>(n)));
  out.insert("node_count", Value(n));
  out.insert("healthy_count", Value(counts[0]));
  out.insert("degraded_count", Value(counts[1]));
  out.insert("unhealthy_count", Value(counts[2]));
  out.insert("message", Value(fmt::format("Aggregated metrics from {} nodes: {} healthy, {} degraded, {} unhealthy", n,
                                          counts[0], counts[1], counts[2])));
  return out;
}

std::expected<ValueMap, NodeError> EdgeMonitoringNode::execute(const core::ExecutionContext& /*ctx*/,
                                                               ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  // Both names give the same result.
  if (op == "aggregate" || op == "health") return aggregate(inputs);
  if (op == "summary") {
    auto out = aggregate(inputs);
    if (!out) return out;
    // Parsed again because aggregate returns only totals, while the alerts need each node's name
    // and readings.
    auto metrics = parse_nodes_metrics(inputs);
    if (!metrics) return std::unexpected(std::move(metrics.error()));
    std::vector<std::string> alerts;
    // Alerts follow the input order, with at most one per node. Healthy nodes add none, so the
    // array may be empty.
    for (const NodeMetrics& m : *metrics) {
      const Health h = classify(m, settings_.cpu_degraded, settings_.cpu_unhealthy, settings_.memory_degraded,
                                settings_.memory_unhealthy);
      if (h == Health::Unhealthy) {
        alerts.push_back(fmt::format("CRITICAL: {} is unhealthy (CPU: {}%, Memory: {}%)", m.node_id, fixed(m.cpu, 1),
                                     fixed(m.memory, 1)));
      } else if (h == Health::Degraded) {
        alerts.push_back(fmt::format("WARNING: {} is degraded (CPU: {}%, Memory: {}%)", m.node_id, fixed(m.cpu, 1),
                                     fixed(m.memory, 1)));
      }
    }
    out->insert("alerts", string_array(alerts));
    return out;
  }
  if (op == "threshold") {
    auto metrics = parse_nodes_metrics(inputs);
    if (!metrics) return std::unexpected(std::move(metrics.error()));
    std::vector<std::string> alerts;
    for (const NodeMetrics& m : *metrics) {
      // The comparison is strict here, unlike in classify: with a limit of 90, a reading of
      // exactly 90 raises no alert and 90.5 does. Degraded limits play no part.
      if (m.cpu > settings_.cpu_unhealthy) {
        alerts.push_back(fmt::format("ALERT: {} CPU at {}% exceeds unhealthy threshold ({}%)", m.node_id,
                                     fixed(m.cpu, 1), fixed(settings_.cpu_unhealthy, 0)));
      }
      // Checked separately from CPU, so one node can raise two alerts.
      if (m.memory > settings_.memory_unhealthy) {
        alerts.push_back(fmt::format("ALERT: {} memory at {}% exceeds unhealthy threshold ({}%)", m.node_id,
                                     fixed(m.memory, 1), fixed(settings_.memory_unhealthy, 0)));
      }
    }
    // Also true for an empty node list, which raises no alerts.
    const bool all_ok = alerts.empty();
    ValueMap out;
    out.insert("alerts", string_array(alerts));
    out.insert("all_ok", Value(all_ok));
    out.insert("node_count", Value(static_cast<std::int64_t>(metrics->size())));
    out.insert("message", Value(all_ok ? "All nodes within thresholds" : "Some nodes exceed thresholds"));
    return out;
  }
  return std::unexpected(unknown_operation(op, "aggregate, health, summary, threshold"));
}

}  // namespace rudivir::nodes::edge
