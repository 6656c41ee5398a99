#include "morvel/plan_validation.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "morvel/topo_sort.h"

namespace rudivir::morvel {
namespace {

bool is_dependency(const PlanEdge& edge) { return edge.edge_type != EdgeType::CoStart; }

}  // namespace

std::string ValidationError::to_string() const { return fmt::format("[{}] {}", invariant, message); }

std::vector<ValidationError> validate_plan_dag(const Plan& plan) {
  std::vector<ValidationError> errors;
  if (plan.nodes.empty()) {
    errors.push_back({"INV-PLAN-05", "plan must have at least one node"});
    return errors;
  }
  auto add = [&](const char* code, std::string message) { errors.push_back({code, std::move(message)}); };

  for (const PlanEdge& e : plan.edges)
    if (e.from == e.to) add("INV-PLAN-01", fmt::format("self-edge detected: {} -> {}", e.from, e.to));

  // Node ids by their position in the node map, for the graph walks below.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(plan.nodes.size());
  for (const auto& [id, node] : plan.nodes) index.emplace(id, index.size());
  auto find = [&](const std::string& id) -> const std::size_t* {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &it->second;
  };

  for (const PlanEdge& e : plan.edges) {
    if (!find(e.from)) add("INV-PLAN-02", fmt::format("edge references non-existent source node: {}", e.from));
    if (!find(e.to)) add("INV-PLAN-02", fmt::format("edge references non-existent target node: {}", e.to));
  }

  // The (source, target) pairs joined by a dependency edge.
  struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
      return std::hash<std::string_view>()(p.first) * 31 + std::hash<std::string_view>()(p.second);
    }
  };
  std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> backed;
  backed.reserve(plan.edges.size());
  for (const PlanEdge& e : plan.edges)
    if (is_dependency(e)) backed.emplace(e.from, e.to);
  for (const auto& [id, node] : plan.nodes) {
    for (const auto& [key, output] : node.input_mapping) {
      if (!find(output.source_node)) {
        add("INV-PLAN-02", fmt::format("node {} input_mapping '{}' references non-existent source node: {}", id, key,
                                       output.source_node));
      } else if (!backed.contains({output.source_node, id})) {
        add("INV-PLAN-02", fmt::format("node {} input_mapping '{}' from '{}' has no Data/CompletionDependency edge",
                                       id, key, output.source_node));
      }
    }
  }

  std::vector<std::vector<std::size_t>> predecessors(plan.nodes.size());
  for (const PlanEdge& e : plan.edges) {
    const std::size_t* from = find(e.from);
    const std::size_t* to = find(e.to);
    if (from && to) predecessors[*to].push_back(*from);
  }
  if (!internal::level_sort(predecessors)) add("INV-PLAN-01", "cycle detected in plan DAG");

  // Dangling ends count: only whether every node is covered matters.
  std::unordered_set<std::string_view> targets, sources;
  for (const PlanEdge& e : plan.edges) {
    if (!is_dependency(e)) continue;
    targets.insert(e.to);
    sources.insert(e.from);
  }
  auto covers_all = [&](const std::unordered_set<std::string_view>& ends) {
    for (const auto& [id, node] : plan.nodes)
      if (!ends.contains(id)) return false;
    return true;
  };
  if (covers_all(targets)) add("INV-PLAN-03", "no root node found: every node has incoming Data/Completion edges");
  if (covers_all(sources)) add("INV-PLAN-04", "no leaf node found: every node has outgoing Data/Completion edges");
  return errors;
}

}  // namespace rudivir::morvel
