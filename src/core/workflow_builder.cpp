/*
 * Collects nodes, connections and cycle declarations, then turns them into an immutable Workflow.
 * The adding methods only append, so a connection may name a node that is added later; ids, types
 * and connections are checked in build. There the stages feed each other: ids become indices, node
 * objects are created, connections become edges, the gate rule is checked, the graph is sorted
 * into levels, and incoming lists and the condensation follow. The first failing stage returns its
 * error and the partial workflow is freed.
 */
#include "core/workflow_builder.h"

#include <absl/hash/hash.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/log.h"
#include "core/unicode_case.h"
#include "utf8/utf8.h"

namespace rudivir::core {

WorkflowBuilder& WorkflowBuilder::add_node(std::string_view type_name, std::string_view node_id,
                                           ValueMap config) {
  nodes_.push_back(NodeDefinition{std::string(type_name), std::string(node_id), std::move(config)});
  return *this;
}

WorkflowBuilder& WorkflowBuilder::connect(std::string_view source_node,
                                          std::string_view source_output,
                                          std::string_view target_node,
                                          std::string_view target_input) {
  connections_.push_back(ConnectionDefinition{std::string(source_node), std::string(source_output),
                                              std::string(target_node), std::string(target_input)});
  return *this;
}

WorkflowBuilder& WorkflowBuilder::add_cycle_declaration(CycleDeclaration declaration) {
  cycle_declarations_.push_back(std::move(declaration));
  return *this;
}

namespace {

// Decodes one UTF-8 sequence at `i`; malformed bytes come back one at a time as
// themselves with `valid` false, so they are copied unchanged.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

Decoded decode_utf8(std::string_view s, std::size_t i) {
  char32_t cp;
  const std::size_t length = utf8::decode(s, i, cp);
  // The cast keeps a byte such as 0xFF at 255 instead of sign-extending it where char is signed.
  // Length 1 makes the caller's loop move on.
  if (length == 0) return {static_cast<unsigned char>(s[i]), 1, false};
  return {cp, length, true};
}

}  // namespace

// Puts an underscore before each upper-case letter except at the start, without treating runs of
// capitals as one word: "MyNode" gives "my_node" and "HTTPNode" gives "h_t_t_p_node".
std::string snake_case_type_name(std::string_view type_name) {
  std::string out;
  out.reserve(type_name.size() + 4);
  for (std::size_t i = 0; i < type_name.size();) {
    const Decoded d = decode_utf8(type_name, i);
    // Must be read before i advances past the character.
    const bool first = i == 0;
    i += d.length;
    if (!d.valid) {
      out.push_back(static_cast<char>(d.code_point));
      continue;
    }
    const char32_t c = d.code_point;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        if (!first) out.push_back('_');
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    // A letter whose (full, ICU) lower case differs is an upper-case one. Mapped alone, a
    // capital sigma gives the small sigma and a dotted capital I gives "i" and a dot.
    const std::string_view character = type_name.substr(i - d.length, d.length);
    auto lowered = unicode_to_lower(character);
    // When lowering gives no result, the character is copied unchanged, like one that has no
    // different lower case.
    if (lowered && *lowered != character) {
      if (!first) out.push_back('_');
      out += *lowered;
    } else {
      out += character;
    }
  }
  return out;
}

// One counter serves all type names, so the numbers do not restart for each type. The id is not
// compared with ids given by hand; a clash surfaces in build as DuplicateNodeId. Callers need the
// returned id to connect the node.
std::string WorkflowBuilder::add_node_auto_id(std::string_view type_name, ValueMap config) {
  std::string id = fmt::format("{}_{}", snake_case_type_name(type_name), auto_id_counter_);
  ++auto_id_counter_;
  add_node(type_name, id, std::move(config));
  return id;
}

// Puts a gate node between the two ends and replaces the direct connection by two. For a.out to
// b.in the gate is "__gate__a__out__b__in", with the edges a.out to gate.out and gate.out to b.in:
// the gate takes and gives the value under the source's output name. Repeating the call with the
// same four names repeats the gate id, which build refuses as a duplicate.
WorkflowBuilder& WorkflowBuilder::connect_when(std::string_view source_node,
                                               std::string_view source_output,
                                               std::string_view target_node,
                                               std::string_view target_input, Value when) {
  std::string gate_id =
      fmt::format("__gate__{}__{}__{}__{}", source_node, source_output, target_node, target_input);
  ValueMap config;
  config.insert("when", std::move(when));
  add_node(kGateNodeType, gate_id, std::move(config));
  connect(source_node, source_output, gate_id, source_output);
  connect(gate_id, source_output, target_node, target_input);
  return *this;
}

namespace {

// A connection's four texts, for the set of direct connections of the gate rule.
struct PortPath {
  // The views borrow from the connection definitions, which must stay unchanged while a set of
  // these is in use.
  std::string_view source_node;
  std::string_view source_output;
  std::string_view target_node;
  std::string_view target_input;
  friend bool operator==(const PortPath&, const PortPath&) = default;
};

struct PortPathHash {
  std::size_t operator()(const PortPath& p) const noexcept {
    return absl::HashOf(p.source_node, p.source_output, p.target_node, p.target_input);
  }
};

// Depth-first finishing order as the topological sort defines it: roots in ascending
// index, successors pushed from the most recently added edge, a node recorded when it is
// popped for the first time after its visit.
std::vector<NodeIndex> finishing_order(const GraphTopology& graph) {
  const std::uint32_t n = graph.node_count();
  std::vector<char> visited(n, 0);
  std::vector<char> finished(n, 0);
  std::vector<NodeIndex> order;
  order.reserve(n);
  std::vector<NodeIndex> stack;
  for (NodeIndex root = 0; root < n; ++root) {
    if (visited[root]) continue;
    stack.push_back(root);
    while (!stack.empty()) {
      const NodeIndex top = stack.back();
      // On its first visit a node stays on the stack below its successors, so it returns to the
      // top only when they are finished.
      if (!visited[top]) {
        visited[top] = 1;
        const auto out = graph.out_edges(top);
        // With edges 0->1 and 0->2 added in that order, 2 is pushed before 1. Node 1 is then
        // visited first, the finishing order is 1, 2, 0, and the reversal in build gives 0, 2, 1.
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
          const NodeIndex succ = graph.edge(*it).target;
          if (!visited[succ]) stack.push_back(succ);
        }
      } else {
        stack.pop_back();
        // Several predecessors may push a node before its first visit, so it can be on the stack
        // more than once. This flag records it a single time.
        if (!finished[top]) {
          finished[top] = 1;
          order.push_back(top);
        }
      }
    }
  }
  return order;
}

// Longest-path levels of an acyclic graph, each level in topological order.
std::vector<std::vector<NodeIndex>> longest_path_levels(const GraphTopology& graph,
                                                        std::span<const NodeIndex> topo_order) {
  std::vector<std::uint32_t> level(graph.node_count(), 0);
  std::vector<std::vector<NodeIndex>> levels;
  for (NodeIndex node : topo_order) {
    std::uint32_t own = 0;
    // Topological order guarantees that the level of each source is already final. With edges
    // 0->1, 1->2 and 0->2, node 2 gets max(1 + 1, 0 + 1) = 2.
    for (EdgeIndex e : graph.in_edges(node)) own = std::max(own, level[graph.edge(e).source] + 1);
    level[node] = own;
    // Grows by at most one level, since a source one level lower has already been placed; no level
    // is left empty.
    if (levels.size() <= own) levels.resize(own + 1);
    levels[own].push_back(node);
  }
  return levels;
}

// Breadth-first distance levels of a cyclic graph from the nodes without incoming edges
// (or node 0 when every node has one); unreached nodes share one level after the rest.
std::vector<std::vector<NodeIndex>> distance_levels(const GraphTopology& graph) {
  // Cannot collide with a real level, because a distance is always below the node count.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t n = graph.node_count();
  std::vector<std::uint32_t> level(n, kNone);
  std::vector<NodeIndex> queue;
  queue.reserve(n);
  for (NodeIndex node = 0; node < n; ++node) {
    if (graph.in_edges(node).empty()) queue.push_back(node);
  }
  // Needs at least one node, which build ensures by refusing an empty workflow first.
  if (queue.empty()) queue.push_back(0);
  for (NodeIndex start : queue) level[start] = 0;
  std::uint32_t top = 0;
  // Nothing is removed from the queue; head only moves forward. A node enters once, as its level
  // is set when it is pushed, so the final queue size is the number of nodes reached.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const NodeIndex taken = queue[head];
    const auto out = graph.out_edges(taken);
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      const NodeIndex succ = graph.edge(*it).target;
      if (level[succ] == kNone) {
        level[succ] = level[taken] + 1;
        top = std::max(top, level[succ]);
        queue.push_back(succ);
      }
    }
  }
  const bool all_reached = queue.size() == n;
  // Levels run from 0 to top, plus one for unreached nodes. With the edges 0->1, 2->3 and 3->2,
  // top is 1 and the result is {0}, {1}, {2, 3}.
  std::vector<std::vector<NodeIndex>> levels(static_cast<std::size_t>(top) + (all_reached ? 1 : 2));
  for (NodeIndex node = 0; node < n; ++node) {
    levels[level[node] == kNone ? top + 1 : level[node]].push_back(node);
  }
  return levels;
}

// The ids of every node on a cycle: members of components with two or more nodes and
// nodes with an edge to themselves, components in Kosaraju order.
std::vector<std::string> nodes_on_cycles(const GraphTopology& graph,
                                         std::span<const std::string> node_ids) {
  std::vector<std::string> nodes;
  const KosarajuComponents components = kosaraju_components(graph);
  for (std::size_t c = 0; c < components.size(); ++c) {
    const auto members = components.component(c);
    // A component with a single member is a cycle only if that node has an edge to itself.
    if (members.size() >= 2 || graph.has_self_loop(members.front())) {
      for (NodeIndex m : members) nodes.push_back(node_ids[m]);
    }
  }
  return nodes;
}

}  // namespace

// Callable only on an rvalue, as in std::move(builder).build(registry). Returns either a finished
// workflow or the first error found; the order of the checks decides which error is reported when
// there are several.
std::expected<WorkflowHandle, BuildError> WorkflowBuilder::build(const NodeRegistry& registry) && {
  // Whatever happens, the builder is used up.
  WorkflowBuilder self = std::move(*this);
  RUDIVIR_LOG(LogLevel::Info, "rudivir::core::workflow", "build",
              {"node_count", self.nodes_.size()}, {"connection_count", self.connections_.size()});

  if (self.nodes_.empty()) return std::unexpected(BuildError(BuildError::EmptyWorkflow{}));
  // Uses new because the constructor is private and open to this class only as a friend, which
  // std::make_unique is not. The unique_ptr frees the workflow on every early return.
  std::unique_ptr<Workflow> wf(new Workflow());
  const auto node_count = static_cast<std::uint32_t>(self.nodes_.size());

  // Node ids, byte for byte; the first repeat fails before any type is looked up.
  wf->node_index_.reserve(node_count);
  for (NodeIndex i = 0; i < node_count; ++i) {
    // The index is the position in the add order, and all per-node vectors below are filled in the
    // same order.
    if (!wf->node_index_.try_emplace(self.nodes_[i].node_id, i).second) {
      return std::unexpected(BuildError(BuildError::DuplicateNodeId{self.nodes_[i].node_id}));
    }
  }

  // Node objects.
  wf->node_ids_.reserve(node_count);
  wf->type_names_.reserve(node_count);
  wf->nodes_.reserve(node_count);
  wf->configs_.reserve(node_count);
  bool has_gate = false;
  for (NodeDefinition& definition : self.nodes_) {
    // Checked apart from creation, so that an unknown type is not reported as a failed creation.
    if (registry.get(definition.type_name) == nullptr) {
      return std::unexpected(BuildError(BuildError::UnknownNodeType{definition.type_name}));
    }
    // The node gets a clone because the original configuration is still read below and then moved
    // into the workflow.
    auto node = registry.create(definition.type_name, definition.config.clone());
    if (!node) {
      return std::unexpected(BuildError(BuildError::NodeCreationFailed{
          definition.node_id, definition.type_name, std::move(node.error())}));
    }
    // A `when` the node would never consult is refused rather than silently ignored (it
    // would otherwise even pass through as data on a node without inputs).
    if (definition.config.contains("when") &&
        (*node)->gate(ValueMap{}).kind() == GateVerdict::Kind::NotAGate) {
      return std::unexpected(BuildError(BuildError::GateDeclaredButNodeDoesNotGate{
          definition.node_id, std::move(definition.type_name)}));
    }
    // Must come before the type name is moved out below.
    has_gate = has_gate || definition.type_name == kGateNodeType;
    wf->node_ids_.push_back(definition.node_id);
    wf->type_names_.push_back(std::move(definition.type_name));
    wf->nodes_.push_back(std::shared_ptr<const Node>(std::move(*node)));
    wf->configs_.push_back(std::move(definition.config));
  }

  // Connections become edges; port names are shared between edges that repeat them.
  std::vector<GraphTopology::Edge> edges;
  edges.reserve(self.connections_.size());
  wf->ports_.reserve(self.connections_.size());
  // The keys are views into self.connections_, so those strings must not change while the map is
  // in use.
  std::unordered_map<std::string_view, SharedText, SeededStringHash, std::equal_to<>>
      port_names;
  auto port_name = [&](std::string_view name) -> const SharedText& {
    auto [it, inserted] = port_names.try_emplace(name);
    if (inserted) it->second = SharedText(name);
    return it->second;
  };
  for (const ConnectionDefinition& c : self.connections_) {
    const auto source = wf->node_index_.find(c.source_node);
    const auto target = wf->node_index_.find(c.target_node);
    if (source == wf->node_index_.end() || target == wf->node_index_.end()) {
      // When both ends are missing, the source is the one reported.
      const bool source_missing = source == wf->node_index_.end();
      std::string reason = fmt::format("{} node '{}' does not exist in the workflow",
                                       source_missing ? "source" : "target",
                                       source_missing ? c.source_node : c.target_node);
      return std::unexpected(BuildError(BuildError::InvalidConnection{
          c.source_node, c.source_output, c.target_node, c.target_input, std::move(reason)}));
    }
    // Edges and ports are appended together, so index j means the same connection in edges, ports_
    // and self.connections_. The gate rule and the incoming lists below rely on this.
    edges.push_back({source->second, target->second});
    wf->ports_.push_back({port_name(c.source_output), port_name(c.target_input)});
  }
  port_names.clear();
  wf->topology_ = GraphTopology(node_count, std::move(edges));
  const GraphTopology& graph = wf->topology_;

  // Gate rule: a direct connection must not duplicate a path through a gate node.
  if (has_gate) {
    std::vector<char> is_gate(node_count, 0);
    for (NodeIndex i = 0; i < node_count; ++i) is_gate[i] = wf->type_names_[i] == kGateNodeType;
    std::unordered_set<PortPath, PortPathHash> direct;
    for (EdgeIndex j = 0; j < graph.edge_count(); ++j) {
      const auto& e = graph.edge(j);
      // Connections that touch a gate are left out, since they are parts of a gated path and not a
      // way around it.
      if (!is_gate[e.source] && !is_gate[e.target]) {
        const ConnectionDefinition& c = self.connections_[j];
        direct.insert({c.source_node, c.source_output, c.target_node, c.target_input});
      }
    }
    for (NodeIndex gate = 0; gate < node_count; ++gate) {
      if (!is_gate[gate]) continue;
      for (EdgeIndex into : graph.in_edges(gate)) {
        const ConnectionDefinition& c1 = self.connections_[into];
        // Pairs each connection into the gate with each one out of it. If a.out enters the gate
        // and the gate feeds b.in, a direct a.out to b.in would deliver the value whatever the
        // gate decides, so the build fails.
        for (EdgeIndex out_of : graph.out_edges(gate)) {
          const ConnectionDefinition& c2 = self.connections_[out_of];
          if (direct.contains(
                  {c1.source_node, c1.source_output, c2.target_node, c2.target_input})) {
            return std::unexpected(BuildError(
                BuildError::GateBypassed{wf->node_ids_[gate], c1.source_node, c1.source_output,
                                         c2.target_node, c2.target_input}));
          }
        }
      }
    }
  }

  // Topological sort; it fails exactly when an edge leads back in the finishing order.
  std::vector<NodeIndex> order = finishing_order(graph);
  std::reverse(order.begin(), order.end());
  std::vector<std::uint32_t> position(node_count);
  // Inverts the order, so that an edge can be tested with two lookups.
  for (std::uint32_t p = 0; p < node_count; ++p) position[order[p]] = p;
  std::optional<NodeIndex> stopped_at;
  for (const auto& e : graph.edges()) {
    // Equality catches an edge from a node to itself. For 0->1 and 1->0 the order is 0, 1, so the
    // second edge goes from position 1 to position 0 and stops the sort at node 0.
    if (position[e.source] >= position[e.target]) {
      stopped_at = e.target;
      break;
    }
  }
  if (!stopped_at) {
    // The levels are computed first because the next line moves the order away.
    wf->levels_ = longest_path_levels(graph, order);
    wf->topological_order_ = std::move(order);
    wf->has_cycles_ = false;
  } else if (!self.enable_cycles_) {
    std::vector<std::string> nodes = nodes_on_cycles(graph, wf->node_ids_);
    if (nodes.empty()) nodes.push_back(wf->node_ids_[*stopped_at]);
    return std::unexpected(BuildError(BuildError::CycleDetected{std::move(nodes)}));
  } else {
    // The topological order stays empty here, as a graph with a cycle has none.
    wf->levels_ = distance_levels(graph);
    wf->has_cycles_ = true;
  }
  // Swapping with an empty vector releases the memory now, which clear() would not do.
  std::vector<std::uint32_t>().swap(position);

  // Incoming connections, the most recently added first.
  wf->incoming_.reserve(graph.edge_count());
  wf->incoming_offsets_.reserve(static_cast<std::size_t>(node_count) + 1);
  // The slice of node i runs from offset i to offset i + 1, hence one entry more than there are
  // nodes. Nodes with 0, 2 and 1 incoming connections give the offsets 0, 0, 2, 3.
  wf->incoming_offsets_.push_back(0);
  for (NodeIndex node = 0; node < node_count; ++node) {
    const auto in = graph.in_edges(node);
    for (auto it = in.rbegin(); it != in.rend(); ++it) {
      const Workflow::EdgePorts& ports = wf->ports_[*it];
      wf->incoming_.push_back({graph.edge(*it).source, ports.output, ports.input});
    }
    wf->incoming_offsets_.push_back(static_cast<std::uint32_t>(wf->incoming_.size()));
  }

  // Runs for acyclic graphs too, so each workflow that is returned has a condensation. It reads
  // the cycle declarations, which may therefore be moved into the workflow only afterwards.
  auto condensation = condense_workflow_graph(graph, wf->node_ids_, self.cycle_declarations_);
  if (!condensation) return std::unexpected(std::move(condensation.error()));
  wf->condensation_ = std::move(*condensation);
  wf->cycle_declarations_ = std::move(self.cycle_declarations_);
  return WorkflowHandle(std::move(wf));
}

}  // namespace rudivir::core
