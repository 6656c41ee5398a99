/*
 * Summarises a list of connection records as counts, one chosen grouping and latency figures. A
 * single pass over the records gathers the tallies, the group counts and the latency samples; the
 * average and the percentile are worked out from the samples afterwards. The headline counts go
 * out twice, inside the dashboard object and as outputs of their own. The same parameter builders
 * serve the constructor and the metadata, with descriptions filled in for the constructor alone.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "nodes/monitoring/monitoring_nodes.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

std::vector<core::ParamDef> dashboard_inputs(bool own) {
  return {make_param("connections", ParamType::array_of(ParamType::Kind::Object),
                     own ? "Array of {id, source, target, protocol, status, metrics}" : "", true),
          make_param("aggregate_by", ParamType::Kind::String,
                     own ? "Aggregation dimension: protocol, status, source, target (default: status)" : "")};
}

std::vector<core::ParamDef> dashboard_outputs(bool own) {
  return {make_param("dashboard", ParamType::Kind::Object, own ? "Aggregated dashboard data" : ""),
          make_param("total_connections", ParamType::Kind::Integer, own ? "Total number of connections" : ""),
          make_param("active_count", ParamType::Kind::Integer, own ? "Number of active connections" : ""),
          make_param("error_count", ParamType::Kind::Integer, own ? "Number of error connections" : ""),
          make_param("aggregation", ParamType::Kind::Object, own ? "Counts grouped by aggregation dimension" : "")};
}

}  // namespace

core::NodeMetadata ConnectionDashboardNode::metadata() {
  return library_metadata(kTypeName, "Connection pool status and metrics dashboard", "monitoring",
                          metadata_params(dashboard_inputs(false)), metadata_params(dashboard_outputs(false)), {"monitoring", "connections", "dashboard"});
}

ConnectionDashboardNode::ConnectionDashboardNode() : StatelessNode(dashboard_inputs(true), dashboard_outputs(true)) {}

std::expected<ValueMap, NodeError> ConnectionDashboardNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                    ValueMap inputs) const {
  const Value* connections = inputs.get("connections");
  if (connections == nullptr || !connections->is_array()) return std::unexpected(NodeError::missing_input("connections"));
  // Status stays in force when aggregate_by is absent, is not a string or names some other field,
  // so an unknown dimension is not an error.
  std::string_view dimension = "status";
  if (const Value* by = inputs.get("aggregate_by"); by != nullptr && by->is_string()) {
    const std::string_view chosen = by->string_unchecked().view();
    if (chosen == "source" || chosen == "target" || chosen == "protocol") dimension = chosen;
  }

  const core::ValueArray& records = connections->array_unchecked();
  std::int64_t active = 0;
  std::int64_t errors = 0;
  // The keys are views, not copies, so the text they point at must stay alive until the
  // aggregation is built; do not move or change inputs before then.
  std::map<std::string_view, std::int64_t> groups;
  std::vector<double> latencies;
  for (const Value& element : records) {
    const ValueMap* record = element.as_object();
    // Elements that are not objects are skipped here but still count in total_connections, so the
    // groups can add up to less than the total.
    if (record == nullptr) continue;
    const std::string_view status = string_field(*record, "status", "unknown");
    if (status == "error" || status == "failed") ++errors;
    if (status == "connected" || status == "active") ++active;
    ++groups[dimension == "status" ? status : string_field(*record, dimension, "unknown")];
    if (const Value* metrics = record->get("metrics"); metrics != nullptr && metrics->is_object()) {
      const Value* latency = metrics->object_unchecked().get("latency_ms");
      // Integer and float latencies both become samples and other types add none, so the average
      // divides by the number of samples, not of records.
      if (latency != nullptr && latency->is_integer()) latencies.push_back(static_cast<double>(latency->integer_unchecked()));
      if (latency != nullptr && latency->is_float()) latencies.push_back(latency->float_unchecked());
    }
  }

  const auto total = static_cast<std::int64_t>(records.size());
  ValueMap dashboard;
  dashboard.insert("total_connections", Value(total));
  dashboard.insert("active_count", Value(active));
  dashboard.insert("error_count", Value(errors));
  // Without samples the key is left out, which also avoids a division by zero.
  if (!latencies.empty()) {
    double sum = 0.0;
    for (double l : latencies) sum += l;
    dashboard.insert("avg_latency_ms", Value(sum / static_cast<double>(latencies.size())));
  }
  if (latencies.size() >= 2) {
    std::sort(latencies.begin(), latencies.end());
    // The rank is rounded down with no interpolation, which keeps the index inside the vector.
    // With 10 samples, 9 * 0.95 = 8.55 gives index 8, the second largest value; with 2 samples it
    // gives index 0.
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(latencies.size() - 1) * 0.95));
    dashboard.insert("p95_latency_ms", Value(latencies[index]));
  }
  ValueMap aggregation;
  for (const auto& [value, count] : groups) aggregation.insert(value, Value(count));

  ValueMap outputs;
  outputs.insert("dashboard", Value(std::move(dashboard)));
  outputs.insert("total_connections", Value(total));
  outputs.insert("active_count", Value(active));
  outputs.insert("error_count", Value(errors));
  outputs.insert("aggregation", Value(std::move(aggregation)));
  return outputs;
}

}  // namespace rudivir::nodes
