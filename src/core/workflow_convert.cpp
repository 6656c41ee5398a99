/*
 * Copies workflow descriptions field by field between definition records, the builder and a built
 * workflow. The two cycle-group converters are the shared step: loading a definition uses one, and
 * both exports use the other, so a builder and its workflow write groups by the same rules.
 * Definition records own their data, so configurations are cloned and the source stays usable. The
 * version does not travel: loading ignores it and both exports write the fixed one.
 */
#include "core/workflow_convert.h"

#include <limits>

#include "core/workflow.h"
#include "core/workflow_builder.h"

namespace rudivir::core {

namespace {

// Definitions produced by the system carry this version; a loaded one is not kept.
constexpr std::string_view kDefinitionVersion = "1.0";

// An absent count stays absent, so a bound of zero remains distinct from no bound: 0 gives a zero
// duration, nullopt gives nullopt.
std::optional<Duration> duration_from_nanos(const std::optional<std::uint64_t>& nanos) {
  if (!nanos) return std::nullopt;
  return Duration::from_nanos(*nanos);
}

// Saturates at 2^64 - 1 nanoseconds (about 584 years).
std::optional<std::uint64_t> nanos_from_duration(const std::optional<Duration>& duration) {
  if (!duration) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The count stays 128 bits wide until it has been compared with the limit. Narrowing first would
  // wrap, and 2^64 + 5 nanoseconds would turn into a bound of 5.
  const unsigned __int128 nanos = duration->as_nanos();
  return nanos > kMax ? kMax : static_cast<std::uint64_t>(nanos);
}

}  // namespace

CycleDeclaration cycle_declaration_from_definition(const CycleGroupDefinition& group) {
  CycleDeclaration declaration;
  declaration.node_ids = group.node_ids;
  declaration.max_iterations = group.max_iterations;
  declaration.history_lookback = group.history_lookback;
  declaration.max_cycle_duration = duration_from_nanos(group.max_cycle_duration_nanos);
  declaration.max_iteration_duration = duration_from_nanos(group.max_iteration_duration_nanos);
  declaration.termination = group.termination;
  // The name is wrapped only when there is one, so an unnamed group stays unnamed rather than
  // getting an empty id.
  if (group.name) declaration.name = CycleGroupId(*group.name);
  return declaration;
}

CycleGroupDefinition cycle_group_definition(const CycleDeclaration& declaration) {
  CycleGroupDefinition group;
  if (declaration.name) group.name = declaration.name->str();
  group.node_ids = declaration.node_ids;
  group.max_iterations = declaration.max_iterations;
  group.max_cycle_duration_nanos = nanos_from_duration(declaration.max_cycle_duration);
  group.max_iteration_duration_nanos = nanos_from_duration(declaration.max_iteration_duration);
  group.history_lookback = declaration.history_lookback;
  group.termination = declaration.termination;
  return group;
}

// A definition has no auto-id counter, so the new builder's counter starts at 0 whatever node ids
// are loaded. Nodes and connections keep the definition's order.
WorkflowBuilder WorkflowBuilder::from_definition(const WorkflowDefinition& definition) {
  WorkflowBuilder builder;
  builder.enable_cycles(definition.enable_cycles);
  builder.nodes_.reserve(definition.nodes.size());
  for (const NodeDefinition& node : definition.nodes) {
    builder.add_node(node.type_name, node.node_id, node.config.clone());
  }
  builder.connections_.reserve(definition.connections.size());
  for (const ConnectionDefinition& c : definition.connections) {
    builder.connect(c.source_node, c.source_output, c.target_node, c.target_input);
  }
  builder.cycle_declarations_.reserve(definition.cycle_groups.size());
  for (const CycleGroupDefinition& group : definition.cycle_groups) {
    builder.cycle_declarations_.push_back(cycle_declaration_from_definition(group));
  }
  return builder;
}

WorkflowDefinition WorkflowBuilder::to_definition() const {
  WorkflowDefinition definition;
  definition.version = kDefinitionVersion;
  definition.nodes.reserve(nodes_.size());
  for (const NodeDefinition& node : nodes_) {
    definition.nodes.push_back({node.type_name, node.node_id, node.config.clone()});
  }
  // Connections hold nothing but strings, so a plain vector copy is enough here, while node
  // configurations have to be cloned one by one.
  definition.connections = connections_;
  definition.enable_cycles = enable_cycles_;
  definition.cycle_groups.reserve(cycle_declarations_.size());
  for (const CycleDeclaration& declaration : cycle_declarations_) {
    definition.cycle_groups.push_back(cycle_group_definition(declaration));
  }
  return definition;
}

// Rebuilds the records from index-based storage. The type name, id and configuration of node i sit
// at the same index of three parallel arrays, so those must stay in step.
WorkflowDefinition Workflow::to_definition() const {
  WorkflowDefinition definition;
  definition.version = kDefinitionVersion;
  definition.nodes.reserve(node_count());
  for (NodeIndex i = 0; i < node_count(); ++i) {
    definition.nodes.push_back({type_names_[i], node_ids_[i], configs_[i].clone()});
  }
  definition.connections.reserve(connection_count());
  for (EdgeIndex j = 0; j < connection_count(); ++j) {
    // Edge j and ports_[j] describe the same connection. The edge stores node indices, which are
    // turned back into ids: an edge from 0 to 2 is written as node_ids_[0] to node_ids_[2].
    const auto& edge = topology_.edge(j);
    definition.connections.push_back({node_ids_[edge.source], ports_[j].output.str(),
                                      node_ids_[edge.target], ports_[j].input.str()});
  }
  // The flag comes from has_cycles_ here, whereas the builder's export writes its own
  // enable_cycles_ setting.
  definition.enable_cycles = has_cycles_;
  definition.cycle_groups.reserve(cycle_declarations_.size());
  for (const CycleDeclaration& declaration : cycle_declarations_) {
    definition.cycle_groups.push_back(cycle_group_definition(declaration));
  }
  return definition;
}

}  // namespace rudivir::core
