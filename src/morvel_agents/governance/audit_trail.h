// The orchestration audit trail: governance-relevant events (spawns, cascades, bypass
// decisions, clearance violations, budget warnings, ...) with an action text, a JSON
// context and the agent concerned. Append-only; reads return copies in append order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents {

enum class AuditEventType : std::uint8_t {
  AgentSpawned,
  AgentTerminated,
  PlanCreated,
  PlanModified,
  CascadeTriggered,
  BypassApproved,
  BypassRejected,
  EscalationRaised,
  ClearanceViolation,
  DerelictionDetected,
  BudgetWarning,
  GovernanceDecision,
};

// "agent_spawned" ... "governance_decision".
std::string_view audit_event_type_text(AuditEventType type) noexcept;
// Exactly one of the twelve texts; otherwise "unknown audit event type: '{}'".
std::expected<AuditEventType, std::string> parse_audit_event_type(std::string_view text);

struct AuditRecord {
  core::Uuid id;
  core::Timestamp timestamp;
  AuditEventType event_type = AuditEventType::GovernanceDecision;
  std::string action;
  core::Value context;
  std::optional<core::Uuid> agent_id;
  std::optional<core::Uuid> reasoning_trace_id;
};

class AuditTrail {
 public:
  explicit AuditTrail(GovernanceClock clock = system_governance_clock()) : clock_(std::move(clock)) {}

  // Returns a copy of the appended record.
  std::expected<AuditRecord, ExecutorError> record(AuditEventType event_type, std::string action,
                                                   std::optional<core::Uuid> agent_id,
                                                   std::optional<core::Uuid> reasoning_trace_id,
                                                   core::Value context);
  std::vector<AuditRecord> records() const { return log_.copy(); }
  std::vector<AuditRecord> records_for_agent(const core::Uuid& agent_id) const;
  std::size_t len() const { return log_.size(); }
  bool is_empty() const { return len() == 0; }

 private:
  GovernanceClock clock_;
  AppendLog<AuditRecord> log_;
};

}  // namespace rudivir::morvel_agents
