/*
 * Checks how a failed node is sorted into a gradient zone with a readable reason, and which
 * recovery actions may then be carried out. Both are decided by plain function calls on values, so
 * the tests need no runtime or model. The classification tests vary the failure context and the
 * gradient to show which rule wins, and the recovery test varies the action and the effect already
 * known for the node.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "morvel_agents/recovery.h"

namespace rudivir::morvel_agents {
namespace {

namespace rc = morvel_executor_core::recomposition;
using zelk::GradientZone;

// Leaves retryable and attempt at their defaults, which is why a plain failure is classified as
// non-retryable.
FailureContext failure(bool optional = false, std::optional<double> usage = std::nullopt) {
  FailureContext c;
  c.error = "boom";
  c.optional = optional;
  c.budget_usage = usage;
  return c;
}

TEST(NodeFailureClassification, TheMonitorsCases) {
  const zelk::PlanGradient gradient;
  struct Case {
    FailureContext context;
    GradientZone zone;
    std::string reason;
  };
  // Budget rules come before the optional-node rule: at 85% the optional failure reports the
  // budget, not its own reason. A usage of 0.5 is below both thresholds and falls through to the
  // retry rules. NaN needs a check of its own, because it compares false with each threshold and
  // would otherwise pass as harmless.
  const Case cases[] = {
      {failure(), GradientZone::Held, "non-retryable failure: boom"},
      {failure(true), GradientZone::Flagged, "optional node failed (flagged): boom"},
      {failure(true, 0.85), GradientZone::Flagged, "budget usage at 85.0% (flag threshold: 80.0%)"},
      {failure(false, 1.0), GradientZone::Held, "budget usage at 100.0% (hold threshold: 95.0%)"},
      {failure(false, 0.5), GradientZone::Held, "non-retryable failure: boom"},
      {failure(false, std::nan("")), GradientZone::Blocked, "budget usage is not finite (NaN)"},
  };
  for (const Case& c : cases) {
    const FailureClassification k = classify_node_failure(c.context, gradient);
    EXPECT_EQ(classification_zone(k), c.zone) << c.reason;
    EXPECT_EQ(classification_reason(k), c.reason);
  }
  // Optional failures that are not retries are skips.
  EXPECT_TRUE(std::holds_alternative<classification::Skip>(classify_node_failure(failure(true), gradient)));
}

TEST(NodeFailureClassification, RuleOrderAndRetries) {
  zelk::PlanGradient gradient;
  FailureContext c = failure();
  // The attempt in the result is the one to make next: a context with no retries behind it gives
  // 1. With two allowed, an attempt of 2 is exhausted.
  c.retryable = true;
  auto retry = classify_node_failure(c, gradient);
  ASSERT_TRUE(std::holds_alternative<classification::Retry>(retry));
  EXPECT_EQ(std::get<classification::Retry>(retry).attempt, 1u);
  c.attempt = 2;
  EXPECT_EQ(classification_reason(classify_node_failure(c, gradient)), "retries exhausted (2/2): boom");
  gradient.after_retry_exhaustion = GradientZone::Blocked;
  EXPECT_EQ(classification_zone(classify_node_failure(c, gradient)), GradientZone::Blocked);
  // The zone after the last retry comes from the gradient, and the wording changes with it: the
  // held form includes the count 2/2, the flagged form does not.
  gradient.after_retry_exhaustion = GradientZone::Flagged;
  EXPECT_EQ(classification_reason(classify_node_failure(c, gradient)), "retries exhausted: boom");

  c.dimension = "tokens";
  // Thresholds for a named dimension replace the general ones. Usage of 0.15 lies between 0.1 and
  // 0.2 and is flagged, though it is far below the general 80%.
  gradient.dimension_thresholds["tokens"] = {0.1, 0.2};
  c.budget_usage = 0.15;
  EXPECT_EQ(classification_reason(classify_node_failure(c, gradient)), "budget usage at 15.0% (flag threshold: 10.0%)");
  // The context keeps its earlier settings from here on, so each new flag must beat the rules
  // before it: cancellation wins over budget, and an envelope violation wins over cancellation.
  c.plan_cancelled = true;
  EXPECT_EQ(classification_reason(classify_node_failure(c, gradient)), "plan cancelled");
  c.envelope_violation = true;
  auto block = classify_node_failure(c, gradient);
  EXPECT_EQ(classification_reason(block), "envelope violation: boom");
  EXPECT_EQ(std::get<classification::Block>(block).dimension, "tokens");

  FailureContext opt = failure(true);
  gradient.optional_node_failure = GradientZone::Held;
  EXPECT_EQ(classification_reason(classify_node_failure(opt, gradient)), "optional node failed (held): boom");
}

TEST(RecoveryDecisions, RetriesOfTheFailedNodeAndAborts) {
  const std::string node = "node-0";
  // Aborting is accepted even when the node's effect was already applied, and its reason is
  // carried along for the caller.
  EXPECT_EQ(std::get<recovery::Applied>(decide_recovery_action(node, rc::AbortPlan{"stop"}, TypedEffect::Applied))
                .abort_reason,
            "stop");
  EXPECT_FALSE(
      std::get<recovery::Applied>(decide_recovery_action(node, rc::RetryNode{node}, TypedEffect::NoEffect)).abort_reason);
  // A retry could repeat an effect whose outcome is unknown, so it is refused, whereas the same
  // retry with no effect is accepted above.
  EXPECT_EQ(std::get<hold::RecoveryRefusedByEffect>(decide_recovery_action(node, rc::RetryNode{node}, TypedEffect::Unreconciled)),
            (hold::RecoveryRefusedByEffect{node, "retry_node", EffectState::Unreconciled}));
  // Only the failed node itself may be retried. The refusal names that node, node-0, and not the
  // node-1 that the action asked for.
  EXPECT_EQ(std::get<hold::RecoveryUnsupported>(decide_recovery_action(node, rc::RetryNode{"node-1"}, TypedEffect::NoEffect)),
            (hold::RecoveryUnsupported{node, "retry_node"}));
  EXPECT_EQ(std::get<hold::RecoveryUnsupported>(
                decide_recovery_action(node, rc::ReplaceNode{node, "d", {}}, TypedEffect::NoEffect)),
            (hold::RecoveryUnsupported{node, "replace_node"}));
}

}  // namespace
}  // namespace rudivir::morvel_agents
