// WorkflowDefinition: the serialisable, unvalidated description of a workflow (nodes,
// connections, the cycle flag and declared cycle groups), with its JSON form. Nothing
// here validates a workflow; the builder does when it builds.
//
// The written text is part of stored data (workflow hashes derive from it): the same
// definition always writes the same bytes.
//
//   {"version":"1.0","nodes":[{"type_name":"LogNode","node_id":"log","config":{}}],
//    "connections":[],"enable_cycles":false}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/termination.h"
#include "core/value.h"

namespace rudivir::core {

struct NodeDefinition {
  std::string type_name;
  std::string node_id;
  ValueMap config;

  friend bool operator==(const NodeDefinition&, const NodeDefinition&) = default;
};

struct ConnectionDefinition {
  std::string source_node;
  std::string source_output;
  std::string target_node;
  std::string target_input;

  friend bool operator==(const ConnectionDefinition&, const ConnectionDefinition&) = default;
};

// One declared cycle and its bounds. Durations are whole nanoseconds here.
struct CycleGroupDefinition {
  std::optional<std::string> name;
  std::vector<std::string> node_ids;
  std::optional<std::uint32_t> max_iterations;
  std::optional<std::uint64_t> max_cycle_duration_nanos;
  std::optional<std::uint64_t> max_iteration_duration_nanos;
  std::optional<std::uint32_t> history_lookback;
  std::optional<TerminationCondition> termination;

  friend bool operator==(const CycleGroupDefinition&, const CycleGroupDefinition&) = default;
};

struct WorkflowDefinition {
  std::string version;
  std::vector<NodeDefinition> nodes;
  std::vector<ConnectionDefinition> connections;
  bool enable_cycles = false;
  std::vector<CycleGroupDefinition> cycle_groups;

  friend bool operator==(const WorkflowDefinition&, const WorkflowDefinition&) = default;

  // Reads exactly one JSON value from the whole text (object or array form).
  static std::expected<WorkflowDefinition, JsonError> from_json(std::string_view text);
  // Single-line JSON; cannot fail for a definition in memory.
  std::string to_json() const;
  void write_json(std::string& out) const;
};

}  // namespace rudivir::core
