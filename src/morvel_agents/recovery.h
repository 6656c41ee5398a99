// Classifying a failed plan node against the plan gradient, and deciding which
// proposed repair actions a monitor may apply. Both are pure; the monitor's failure
// handling drives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "morvel_agents/monitor_events.h"
#include "morvel_agents/plan_records.h"
#include "zelk/plan_gradient.h"

namespace rudivir::morvel_agents {

struct FailureContext {
  std::optional<double> budget_usage;  // fraction of the budget used
  std::string error;
  std::optional<std::string> dimension;
  std::uint32_t attempt = 0;
  bool retryable = false;
  bool optional = false;
  bool envelope_violation = false;
  bool plan_cancelled = false;
  bool parent_agent_terminated = false;
  bool resolution_timeout_expired = false;
};

namespace classification {
struct Retry { std::uint32_t attempt = 0; std::uint64_t retry_budget = 0; };
struct Flag { std::string reason; };
struct Hold { std::optional<std::string> dimension; std::string reason; };
struct Block { std::optional<std::string> dimension; std::string reason; };
struct Skip { std::string reason; };
}  // namespace classification

using FailureClassification = std::variant<classification::Retry, classification::Flag, classification::Hold,
                                           classification::Block, classification::Skip>;

// Retry: AutoApproved; Flag and Skip: Flagged; Hold: Held; Block: Blocked.
zelk::GradientZone classification_zone(const FailureClassification& c) noexcept;
// The classification's reason text (empty for Retry).
std::string classification_reason(const FailureClassification& c);

// The first rule that applies wins: envelope violation, parent terminated, plan
// cancelled, resolution timeout, budget thresholds, retries, required, optional.
FailureClassification classify_node_failure(const FailureContext& context, const zelk::PlanGradient& gradient);

// Whether a typed execution's external effect happened.
enum class TypedEffect : std::uint8_t { NoEffect, Applied, Unreconciled };

namespace recovery {
struct Applied {
  std::optional<std::string> abort_reason;  // set for an abort of the plan
};
}  // namespace recovery

// A refused or unsupported decision is the hold reason the plan stops with.
using RecoveryDecision = std::variant<recovery::Applied, hold::RecoveryRefusedByEffect, hold::RecoveryUnsupported>;

// "retry_node", "replace_node", ...
std::string_view recomposition_action_kind(const RecompositionAction& action) noexcept;

RecoveryDecision decide_recovery_action(const std::string& failed_node_id, const RecompositionAction& action,
                                        TypedEffect status);

}  // namespace rudivir::morvel_agents
