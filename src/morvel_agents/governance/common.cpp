#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents {

core::Timestamp system_governance_now() { return core::Timestamp::now(); }

GovernanceClock system_governance_clock() { return &system_governance_now; }

bool is_system_governance_clock(const GovernanceClock& clock) noexcept {
  using Fn = core::Timestamp (*)();
  const Fn* fn = clock.target<Fn>();
  return fn != nullptr && *fn == &system_governance_now;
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
