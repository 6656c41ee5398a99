/*
 * Sorts named tasks into levels by Kahn's algorithm. topo_sort numbers the names in the graph's
 * key order, hands index lists to level_sort and maps the resulting levels back to names;
 * execution_levels first builds a graph of the selected agents and then takes the same path. A
 * cycle is noticed by counting: tasks on it, or waiting behind it, never reach in-degree zero.
 */
#include "morvel/topo_sort.h"

#include <string_view>
#include <unordered_map>

namespace rudivir::morvel {

std::string CycleError::to_string() const { return "circular dependency detected in dependency graph"; }

namespace internal {

std::optional<std::vector<std::vector<std::size_t>>> level_sort(
    const std::vector<std::vector<std::size_t>>& predecessors) {
  const std::size_t n = predecessors.size();
  std::vector<std::size_t> in_degree(n, 0);
  // Dependents in compressed form: offsets into one flat list.
  std::vector<std::size_t> offsets(n + 1, 0);
  // Counts p's dependents one slot to the right, so the prefix sum leaves them in [offsets[p],
  // offsets[p + 1]). Predecessors {{}, {0}, {0, 1}} give counts 0,2,1,0 and sums 0,2,3,3.
  for (std::size_t node = 0; node < n; ++node) {
    in_degree[node] = predecessors[node].size();
    for (std::size_t p : predecessors[node]) ++offsets[p + 1];
  }
  for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<std::size_t> dependents(offsets[n]);
  {
    // Separate write positions, because offsets must stay intact for the walk below.
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::size_t node = 0; node < n; ++node)
      for (std::size_t p : predecessors[node]) dependents[fill[p]++] = node;
  }
  std::vector<std::size_t> frontier;
  for (std::size_t node = 0; node < n; ++node)
    if (in_degree[node] == 0) frontier.push_back(node);
  std::vector<std::vector<std::size_t>> levels;
  std::size_t processed = 0;
  std::vector<std::size_t> next;
  while (!frontier.empty()) {
    next.clear();
    for (std::size_t node : frontier) {
      ++processed;
      // A repeated predecessor is listed here as often as in_degree counted it, so the count still
      // reaches zero exactly once.
      for (std::size_t i = offsets[node]; i < offsets[node + 1]; ++i)
        if (--in_degree[dependents[i]] == 0) next.push_back(dependents[i]);
    }
    levels.push_back(std::move(frontier));
    frontier.swap(next);
  }
  if (processed != n) return std::nullopt;
  return levels;
}

}  // namespace internal

std::expected<Levels, CycleError> topo_sort(const DependencyGraph& graph) {
  // Both tables point into the graph's own keys, which outlive them.
  std::vector<const std::string*> names;
  names.reserve(graph.size());
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(graph.size());
  for (const auto& [name, deps] : graph) {
    index.emplace(name, names.size());
    names.push_back(&name);
  }
  std::vector<std::vector<std::size_t>> predecessors(graph.size());
  std::size_t node = 0;
  for (const auto& [name, deps] : graph) {
    // A name missing from the graph is dropped, while a task naming itself is kept and ends as a
    // cycle.
    for (const std::string& dep : deps)
      if (auto it = index.find(dep); it != index.end()) predecessors[node].push_back(it->second);
    ++node;
  }
  auto sorted = internal::level_sort(predecessors);
  if (!sorted) return std::unexpected(CycleError{});
  Levels levels;
  levels.reserve(sorted->size());
  for (const auto& level : *sorted) {
    auto& out = levels.emplace_back();
    out.reserve(level.size());
    for (std::size_t i : level) out.push_back(*names[i]);
  }
  return levels;
}

void AgentDependencies::add_dependency(const std::string& dependent, const std::string& dependency) {
  declared[dependent].push_back(dependency);
}

std::expected<Levels, CycleError> AgentDependencies::execution_levels(std::span<const std::string> selected) const {
  DependencyGraph graph;
  // Every selected name must be present before the filter below asks for it; duplicates fold into
  // one entry.
  for (const std::string& name : selected) graph.try_emplace(name);
  for (auto& [name, deps] : graph) {
    auto it = declared.find(name);
    if (it == declared.end()) continue;
    for (const std::string& dep : it->second)
      if (graph.contains(dep)) deps.push_back(dep);
  }
  return topo_sort(graph);
}

}  // namespace rudivir::morvel
