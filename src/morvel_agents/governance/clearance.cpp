#include "morvel_agents/governance/clearance.h"

#include <algorithm>

namespace rudivir::morvel_agents {

void ClearanceEnforcer::set_clearance(const core::Uuid& agent_id, ClearanceLevel level) {
  levels_.with_shard_exclusive(agent_id, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(agent_id, level);
    if (!inserted) it->second = std::max(it->second, level);
  });
}

std::optional<ClearanceLevel> ClearanceEnforcer::get_clearance(const core::Uuid& agent_id) const {
  std::optional<ClearanceLevel> out;
  levels_.find_shared(agent_id, [&](const auto&, ClearanceLevel level) { out = level; });
  return out;
}

std::expected<void, ExecutorError> ClearanceEnforcer::check_access(const core::Uuid& agent_id,
                                                                   ClearanceLevel required) const {
  const auto held = get_clearance(agent_id);
  const auto need = static_cast<std::uint8_t>(required);
  if (!held) return std::unexpected(ExecutorError::clearance_not_established(agent_id, need));
  if (*held < required)
    return std::unexpected(ExecutorError::clearance_violation(static_cast<std::uint8_t>(*held), need));
  return {};
}

}  // namespace rudivir::morvel_agents
