#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents {

GovernanceClock system_governance_clock() {
  return [] { return core::Timestamp::now(); };
}

std::expected<core::Uuid, ExecutorError> mint_governance_id() {
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(ExecutorError::make(ExecutorError::Kind::Internal, "cannot draw a random id: " + id.error()));
  return *id;
}

ExecutorError governance_violation(std::string message) {
  return ExecutorError::make(ExecutorError::Kind::GovernanceViolation, std::move(message));
}

}  // namespace rudivir::morvel_agents
