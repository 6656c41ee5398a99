// Record-layer descriptions of the workflow definition records, for records that
// embed a definition (templates) and for the definition's own reader and writer.
#pragma once

#include <string_view>
#include <tuple>

#include "core/record.h"
#include "core/termination_json.h"
#include "core/workflow_definition.h"

namespace rudivir::core {

template <>
struct RecordTraits<NodeDefinition> {
  static constexpr std::string_view name = "NodeDefinition";
  static constexpr auto fields = std::make_tuple(field("type_name", &NodeDefinition::type_name),
                                                 field("node_id", &NodeDefinition::node_id),
                                                 field("config", &NodeDefinition::config));
};

template <>
struct RecordTraits<ConnectionDefinition> {
  static constexpr std::string_view name = "ConnectionDefinition";
  static constexpr auto fields =
      std::make_tuple(field("source_node", &ConnectionDefinition::source_node),
                      field("source_output", &ConnectionDefinition::source_output),
                      field("target_node", &ConnectionDefinition::target_node),
                      field("target_input", &ConnectionDefinition::target_input));
};

// Every field but node_ids has a default, so a short array form may leave off the
// trailing ones (the leading name still takes the first element).
template <>
struct RecordTraits<CycleGroupDefinition> {
  static constexpr std::string_view name = "CycleGroupDefinition";
  static constexpr auto fields = std::make_tuple(
      field_default("name", &CycleGroupDefinition::name),
      field("node_ids", &CycleGroupDefinition::node_ids),
      field_default("max_iterations", &CycleGroupDefinition::max_iterations),
      field_default("max_cycle_duration_nanos", &CycleGroupDefinition::max_cycle_duration_nanos),
      field_default("max_iteration_duration_nanos",
                    &CycleGroupDefinition::max_iteration_duration_nanos),
      field_default("history_lookback", &CycleGroupDefinition::history_lookback),
      field_default("termination", &CycleGroupDefinition::termination));
};

template <>
struct RecordTraits<WorkflowDefinition> {
  static constexpr std::string_view name = "WorkflowDefinition";
  static constexpr auto fields =
      std::make_tuple(field("version", &WorkflowDefinition::version),
                      field("nodes", &WorkflowDefinition::nodes),
                      field("connections", &WorkflowDefinition::connections),
                      field("enable_cycles", &WorkflowDefinition::enable_cycles),
                      field_default("cycle_groups", &WorkflowDefinition::cycle_groups));
};

// Reads like any record; writes cycle_groups only when there are some.
template <>
struct JsonCodec<WorkflowDefinition> {
  static JsonResult read(JsonReader& r, WorkflowDefinition& out);
  static void write(JsonWriter& w, const WorkflowDefinition& v);
};

}  // namespace rudivir::core
