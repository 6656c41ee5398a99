// WorkflowBuilder: collects node definitions, connections and cycle declarations without
// checking anything; build() validates them against a NodeRegistry and produces the
// immutable Workflow, or the first structural error as a BuildError.
//
//   WorkflowBuilder b;
//   b.add_node("LogNode", "log", {}).add_node("NoOpNode", "end", {});
//   b.connect("log", "out", "end", "in");
//   auto workflow = std::move(b).build(registry);  // std::expected<WorkflowHandle, BuildError>
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_error.h"
#include "core/cycle_declaration.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "core/workflow.h"
#include "core/workflow_definition.h"

namespace rudivir::core {

// The type name of the gate nodes connect_when inserts; build() refuses a direct
// connection that duplicates a path through such a node.
inline constexpr std::string_view kGateNodeType = "GateNode";

class WorkflowBuilder {
 public:
  WorkflowBuilder() = default;

  // Appends a node definition; nothing is checked until build().
  WorkflowBuilder& add_node(std::string_view type_name, std::string_view node_id, ValueMap config);
  // Appends a connection; nothing is checked until build().
  WorkflowBuilder& connect(std::string_view source_node, std::string_view source_output,
                           std::string_view target_node, std::string_view target_input);
  WorkflowBuilder& enable_cycles(bool enabled) noexcept {
    enable_cycles_ = enabled;
    return *this;
  }
  WorkflowBuilder& add_cycle_declaration(CycleDeclaration declaration);

  // Adds a node named after its type in snake case and the auto-id counter ("GateNode" on a
  // new builder gives "gate_node_0"); returns the id. The counter counts calls.
  std::string add_node_auto_id(std::string_view type_name, ValueMap config);
  // Routes source.output to target.input through a new "GateNode" with the id
  // "__gate__{source}__{output}__{target}__{input}" whose configuration holds `when` (the
  // predicate's value form) under "when". The gate's input and output both take the
  // source output's name.
  WorkflowBuilder& connect_when(std::string_view source_node, std::string_view source_output,
                                std::string_view target_node, std::string_view target_input,
                                Value when);

  // Validates and builds; the builder is used up either way. Node objects made before a
  // failure are released.
  std::expected<WorkflowHandle, BuildError> build(const NodeRegistry& registry) &&;

  // Conversions to and from definitions; neither validates anything.
  static WorkflowBuilder from_definition(const WorkflowDefinition& definition);
  WorkflowDefinition to_definition() const;

  const std::vector<NodeDefinition>& nodes() const noexcept { return nodes_; }
  const std::vector<ConnectionDefinition>& connections() const noexcept { return connections_; }
  const std::vector<CycleDeclaration>& cycle_declarations() const noexcept {
    return cycle_declarations_;
  }
  std::uint64_t auto_id_counter() const noexcept { return auto_id_counter_; }
  bool cycles_enabled() const noexcept { return enable_cycles_; }

 private:
  std::vector<NodeDefinition> nodes_;
  std::vector<ConnectionDefinition> connections_;
  std::vector<CycleDeclaration> cycle_declarations_;
  std::uint64_t auto_id_counter_ = 0;
  bool enable_cycles_ = false;
};

// The node id stem add_node_auto_id derives from a type name: lower case, with "_" before
// every upper-case letter but a leading one ("XMLNode" -> "x_m_l_node").
std::string snake_case_type_name(std::string_view type_name);

}  // namespace rudivir::core
