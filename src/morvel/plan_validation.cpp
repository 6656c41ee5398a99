/*
 * Checks the structure of a plan and gathers the violations in one list. Node ids are first turned
 * into positions 0 to n-1, and each edge into a pair of positions, so the later passes work on
 * plain arrays. Those passes check input mappings against dependency edges, look for cycles by
 * removing nodes that wait for nothing, and then look for a root and a leaf. The list of position
 * pairs runs in step with plan.edges, and the passes rely on that to find an edge's type.
 */
#include "morvel/plan_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rudivir::morvel {
namespace {

// Everything except CoStart counts, so a newly added edge type would be a dependency until
// excluded here. The cycle check does not ask this: CoStart edges take part in it.
bool is_dependency(const PlanEdge& edge) { return edge.edge_type != EdgeType::CoStart; }

}  // namespace

std::string ValidationError::to_string() const { return fmt::format("[{}] {}", invariant, message); }

std::vector<ValidationError> validate_plan_dag(const Plan& plan) {
  std::vector<ValidationError> errors;
  // Returning here also keeps the root and leaf checks meaningful: over zero nodes all_of is true,
  // and both would be reported as missing.
  if (plan.nodes.empty()) {
    errors.push_back({"INV-PLAN-05", "plan must have at least one node"});
    return errors;
  }
  auto add = [&](const char* code, std::string message) { errors.push_back({code, std::move(message)}); };

  // A self-edge on an existing node is reported again by the cycle check, since that node's
  // in-degree never reaches zero.
  for (const PlanEdge& e : plan.edges)
    if (e.from == e.to) add("INV-PLAN-01", fmt::format("self-edge detected: {} -> {}", e.from, e.to));

  // Node ids by their position in the node map; every edge end is looked up once.
  const std::size_t n = plan.nodes.size();
  // The largest size_t cannot clash with a real position, as those stay below n.
  constexpr std::size_t kMissing = static_cast<std::size_t>(-1);
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(n);
  // The size is read before the insertion, so the first id gets 0. The keys are views into
  // plan.nodes, valid because the plan is not changed here.
  for (const auto& [id, node] : plan.nodes) index.emplace(id, index.size());
  auto position = [&](std::string_view id) {
    auto it = index.find(id);
    return it == index.end() ? kMissing : it->second;
  };

  struct Ends {
    std::size_t from;
    std::size_t to;
  };
  std::vector<Ends> ends;
  ends.reserve(plan.edges.size());
  for (const PlanEdge& e : plan.edges) {
    const Ends at{position(e.from), position(e.to)};
    if (at.from == kMissing) add("INV-PLAN-02", fmt::format("edge references non-existent source node: {}", e.from));
    if (at.to == kMissing) add("INV-PLAN-02", fmt::format("edge references non-existent target node: {}", e.to));
    // Pushed even when an end is missing, to keep ends[i] matched with plan.edges[i].
    ends.push_back(at);
  }

  // The (source, target) pairs of present nodes joined by a dependency edge; only input
  // mappings ask, so the set is made at the first one.
  std::unordered_set<std::uint64_t> backed;
  bool backed_made = false;
  // Unique because to is below n: with n = 3, (1, 2) gives 5 and (2, 0) gives 6. Neither argument
  // may be kMissing.
  auto pair_key = [n](std::size_t from, std::size_t to) { return static_cast<std::uint64_t>(from) * n + to; };
  // Counts in the same iteration order that filled index, so it equals the position of the current
  // node without a lookup.
  std::size_t node_at = 0;
  for (const auto& [id, node] : plan.nodes) {
    for (const auto& [key, output] : node.input_mapping) {
      const std::size_t source = position(output.source_node);
      if (source == kMissing) {
        add("INV-PLAN-02", fmt::format("node {} input_mapping '{}' references non-existent source node: {}", id, key,
                                       output.source_node));
        continue;
      }
      if (!backed_made) {
        backed.reserve(ends.size());
        for (std::size_t i = 0; i < ends.size(); ++i)
          if (is_dependency(plan.edges[i]) && ends[i].from != kMissing && ends[i].to != kMissing)
            backed.insert(pair_key(ends[i].from, ends[i].to));
        backed_made = true;
      }
      // Direction matters: the edge must run from the source to this node. A CoStart edge alone
      // does not back a mapping.
      if (!backed.contains(pair_key(source, node_at))) {
        add("INV-PLAN-02", fmt::format("node {} input_mapping '{}' from '{}' has no Data/CompletionDependency edge",
                                       id, key, output.source_node));
      }
    }
    ++node_at;
  }

  // Kahn's walk over the edges between present nodes, dependents kept in one flat list.
  std::vector<std::size_t> in_degree(n, 0), offsets(n + 1, 0);
  for (const Ends& at : ends) {
    if (at.from == kMissing || at.to == kMissing) continue;
    ++in_degree[at.to];
    // Counts are stored one slot late so that the running sum turns them into start offsets. With
    // n = 3 and edges 0->1, 0->2, 1->2, offsets goes from [0, 2, 1, 0] to [0, 2, 3, 3], and
    // dependents becomes [1, 2, 2]. A repeated edge is counted in both arrays, so it cancels out.
    ++offsets[at.from + 1];
  }
  for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<std::size_t> dependents(offsets[n]);
  {
    // A separate write cursor per node; offsets itself must stay intact for the walk below.
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (const Ends& at : ends)
      if (at.from != kMissing && at.to != kMissing) dependents[fill[at.from]++] = at.to;
  }
  std::vector<std::size_t> free_nodes;
  for (std::size_t i = 0; i < n; ++i)
    if (in_degree[i] == 0) free_nodes.push_back(i);
  std::size_t processed = 0;
  while (!free_nodes.empty()) {
    const std::size_t at = free_nodes.back();
    free_nodes.pop_back();
    ++processed;
    for (std::size_t i = offsets[at]; i < offsets[at + 1]; ++i)
      if (--in_degree[dependents[i]] == 0) free_nodes.push_back(dependents[i]);
  }
  // Nodes never freed lie on a cycle or behind one. There is one error however many cycles exist.
  if (processed != n) add("INV-PLAN-01", "cycle detected in plan DAG");

  // Dangling ends count for nothing: only whether every node is covered matters.
  std::vector<char> is_target(n, 0), is_source(n, 0);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (!is_dependency(plan.edges[i])) continue;
    if (ends[i].to != kMissing) is_target[ends[i].to] = 1;
    if (ends[i].from != kMissing) is_source[ends[i].from] = 1;
  }
  auto covers_all = [](const std::vector<char>& marks) {
    return std::all_of(marks.begin(), marks.end(), [](char mark) { return mark != 0; });
  };
  if (covers_all(is_target)) add("INV-PLAN-03", "no root node found: every node has incoming Data/Completion edges");
  if (covers_all(is_source)) add("INV-PLAN-04", "no leaf node found: every node has outgoing Data/Completion edges");
  return errors;
}

}  // namespace rudivir::morvel
