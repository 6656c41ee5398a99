/*
 * Records governance events in an append-only log and converts event types to and from their text.
 * AuditTrail::record mints an id, stamps the time, appends the entry and hands a copy back to the
 * caller. The text conversions share one table, indexed by the enum's value.
 */
#include "morvel_agents/governance/audit_trail.h"

#include <fmt/format.h>

namespace rudivir::morvel_agents {

namespace {

// The order must match AuditEventType, because the position is the enum value in both directions:
// "plan_created" at index 2 is PlanCreated. A new event type needs its text at the same position
// and a larger array size.
constexpr std::array<std::string_view, 12> kAuditEventTexts{
    "agent_spawned",     "agent_terminated",    "plan_created",        "plan_modified",
    "cascade_triggered", "bypass_approved",     "bypass_rejected",     "escalation_raised",
    "clearance_violation", "dereliction_detected", "budget_warning", "governance_decision",
};

}  // namespace

std::string_view audit_event_type_text(AuditEventType type) noexcept {
  return kAuditEventTexts[static_cast<std::size_t>(type)];
}

std::expected<AuditEventType, std::string> parse_audit_event_type(std::string_view text) {
  for (std::size_t i = 0; i < kAuditEventTexts.size(); ++i)
    if (kAuditEventTexts[i] == text) return static_cast<AuditEventType>(i);
  return std::unexpected(fmt::format("unknown audit event type: '{}'", text));
}

std::expected<AuditRecord, ExecutorError> AuditTrail::record(AuditEventType event_type, std::string action,
                                                             std::optional<core::Uuid> agent_id,
                                                             std::optional<core::Uuid> reasoning_trace_id,
                                                             core::Value context) {
  auto id = mint_governance_id();
  // Without an id nothing is appended, and the caller gets the error.
  if (!id) return std::unexpected(std::move(id.error()));
  AuditRecord record{*id, clock_(), event_type, std::move(action), std::move(context), agent_id, reasoning_trace_id};
  log_.append(record);
  return record;
}

std::vector<AuditRecord> AuditTrail::records_for_agent(const core::Uuid& agent_id) const {
  // A record with no agent has an empty optional, which equals no id, so it is never returned
  // here.
  return log_.copy_if([&](const AuditRecord& r) { return r.agent_id == agent_id; });
}

}  // namespace rudivir::morvel_agents
