/*
 * Resolves a node id to its graph index through a hash map.
 */
#include "core/workflow.h"

namespace rudivir::core {

std::optional<NodeIndex> Workflow::find_node(std::string_view node_id) const noexcept {
  const auto found = node_index_.find(node_id);
  if (found == node_index_.end()) return std::nullopt;
  return found->second;
}

}  // namespace rudivir::core
