// Condensation of a workflow graph: its strongly connected components, the execution
// levels of the component graph, and the cycle groups (with their inner order and the
// settings taken over from cycle declarations) that the runtime iterates.
//
// Also offers GraphTopology, the index-only form of a directed multigraph that the
// builder and the condensation walk, and the graph algorithms both use. Every algorithm
// here is iterative, so graph size never turns into stack depth.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/build_error.h"
#include "core/cycle_declaration.h"

namespace rudivir::core {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;
using ComponentIndex = std::uint32_t;
using GroupIndex = std::uint32_t;

// Directed multigraph over nodes 0..n-1 and edges 0..m-1 in insertion order; parallel
// edges and self-loops allowed. Adjacency lists hold edge indices in ascending order
// (oldest first); walk them backwards for "most recently added first".
class GraphTopology {
 public:
  struct Edge {
    NodeIndex source;
    NodeIndex target;
  };

  GraphTopology() = default;
  // Every edge endpoint must be below node_count.
  GraphTopology(std::uint32_t node_count, std::vector<Edge> edges);

  std::uint32_t node_count() const noexcept { return node_count_; }
  std::uint32_t edge_count() const noexcept { return static_cast<std::uint32_t>(edges_.size()); }
  const Edge& edge(EdgeIndex e) const noexcept { return edges_[e]; }
  std::span<const Edge> edges() const noexcept { return edges_; }
  std::span<const EdgeIndex> out_edges(NodeIndex n) const noexcept {
    return {out_list_.data() + out_offsets_[n], out_list_.data() + out_offsets_[n + 1]};
  }
  std::span<const EdgeIndex> in_edges(NodeIndex n) const noexcept {
    return {in_list_.data() + in_offsets_[n], in_list_.data() + in_offsets_[n + 1]};
  }
  bool has_self_loop(NodeIndex n) const noexcept;

 private:
  std::uint32_t node_count_ = 0;
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> out_offsets_{0};
  std::vector<EdgeIndex> out_list_;
  std::vector<std::uint32_t> in_offsets_{0};
  std::vector<EdgeIndex> in_list_;
};

// Strongly connected components in the order of Kosaraju's algorithm: a depth-first
// post-order pass over the reversed graph from the nodes in ascending index, then
// depth-first passes over the graph from the nodes in reverse finishing order. Members
// of a component come in the order the second pass reaches them. Neighbours are walked
// from the most recently added edge.
struct KosarajuComponents {
  // Members of component c are members[offsets[c] .. offsets[c + 1]).
  std::vector<NodeIndex> members;
  std::vector<std::uint32_t> offsets{0};

  std::size_t size() const noexcept { return offsets.size() - 1; }
  std::span<const NodeIndex> component(std::size_t c) const noexcept {
    return {members.data() + offsets[c], members.data() + offsets[c + 1]};
  }
};
KosarajuComponents kosaraju_components(const GraphTopology& graph);

// Where a cycle group's iteration cap comes from.
enum class CapSource : std::uint8_t {
  Declared,    // the declaration gave max_iterations
  Undeclared,  // no declaration applies: a single pass
  HardCap,     // a termination condition without a count: the hard cap applies
};
std::string_view cap_source_name(CapSource source) noexcept;

// Fixed limits of cycle groups; none is configurable.
inline constexpr std::uint32_t kCycleIterationCap = 10000;
inline constexpr std::uint32_t kMinHistoryLookback = 2;
inline constexpr std::uint32_t kMaxHistoryLookback = 64;
inline constexpr std::uint64_t kMaxTerminationDepth = 32;
inline constexpr std::uint64_t kMaxTerminationBreadth = 64;

struct CycleGroup {
  GroupIndex index = 0;
  std::vector<NodeIndex> members;       // ascending
  std::vector<std::string> member_ids;  // ids of members, same order
  std::vector<NodeIndex> entry_nodes;   // members fed from outside the group, ascending
  std::vector<std::vector<NodeIndex>> inner_levels;
  std::vector<EdgeIndex> back_edges;  // by source, target, edge index
  std::optional<CycleGroupId> name;
  std::uint32_t max_iterations = 1;
  CapSource cap_source = CapSource::Undeclared;
  std::uint32_t history_lookback = kMinHistoryLookback;
  std::optional<TerminationCondition> termination;
  std::optional<Duration> max_cycle_duration;
  std::optional<Duration> max_iteration_duration;

  friend bool operator==(const CycleGroup&, const CycleGroup&) = default;
};

// One unit of execution: a node outside every cycle, or a cycle group.
struct ComponentRef {
  enum class Kind : std::uint8_t { SingleNode, Group };
  Kind kind;
  std::uint32_t index;  // the node index or the group index

  static ComponentRef single_node(NodeIndex node) noexcept { return {Kind::SingleNode, node}; }
  static ComponentRef group(GroupIndex group) noexcept { return {Kind::Group, group}; }
  bool is_group() const noexcept { return kind == Kind::Group; }
  friend bool operator==(const ComponentRef&, const ComponentRef&) = default;
};

struct Condensation {
  std::vector<ComponentIndex> node_component;         // per node index
  std::vector<ComponentRef> components;               // in component order
  std::vector<std::vector<ComponentIndex>> levels;    // level 0 first, ascending inside
  std::vector<CycleGroup> groups;                     // in group order
  std::vector<std::optional<GroupIndex>> node_group;  // per node index

  friend bool operator==(const Condensation&, const Condensation&) = default;
};

// Condenses the graph. node_ids[i] is the id of node i (ids must be unique). Returns no
// condensation when the graph has no cyclic component and nothing is declared; the first
// declaration that does not fit the graph's cycles fails the build.
std::expected<std::optional<Condensation>, BuildError> condense_workflow_graph(
    const GraphTopology& graph, std::span<const std::string> node_ids,
    std::span<const CycleDeclaration> declarations);

}  // namespace rudivir::core
