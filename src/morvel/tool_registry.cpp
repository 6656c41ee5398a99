/*
 * Holds shared tools in a name-ordered map, whose transparent comparator lets lookups take a
 * string_view without building a key and makes the listings come out in ascending name order.
 */
#include "morvel/tool_registry.h"

namespace rudivir::morvel {

void ToolRegistry::insert(std::shared_ptr<const ToolDef> tool) {
  // Copied, since the tool is const; `tool` must not be null here.
  std::string name = tool->name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<const ToolDef> ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->definition());
  return out;
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& entry : tools_) out.push_back(entry.first);
  return out;
}

}  // namespace rudivir::morvel
