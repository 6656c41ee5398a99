// Workflow: the immutable, validated graph a WorkflowBuilder builds. Nodes (index i is the
// i-th node definition) carry their id, node object and configuration; edges (index j is
// the j-th connection) carry output and input names. Alongside come the topological order,
// the execution levels, the incoming connections of every node, the node id lookup and the
// condensation into cycle groups. Shared read-only by every run through WorkflowHandle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/condensation.h"
#include "core/cycle_declaration.h"
#include "core/node.h"
#include "core/node_registry.h"
#include "core/shared_text.h"
#include "core/value.h"
#include "core/workflow_definition.h"

namespace rudivir::core {

class Workflow;
using WorkflowHandle = std::shared_ptr<const Workflow>;

class Workflow {
 public:
  // One connection into a node, as the runtime gathers inputs.
  struct Incoming {
    NodeIndex source;
    SharedText output;
    SharedText input;
  };
  // The port names an edge carries.
  struct EdgePorts {
    SharedText output;
    SharedText input;
  };

  Workflow(const Workflow&) = delete;
  Workflow& operator=(const Workflow&) = delete;

  // Graph.
  const GraphTopology& topology() const noexcept { return topology_; }
  std::uint32_t node_count() const noexcept { return topology_.node_count(); }
  std::uint32_t connection_count() const noexcept { return topology_.edge_count(); }
  const std::string& node_id(NodeIndex i) const noexcept { return node_ids_[i]; }
  std::span<const std::string> node_ids() const noexcept { return node_ids_; }
  // The type name the node was declared with (the registry key its factory was found by).
  const std::string& node_type_name(NodeIndex i) const noexcept { return type_names_[i]; }
  const std::shared_ptr<const Node>& node(NodeIndex i) const noexcept { return nodes_[i]; }
  const ValueMap& node_config(NodeIndex i) const noexcept { return configs_[i]; }
  const EdgePorts& edge_ports(EdgeIndex j) const noexcept { return ports_[j]; }
  std::optional<NodeIndex> find_node(std::string_view node_id) const noexcept;

  // Execution order.
  // Empty when the graph has a cycle.
  std::span<const NodeIndex> topological_order() const noexcept { return topological_order_; }
  const std::vector<std::vector<NodeIndex>>& levels() const noexcept { return levels_; }
  std::size_t level_count() const noexcept { return levels_.size(); }
  // Most recently added connection first.
  std::span<const Incoming> incoming(NodeIndex i) const noexcept {
    return {incoming_.data() + incoming_offsets_[i], incoming_.data() + incoming_offsets_[i + 1]};
  }
  bool has_cycles() const noexcept { return has_cycles_; }

  // Cycles.
  std::span<const CycleDeclaration> cycle_declarations() const noexcept {
    return cycle_declarations_;
  }
  const std::optional<Condensation>& condensation() const noexcept { return condensation_; }

  // The definition of this workflow: nodes and connections in graph order, the cycle
  // declarations as built, version "1.0" and enable_cycles = has_cycles().
  WorkflowDefinition to_definition() const;

 private:
  friend class WorkflowBuilder;
  Workflow() = default;

  GraphTopology topology_;
  std::vector<std::string> node_ids_;
  std::vector<std::string> type_names_;
  std::vector<std::shared_ptr<const Node>> nodes_;
  std::vector<ValueMap> configs_;
  std::vector<EdgePorts> ports_;
  std::vector<NodeIndex> topological_order_;
  std::vector<std::vector<NodeIndex>> levels_;
  std::vector<CycleDeclaration> cycle_declarations_;
  std::optional<Condensation> condensation_;
  std::vector<Incoming> incoming_;
  std::vector<std::uint32_t> incoming_offsets_;
  std::unordered_map<std::string, NodeIndex, SeededStringHash, std::equal_to<>> node_index_;
  bool has_cycles_ = false;
};

}  // namespace rudivir::core
