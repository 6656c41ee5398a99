/*
 * Sorts a failed plan node into one of five outcomes and decides whether a proposed repair may go
 * ahead. Classification is a chain of early returns, so each later test relies on the earlier ones
 * not having applied. The zone and reason helpers read the resulting variant, and the repair
 * decision looks only at the action, the failed node's id and the state of its external effect.
 * Nothing is kept between calls.
 */
#include "morvel_agents/recovery.h"

#include <fmt/format.h>

#include <cmath>

namespace rudivir::morvel_agents {

namespace rc = morvel_executor_core::recomposition;
using zelk::GradientZone;

zelk::GradientZone classification_zone(const FailureClassification& c) noexcept {
  // The numbers are positions in FailureClassification, so reordering its alternatives changes the
  // zones without a compile error. Flag (1) and Skip (4) share the default.
  switch (c.index()) {
    case 0: return GradientZone::AutoApproved;
    case 2: return GradientZone::Held;
    case 3: return GradientZone::Blocked;
    default: return GradientZone::Flagged;
  }
}

std::string classification_reason(const FailureClassification& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        // Retry has no reason member; testing for the member lets one lambda serve all five
        // alternatives.
        if constexpr (requires { v.reason; }) {
          return v.reason;
        } else {
          return {};
        }
      },
      c);
}

FailureClassification classify_node_failure(const FailureContext& ctx, const zelk::PlanGradient& gradient) {
  using namespace classification;
  if (ctx.envelope_violation) return Block{ctx.dimension, fmt::format("envelope violation: {}", ctx.error)};
  if (ctx.parent_agent_terminated) return Block{std::nullopt, "parent agent terminated"};
  if (ctx.plan_cancelled) return Skip{"plan cancelled"};
  if (ctx.resolution_timeout_expired) return Block{std::nullopt, "resolution timeout expired"};
  if (ctx.budget_usage) {
    const double usage = *ctx.budget_usage;
    // NaN compares false with both thresholds and would otherwise slip through to the retry rules.
    if (!std::isfinite(usage))
      return Block{ctx.dimension, fmt::format("budget usage is not finite ({})", std::isnan(usage) ? "NaN" : "Inf")};
    double flag = gradient.budget_flag_threshold;
    double hold = gradient.budget_hold_threshold;
    // A threshold entry for the dimension replaces both limits; without one the plan-wide pair
    // stays.
    if (ctx.dimension) {
      if (auto it = gradient.dimension_thresholds.find(*ctx.dimension); it != gradient.dimension_thresholds.end()) {
        flag = it->second.flag_threshold;
        hold = it->second.hold_threshold;
      }
    }
    // Hold is tested first because such usage normally passes the flag limit too. With limits 0.8
    // and 0.95, usage 0.96 holds and 0.85 flags. Either result returns before the retry rules,
    // even for a retryable failure.
    if (usage >= hold)
      return Hold{ctx.dimension, fmt::format("budget usage at {:.1f}% (hold threshold: {:.1f}%)", usage * 100, hold * 100)};
    if (usage >= flag)
      return Flag{fmt::format("budget usage at {:.1f}% (flag threshold: {:.1f}%)", usage * 100, flag * 100)};
  }
  if (ctx.retryable) {
    // With a retry budget of 2, attempts 0 and 1 give Retry 1 and 2, and attempt 2 counts as
    // exhausted.
    if (ctx.attempt < gradient.retry_budget) return Retry{ctx.attempt + 1, gradient.retry_budget};
    if (!ctx.optional) {
      switch (gradient.after_retry_exhaustion) {
        case GradientZone::Held:
          return Hold{std::nullopt,
                      fmt::format("retries exhausted ({}/{}): {}", ctx.attempt, gradient.retry_budget, ctx.error)};
        case GradientZone::Blocked:
          return Block{std::nullopt,
                       fmt::format("retries exhausted ({}/{}): {}", ctx.attempt, gradient.retry_budget, ctx.error)};
        // A required node is held even when the gradient names a milder zone.
        default: return Hold{std::nullopt, fmt::format("retries exhausted: {}", ctx.error)};
      }
    }
  } else if (!ctx.optional) {
    return Hold{std::nullopt, fmt::format("non-retryable failure: {}", ctx.error)};
  }
  // Only optional nodes get here, either not retryable or out of retries.
  switch (gradient.optional_node_failure) {
    case GradientZone::Held: return Hold{std::nullopt, fmt::format("optional node failed (held): {}", ctx.error)};
    case GradientZone::Blocked: return Block{std::nullopt, fmt::format("optional node failed (blocked): {}", ctx.error)};
    default:
      return Skip{fmt::format("optional node failed ({}): {}", zelk::zone_text(gradient.optional_node_failure), ctx.error)};
  }
}

std::string_view recomposition_action_kind(const RecompositionAction& action) noexcept {
  return core::TaggedTraits<RecompositionAction>::tags[action.index()];
}

RecoveryDecision decide_recovery_action(const std::string& failed_node_id, const RecompositionAction& action,
                                        TypedEffect status) {
  const std::string kind(recomposition_action_kind(action));
  if (const auto* abort = std::get_if<rc::AbortPlan>(&action)) return recovery::Applied{abort->reason};
  // A retry aimed at another node falls through to RecoveryUnsupported.
  if (const auto* retry = std::get_if<rc::RetryNode>(&action); retry && retry->node_id == failed_node_id) {
    // Repeating the node is allowed only when its effect did not happen; otherwise the effect
    // could occur twice.
    switch (status) {
      case TypedEffect::NoEffect: return recovery::Applied{std::nullopt};
      case TypedEffect::Applied: return hold::RecoveryRefusedByEffect{failed_node_id, kind, EffectState::Applied};
      case TypedEffect::Unreconciled:
        return hold::RecoveryRefusedByEffect{failed_node_id, kind, EffectState::Unreconciled};
    }
  }
  return hold::RecoveryUnsupported{failed_node_id, kind};
}

}  // namespace rudivir::morvel_agents
