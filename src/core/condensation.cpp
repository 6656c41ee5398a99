/*
 * Turns a workflow graph into components, cycle groups and execution levels.
 * condense_workflow_graph finds the strongly connected components through GraphTopology's
 * adjacency lists, renumbers them by smallest node and opens a group for each cyclic one.
 * Declarations are then checked and copied into the groups, each group gets its back edges and
 * inner levels, and the component graph is levelled last. The steps depend on this order: entry
 * nodes need the finished node-to-group table, and the inner order starts from the entry nodes.
 * The first error ends the work and discards the partial result.
 */
#include "core/condensation.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace rudivir::core {

GraphTopology::GraphTopology(std::uint32_t node_count, std::vector<Edge> edges)
    : node_count_(node_count), edges_(std::move(edges)) {
  // Counting sort into CSR form keeps each list in ascending edge index.
  out_offsets_.assign(static_cast<std::size_t>(node_count_) + 1, 0);
  in_offsets_.assign(static_cast<std::size_t>(node_count_) + 1, 0);
  // Counts go one slot to the right so that the running sum turns them into start offsets. With 3
  // nodes and edges 0→1, 0→2, 1→2 the outgoing counts {0,2,1,0} become {0,2,3,3}: node 0 owns
  // slots 0 and 1, node 1 owns slot 2, node 2 owns none.
  for (const Edge& e : edges_) {
    ++out_offsets_[e.source + 1];
    ++in_offsets_[e.target + 1];
  }
  for (std::uint32_t n = 0; n < node_count_; ++n) {
    out_offsets_[n + 1] += out_offsets_[n];
    in_offsets_[n + 1] += in_offsets_[n];
  }
  out_list_.resize(edges_.size());
  in_list_.resize(edges_.size());
  // Write cursors are copies of the start offsets, because the offsets themselves must stay intact
  // for out_edges and in_edges. The last offset is the total, not a start, and is left out.
  std::vector<std::uint32_t> out_fill(out_offsets_.begin(), out_offsets_.end() - 1);
  std::vector<std::uint32_t> in_fill(in_offsets_.begin(), in_offsets_.end() - 1);
  for (EdgeIndex e = 0; e < edges_.size(); ++e) {
    out_list_[out_fill[edges_[e].source]++] = e;
    in_list_[in_fill[edges_[e].target]++] = e;
  }
}

// A self-loop is in both lists of its node, so scanning the outgoing one is enough.
bool GraphTopology::has_self_loop(NodeIndex n) const noexcept {
  for (EdgeIndex e : out_edges(n)) {
    if (edges_[e].target == n) return true;
  }
  return false;
}

// For an edge that leaves a component, the target's component finishes later in the reversed pass
// and is therefore collected first in the second pass. A search from a leader then meets only its
// own component and nodes already taken. For the single edge 0→1 the finishing order is 0, 1, and
// the result is {1}, then {0}.
KosarajuComponents kosaraju_components(const GraphTopology& graph) {
  const std::uint32_t n = graph.node_count();
  KosarajuComponents result;
  result.members.reserve(n);

  // First pass: post-order over the reversed graph. A node stays on the stack after its
  // first visit and is recorded as finished when it is popped for the first time.
  std::vector<char> discovered(n, 0);
  std::vector<char> finished(n, 0);
  std::vector<NodeIndex> finish_order;
  finish_order.reserve(n);
  std::vector<NodeIndex> stack;
  for (NodeIndex start = 0; start < n; ++start) {
    if (discovered[start]) continue;
    stack.push_back(start);
    while (!stack.empty()) {
      const NodeIndex top = stack.back();
      // A node can be pushed several times before its first visit. The copies left further down
      // find it discovered, are popped, and are kept out of finish_order by the finished flag.
      if (!discovered[top]) {
        discovered[top] = 1;
        const auto in = graph.in_edges(top);
        // Pushing from the newest edge down leaves the source of the oldest usable edge on top, so
        // that one is visited next. Changing the direction changes the finishing order and with it
        // the order of members.
        for (auto it = in.rbegin(); it != in.rend(); ++it) {
          const NodeIndex pred = graph.edge(*it).source;
          if (!discovered[pred]) stack.push_back(pred);
        }
      } else {
        stack.pop_back();
        if (!finished[top]) {
          finished[top] = 1;
          finish_order.push_back(top);
        }
      }
    }
  }

  // Second pass: pre-order searches over the graph, leaders in reverse finishing order.
  std::fill(discovered.begin(), discovered.end(), 0);
  for (auto leader = finish_order.rbegin(); leader != finish_order.rend(); ++leader) {
    if (discovered[*leader]) continue;
    stack.push_back(*leader);
    while (!stack.empty()) {
      const NodeIndex node = stack.back();
      stack.pop_back();
      // Nodes are marked when popped, not when pushed, so a node reached over several edges may be
      // stacked more than once; later copies are dropped here.
      if (discovered[node]) continue;
      discovered[node] = 1;
      const auto out = graph.out_edges(node);
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        const NodeIndex succ = graph.edge(*it).target;
        if (!discovered[succ]) stack.push_back(succ);
      }
      result.members.push_back(node);
    }
    // Everything this leader newly reached is one component. Its end offset is also the start of
    // the next one, which is why offsets begins with a single 0.
    result.offsets.push_back(static_cast<std::uint32_t>(result.members.size()));
  }
  return result;
}

std::string_view cap_source_name(CapSource source) noexcept {
  switch (source) {
    case CapSource::Declared:
      return "Declared";
    case CapSource::Undeclared:
      return "Undeclared";
    case CapSource::HardCap:
      return "HardCap";
  }
  // Reached only for a value that is none of the enumerators, for example one made by a cast.
  return "";
}

namespace {

// Shared by all the ways a declaration can miss its cycle: no ids, an unknown id, an id outside
// every group, ids from two groups, a group already claimed, or a graph without cycles.
BuildError not_a_cycle(const CycleDeclaration& declaration) {
  return BuildError(BuildError::CycleDeclarationNotACycle{
      declaration.name ? std::string(declaration.name->view()) : std::string("<unnamed>"),
      declaration.node_ids});
}

// What the build checks of a termination tree: nesting depth, breadth, the nodes it
// names and the history its converged windows need. Walks with an explicit stack, so a
// tree built in code of any depth is safe; the depth walk stops at the limit.
struct TerminationSummary {
  // When this is set the inspection stopped before any name was read, so the other two fields
  // still hold their defaults.
  bool too_complex = false;
  std::optional<std::string> unknown_node;
  std::uint32_t lookback = 0;
};

// The operands of an all/any/not; empty for a leaf.
std::span<const TerminationCondition> operands(const TerminationCondition& condition) {
  if (const auto* all = condition.get_if<TerminationCondition::All>()) return all->children;
  if (const auto* any = condition.get_if<TerminationCondition::Any>()) return any->children;
  if (const auto* negated = condition.get_if<TerminationCondition::Not>()) {
    // A span of one lets the walks treat a negation like all and any. It points into the
    // condition, which must outlive it.
    return {&negated->child(), 1};
  }
  return {};
}

// Makes two walks over the tree. The first bounds its shape, so the second, which has no limits of
// its own, runs only on a tree that passed. `ids` holds the node names a condition may refer to.
TerminationSummary inspect_termination(const TerminationCondition& root,
                                       const std::unordered_map<std::string_view, NodeIndex>& ids) {
  TerminationSummary summary;

  // Depth and breadth first: both must pass before any node name is looked at.
  struct Frame {
    const TerminationCondition* condition;
    std::uint64_t depth;  // conditions on the path from the root, this one included
  };
  std::vector<Frame> stack{{&root, 1}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    // The root has depth 1 and depth 32 is already refused: a leaf under 30 nested negations sits
    // at depth 31 and passes, under 31 it does not.
    if (frame.depth >= kMaxTerminationDepth) {
      summary.too_complex = true;
      return summary;
    }
    const auto children = operands(*frame.condition);
    // Breadth is counted per condition, not over the whole tree: 64 operands pass, 65 fail.
    // Testing before the push keeps an oversized list off the stack.
    if (children.size() > kMaxTerminationBreadth) {
      summary.too_complex = true;
      return summary;
    }
    for (const TerminationCondition& child : children) {
      stack.push_back({&child, frame.depth + 1});
    }
  }

  // Node names in depth-first order, operands left to right; then the largest window.
  std::vector<const TerminationCondition*> order{&root};
  while (!order.empty()) {
    const TerminationCondition* condition = order.back();
    order.pop_back();
    const SharedText* node = nullptr;
    if (const auto* compare = condition->get_if<TerminationCondition::FieldCompare>()) {
      node = &compare->node;
    } else if (const auto* converged = condition->get_if<TerminationCondition::Converged>()) {
      node = &converged->node;
      // The largest window wins, since one history serves the whole group: windows 5 and 3 give 5.
      summary.lookback = std::max(summary.lookback, converged->window);
    }
    // Stops at the first unknown name, so the pushing order below decides which one is reported.
    if (node != nullptr && !ids.contains(node->view())) {
      summary.unknown_node = node->str();
      return summary;
    }
    const auto children = operands(*condition);
    for (auto it = children.rbegin(); it != children.rend(); ++it) order.push_back(&*it);
  }
  return summary;
}

// Applies each declaration to the group it names, in declaration order.
std::expected<void, BuildError> apply_declarations(
    std::span<const CycleDeclaration> declarations, std::span<const std::string> node_ids,
    const std::vector<std::optional<GroupIndex>>& node_group, std::vector<CycleGroup>& groups) {
  // The keys are views into node_ids, so the strings must stay in place while the map is used.
  // Unique ids are assumed; emplace would keep the first of two equal ones.
  std::unordered_map<std::string_view, NodeIndex> ids;
  ids.reserve(node_ids.size());
  for (NodeIndex i = 0; i < node_ids.size(); ++i) ids.emplace(node_ids[i], i);

  for (const CycleDeclaration& declaration : declarations) {
    if (declaration.node_ids.empty()) return std::unexpected(not_a_cycle(declaration));
    std::optional<GroupIndex> claimed;
    // The ids must all fall into one group but need not list all its members. For a cycle a→b→c→a,
    // declaring a and c claims the group; adding a node of another cycle, or one outside every
    // cycle, fails.
    for (const std::string& id : declaration.node_ids) {
      const auto found = ids.find(id);
      if (found == ids.end()) return std::unexpected(not_a_cycle(declaration));
      const auto group = node_group[found->second];
      if (!group || (claimed && *claimed != *group)) {
        return std::unexpected(not_a_cycle(declaration));
      }
      claimed = group;
    }
    CycleGroup& group = groups[*claimed];
    // cap_source doubles as the claimed mark: it starts as Undeclared and is overwritten below, so
    // a second declaration for the same group is refused.
    if (group.cap_source != CapSource::Undeclared) {
      return std::unexpected(not_a_cycle(declaration));
    }

    std::uint32_t cap = 0;
    CapSource source = CapSource::Declared;
    // An explicit count wins and must lie in 1..10000; 0 and 10001 give the same error. Without a
    // count a termination condition is required, and the hard cap then bounds the loop. With
    // neither, nothing would limit the iterations.
    if (declaration.max_iterations) {
      const std::uint32_t declared = *declaration.max_iterations;
      if (declared < 1 || declared > kCycleIterationCap) {
        return std::unexpected(BuildError(BuildError::CycleIterationLimitExceedsCap{
            group.member_ids, declared, kCycleIterationCap}));
      }
      cap = declared;
    } else if (!declaration.termination) {
      return std::unexpected(
          BuildError(BuildError::CycleMissingMaxIterations{group.member_ids, kCycleIterationCap}));
    } else {
      cap = kCycleIterationCap;
      source = CapSource::HardCap;
    }

    std::uint32_t lookback = 0;
    if (declaration.termination) {
      const TerminationSummary summary = inspect_termination(*declaration.termination, ids);
      if (summary.too_complex) {
        return std::unexpected(BuildError(BuildError::CycleTerminationTooComplex{
            group.member_ids, kMaxTerminationDepth, kMaxTerminationBreadth}));
      }
      if (summary.unknown_node) {
        return std::unexpected(BuildError(
            BuildError::CycleTerminationUnknownNode{group.member_ids, *summary.unknown_node}));
      }
      lookback = summary.lookback;
    }
    // History must cover the widest converged window and at least 2 entries. With a window of 5,
    // no setting gives 5, a setting of 8 gives 8, and a setting of 3 fails with 5 as the required
    // size.
    const std::uint32_t required = std::max(lookback, kMinHistoryLookback);
    std::uint32_t history = required;
    if (declaration.history_lookback) {
      if (*declaration.history_lookback < required) {
        return std::unexpected(BuildError(BuildError::CycleHistoryWindowTooSmall{
            group.member_ids, required, *declaration.history_lookback}));
      }
      history = *declaration.history_lookback;
    }
    // Tested after the choice above, so it also catches a size derived from a window: a window of
    // 70 with no setting is reported as 70 requested against 64.
    if (history > kMaxHistoryLookback) {
      return std::unexpected(BuildError(
          BuildError::CycleHistoryWindowTooLarge{group.member_ids, history, kMaxHistoryLookback}));
    }

    // Written only after all checks have passed, so a refused declaration leaves its group
    // unchanged. Setting cap_source here is what marks the group as claimed.
    group.name = declaration.name;
    group.max_cycle_duration = declaration.max_cycle_duration;
    group.max_iteration_duration = declaration.max_iteration_duration;
    group.termination = declaration.termination;
    group.max_iterations = cap;
    group.cap_source = source;
    group.history_lookback = history;
  }

  // Once anything is declared, each group needs a declaration. The caller skips this function when
  // there are none, and groups then keep their default of one iteration.
  for (const CycleGroup& group : groups) {
    if (group.cap_source == CapSource::Undeclared) {
      return std::unexpected(
          BuildError(BuildError::CycleMissingMaxIterations{group.member_ids, kCycleIterationCap}));
    }
  }
  return {};
}

// Entry-node search depth, back edges and inner levels of one group. `depth` and
// `inner_level` are scratch arrays indexed by node, shared across groups.
void order_group(const GraphTopology& graph,
                 const std::vector<std::optional<GroupIndex>>& node_group, CycleGroup& group,
                 std::vector<std::uint32_t>& depth, std::vector<std::uint32_t>& inner_level) {
  constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
  const GroupIndex g = group.index;
  // A node without a group holds an empty optional, which never equals g, so it counts as outside.
  auto internal = [&](NodeIndex node) { return node_group[node] == g; };

  // Only this group's entries are reset. Others may hold values of earlier groups, so depth must
  // be read only after internal() has accepted the node.
  for (NodeIndex m : group.members) depth[m] = kUnreached;
  std::vector<NodeIndex> queue;
  queue.reserve(group.members.size());
  // A cycle that nothing outside feeds has no entry node; its lowest member then serves as the
  // start, which keeps the result deterministic.
  if (group.entry_nodes.empty()) {
    queue.push_back(group.members.front());
  } else {
    queue = group.entry_nodes;
  }
  // All starts get depth 0 before the search, so one entry node cannot be reached again from
  // another. Members are strongly connected, so the search gives each of them a depth.
  for (NodeIndex start : queue) depth[start] = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const NodeIndex taken = queue[head];
    for (EdgeIndex e : graph.out_edges(taken)) {
      const NodeIndex target = graph.edge(e).target;
      if (internal(target) && depth[target] == kUnreached) {
        depth[target] = depth[taken] + 1;
        queue.push_back(target);
      }
    }
  }

  // Back edges: internal edges that do not go to a greater depth, self-loops included.
  for (NodeIndex source : group.members) {
    // For a→b→c→a entered at a, the depths are 0, 1, 2 and only c→a is a back edge. If b is an
    // entry too, a and b both have depth 0 and a→b becomes one as well.
    for (EdgeIndex e : graph.out_edges(source)) {
      const NodeIndex target = graph.edge(e).target;
      if (internal(target) && depth[source] >= depth[target]) group.back_edges.push_back(e);
    }
  }
  // Edges were gathered by source and edge index, while the result ranks target before edge index:
  // edge 3 to node 5 and edge 7 to node 2 from one source end up as 7, 3.
  std::stable_sort(group.back_edges.begin(), group.back_edges.end(), [&](EdgeIndex a, EdgeIndex b) {
    const auto& ea = graph.edge(a);
    const auto& eb = graph.edge(b);
    if (ea.source != eb.source) return ea.source < eb.source;
    if (ea.target != eb.target) return ea.target < eb.target;
    return a < b;
  });

  // Inner levels: longest chain of forward edges, members taken by depth then index so
  // every forward source is settled before its targets.
  std::vector<NodeIndex> by_depth = group.members;
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [&](NodeIndex a, NodeIndex b) { return depth[a] < depth[b]; });
  std::uint32_t top_level = 0;
  for (NodeIndex member : by_depth) {
    std::uint32_t level = 0;
    for (EdgeIndex e : graph.in_edges(member)) {
      const NodeIndex source = graph.edge(e).source;
      // Skipping edges that do not come from a smaller depth breaks the cycle and also avoids
      // reading inner_level entries this group has not written yet.
      if (internal(source) && depth[source] < depth[member]) {
        level = std::max(level, inner_level[source] + 1);
      }
    }
    inner_level[member] = level;
    top_level = std::max(top_level, level);
  }
  // A member above level 0 has a source exactly one level below it, so no level in the list is
  // empty. Filling from the ascending members keeps each level ascending.
  group.inner_levels.assign(static_cast<std::size_t>(top_level) + 1, {});
  for (NodeIndex member : group.members) group.inner_levels[inner_level[member]].push_back(member);
}

// Longest-chain levels of the component graph by Kahn's algorithm; several edges
// between the same two components count once.
std::vector<std::vector<ComponentIndex>> component_levels(
    const GraphTopology& graph, const std::vector<ComponentIndex>& node_component,
    std::size_t component_count) {
  // Group cross-component edges by source component, keeping ascending edge order, so
  // each successor list is in order of first occurrence and duplicates are caught with
  // one marker per target component.
  std::vector<std::uint32_t> start(component_count + 1, 0);
  for (const auto& e : graph.edges()) {
    const ComponentIndex from = node_component[e.source];
    if (from != node_component[e.target]) ++start[from + 1];
  }
  // The running sum gives each component its slice of targets: start[c] to start[c + 1], still
  // with duplicates.
  for (std::size_t c = 0; c < component_count; ++c) start[c + 1] += start[c];
  std::vector<ComponentIndex> targets(start.back());
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  for (const auto& e : graph.edges()) {
    const ComponentIndex from = node_component[e.source];
    const ComponentIndex to = node_component[e.target];
    if (from != to) targets[fill[from]++] = to;
  }

  constexpr ComponentIndex kNone = std::numeric_limits<ComponentIndex>::max();
  // Stores the last source that listed each target. Sources are handled one after another, so the
  // marks need no reset in between, and kNone matches no source.
  std::vector<ComponentIndex> seen_from(component_count, kNone);
  std::vector<std::uint32_t> succ_start(component_count + 1, 0);
  std::vector<ComponentIndex> successors;
  successors.reserve(targets.size());
  std::vector<std::uint32_t> pending(component_count, 0);
  for (ComponentIndex from = 0; from < component_count; ++from) {
    for (std::uint32_t i = start[from]; i < start[from + 1]; ++i) {
      const ComponentIndex to = targets[i];
      if (seen_from[to] == from) continue;
      seen_from[to] = from;
      successors.push_back(to);
      // Counts distinct predecessors, matching the single decrement per successor entry below.
      // Three parallel edges between two components add 1 here; counting 3 would keep the target
      // out of the queue.
      ++pending[to];
    }
    succ_start[from + 1] = static_cast<std::uint32_t>(successors.size());
  }

  std::vector<std::uint32_t> level(component_count, 0);
  std::vector<ComponentIndex> queue;
  queue.reserve(component_count);
  for (ComponentIndex c = 0; c < component_count; ++c) {
    if (pending[c] == 0) queue.push_back(c);
  }
  std::uint32_t top_level = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const ComponentIndex taken = queue[head];
    for (std::uint32_t i = succ_start[taken]; i < succ_start[taken + 1]; ++i) {
      const ComponentIndex succ = successors[i];
      // A component is queued after its last predecessor was taken, so its own level is final by
      // then. With edges 0→1, 1→2 and 0→2, component 2 first gets 1 and then 2.
      level[succ] = std::max(level[succ], level[taken] + 1);
      top_level = std::max(top_level, level[succ]);
      if (--pending[succ] == 0) queue.push_back(succ);
    }
  }

  // With no components the list is empty, rather than holding one empty level 0.
  std::vector<std::vector<ComponentIndex>> levels(component_count == 0 ? 0 : top_level + 1);
  for (ComponentIndex c = 0; c < component_count; ++c) levels[level[c]].push_back(c);
  return levels;
}

}  // namespace

std::expected<std::optional<Condensation>, BuildError> condense_workflow_graph(
    const GraphTopology& graph, std::span<const std::string> node_ids,
    std::span<const CycleDeclaration> declarations) {
  const std::uint32_t n = graph.node_count();

  // Components, numbered by their smallest member; members ascending.
  const KosarajuComponents raw = kosaraju_components(graph);
  std::vector<std::uint32_t> raw_of(n);
  for (std::size_t c = 0; c < raw.size(); ++c) {
    for (NodeIndex m : raw.component(c)) raw_of[m] = static_cast<std::uint32_t>(c);
  }
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  std::vector<ComponentIndex> index_of_raw(raw.size(), kUnset);
  std::vector<ComponentIndex> node_component(n);
  std::vector<std::uint32_t> sizes;
  sizes.reserve(raw.size());
  // The first node seen of a raw component gives it the next free number. Raw components {2,3},
  // {1}, {0} thus become 2, 1 and 0. `index` is a reference, so the number is kept for the later
  // members.
  for (NodeIndex node = 0; node < n; ++node) {
    std::uint32_t& index = index_of_raw[raw_of[node]];
    if (index == kUnset) {
      index = static_cast<ComponentIndex>(sizes.size());
      sizes.push_back(0);
    }
    node_component[node] = index;
    ++sizes[index];
  }
  const std::size_t component_count = sizes.size();

  std::vector<char> cyclic(component_count, 0);
  bool any_cyclic = false;
  for (NodeIndex node = 0; node < n; ++node) {
    const ComponentIndex c = node_component[node];
    // A single node is cyclic only through an edge to itself; two or more nodes in one component
    // always form a cycle.
    if (sizes[c] >= 2 || graph.has_self_loop(node)) {
      cyclic[c] = 1;
      any_cyclic = true;
    }
  }
  // Without cycles an empty optional reports success with nothing to condense, but a declaration
  // has no group to fit and the first one is returned as the error.
  if (!any_cyclic) {
    if (!declarations.empty()) return std::unexpected(not_a_cycle(declarations.front()));
    return std::optional<Condensation>();
  }

  // Records: nodes walked in ascending index see components in component order.
  Condensation result;
  // The local vector is moved from here on; later steps must read result.node_component.
  result.node_component = std::move(node_component);
  result.node_group.assign(n, std::nullopt);
  result.components.reserve(component_count);
  std::vector<GroupIndex> group_of_component(component_count, kUnset);
  for (NodeIndex node = 0; node < n; ++node) {
    const ComponentIndex c = result.node_component[node];
    // Components were numbered in this same node order, so equality with the current size means
    // the node is the first of its component and the record is due now.
    if (c == result.components.size()) {
      if (cyclic[c]) {
        const auto g = static_cast<GroupIndex>(result.groups.size());
        group_of_component[c] = g;
        CycleGroup& group = result.groups.emplace_back();
        group.index = g;
        group.members.reserve(sizes[c]);
        group.member_ids.reserve(sizes[c]);
        result.components.push_back(ComponentRef::group(g));
      } else {
        result.components.push_back(ComponentRef::single_node(node));
      }
    }
    if (cyclic[c]) {
      const GroupIndex g = group_of_component[c];
      result.node_group[node] = g;
      // Looked up again by index because adding a group can move the vector's elements, which
      // would leave an older reference dangling.
      CycleGroup& group = result.groups[g];
      group.members.push_back(node);
      group.member_ids.push_back(node_ids[node]);
    }
  }
  // Needs its own pass after node_group is complete, since a source may have a higher index than
  // the member it feeds. The break lists a member once however many outside edges it has.
  for (CycleGroup& group : result.groups) {
    for (NodeIndex member : group.members) {
      for (EdgeIndex e : graph.in_edges(member)) {
        if (result.node_group[graph.edge(e).source] != group.index) {
          group.entry_nodes.push_back(member);
          break;
        }
      }
    }
  }

  if (!declarations.empty()) {
    if (auto applied = apply_declarations(declarations, node_ids, result.node_group, result.groups);
        !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }

  // Allocated once for all groups; order_group resets or writes the entries of its own members
  // before reading them.
  std::vector<std::uint32_t> depth(n);
  std::vector<std::uint32_t> inner_level(n);
  for (CycleGroup& group : result.groups) {
    order_group(graph, result.node_group, group, depth, inner_level);
  }

  result.levels = component_levels(graph, result.node_component, component_count);
  return std::optional<Condensation>(std::move(result));
}

}  // namespace rudivir::core
