// Level-wise topological ordering of named tasks: level 0 holds the tasks with no
// known predecessor, every task sits in a level after all its predecessors. Names a
// task depends on that are not tasks of the graph are ignored. Within a level the
// order is unspecified (callers treat a level as a set); here it follows the graph's
// key order and the order in which predecessors were processed.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rudivir::morvel {

// Task name -> the names it depends on (repeats count once each time; harmless).
using DependencyGraph = std::map<std::string, std::vector<std::string>, std::less<>>;
using Levels = std::vector<std::vector<std::string>>;

// "circular dependency detected in dependency graph".
struct CycleError {
  std::string to_string() const;
};

// The levels, or the cycle error when some task never becomes free (no partial
// levels). An empty graph gives no levels.
std::expected<Levels, CycleError> topo_sort(const DependencyGraph& graph);

// The orchestrator's dependency declarations: agent name -> the agent names it
// depends on, in declaration order. Nothing is validated.
struct AgentDependencies {
  std::map<std::string, std::vector<std::string>, std::less<>> declared;

  // Appends `dependency` to the list of `dependent` (a repeat adds a second entry).
  void add_dependency(const std::string& dependent, const std::string& dependency);
  // The levels of the selected agents, their declarations restricted to the
  // selection (a declared dependency that is not selected neither blocks nor delays).
  std::expected<Levels, CycleError> execution_levels(std::span<const std::string> selected) const;
};

namespace internal {
// The level sort over tasks 0..n-1, `predecessors[i]` the tasks i waits for; nullopt
// on a cycle.
std::optional<std::vector<std::vector<std::size_t>>> level_sort(
    const std::vector<std::vector<std::size_t>>& predecessors);
}  // namespace internal

}  // namespace rudivir::morvel
