// Tools by name: the registry an agent draws its tools from.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/tool_def.h"

namespace rudivir::morvel {

// Tools by name (exact, case-sensitive); registering a name again replaces the earlier
// tool. Tools are immutable and shared between registries.
class ToolRegistry {
 public:
  void insert(std::shared_ptr<const ToolDef> tool);
  std::shared_ptr<const ToolDef> find(std::string_view name) const;
  std::size_t size() const noexcept { return tools_.size(); }
  bool empty() const noexcept { return tools_.empty(); }
  std::vector<ToolDefinition> definitions() const;
  // The registered names, in ascending order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, std::shared_ptr<const ToolDef>, std::less<>> tools_;
};

}  // namespace rudivir::morvel
