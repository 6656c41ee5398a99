// Progressive tool disclosure: of all registered tools only the always-active ones and
// those hydrated after a keyword search are offered to the model. Search ranks tools by
// the TF-IDF weight of the query's words in their names and descriptions; hydrated tools
// beyond the configured maximum are evicted oldest first.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/tool_registry.h"
#include "morvel_executor_core/taod.h"

namespace rudivir::morvel_executor_core {

inline constexpr std::string_view kSearchToolName = "search_tools";

struct ToolHydratorSettings {
  std::set<std::string> always_active;
  std::uint64_t max_hydrated = 50;
  bool auto_include_search_tool = true;  // offers the "search_tools" meta-tool as always active
};

struct ToolSearchHit {
  std::string name;
  std::string description;
  double relevance = 0.0;
};

// Lower-case runs of letters and digits (ASCII); underscores and everything else separate.
std::vector<std::string> search_terms(std::string_view text);

class TfIdfToolHydrator final : public ToolHydrator {
 public:
  // Indexes the registry's tools as they are now.
  TfIdfToolHydrator(const morvel::ToolRegistry& registry, ToolHydratorSettings settings);

  // Up to `limit` tools with a positive relevance, best first (ties by name).
  std::vector<ToolSearchHit> search(std::string_view query, std::size_t limit) const;
  // Unknown names are ignored; a name hydrated again becomes the newest.
  void hydrate(const std::vector<std::string>& names);
  // Back to the always-active tools.
  void dehydrate();
  // Registered tools, the meta-tool included when it is offered.
  std::size_t total_tool_count() const;
  // Always-active (known ones and the meta-tool) plus hydrated tools.
  std::size_t active_tool_count() const;

  std::vector<std::string> search_and_activate(std::string_view query, std::size_t top_k) override;
  std::vector<morvel::ToolDefinition> active_tool_definitions() const override;

 private:
  struct Entry {
    std::shared_ptr<const morvel::ToolDef> tool;
    std::map<std::string, double> term_frequency;
  };
  bool is_always_active(const std::string& name) const;
  void hydrate_locked(const std::vector<std::string>& names);

  ToolHydratorSettings settings_;
  std::map<std::string, Entry, std::less<>> tools_;
  std::map<std::string, std::size_t, std::less<>> document_frequency_;
  mutable std::mutex mutex_;
  std::deque<std::string> hydrated_;  // oldest first
};

}  // namespace rudivir::morvel_executor_core
