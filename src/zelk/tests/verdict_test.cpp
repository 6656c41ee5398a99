/*
 * Exercises evaluate_action_verdict, mostly through two helpers: spending builds an envelope with
 * financial limits and judge fills in a fixed role and common defaults. An action, an envelope and
 * a map of named numbers go in; a zone, a reason and notes per check come out. The tests first
 * cover the separate limits and then how they combine, with risk and low confidence raising the
 * zone. Envelope limits are in cents while context amounts are in whole units, so 10000 in an
 * envelope meets 100 in a context.
 */
#include "zelk/verdict.h"
#include "zelk/posture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace rudivir::zelk {
namespace {

using Context = std::map<std::string, double, std::less<>>;

// Both limits are in cents. Zero means different things for the two: a daily limit of 0 lets a
// daily total of 1e9 through, while a transaction limit of 0 blocks a cost of 1.
qorv::ConstraintEnvelope spending(std::uint64_t max_cents, std::uint64_t daily_cents = 0) {
  qorv::ConstraintEnvelope e;
  // The optional has to hold a value before its members can be set through the arrow.
  e.dimensions.financial = qorv::FinancialConstraints{};
  e.dimensions.financial->spending_allowed = true;
  e.dimensions.financial->max_transaction_cents = max_cents;
  e.dimensions.financial->max_cumulative_cents = daily_cents;
  return e;
}

// The source comes before the risk profile here, but after it in evaluate_action_verdict. Taking
// the context by value lets callers pass a braced list.
ZelkGovernanceVerdict judge(const qorv::ConstraintEnvelope& e, Context ctx, std::string_view action = "pay",
                            std::optional<std::string_view> source = std::nullopt,
                            const IntrinsicRiskProfile* risk = nullptr) {
  return evaluate_action_verdict(action, "D1-R1", e, ctx, risk, source);
}

// With a limit of 100, a cost of 79 passes, 85 is flagged, and exactly 100 is still only flagged;
// blocking starts above the limit. When transaction_amount and cost are both present, the former
// is judged: 100 gives the verdict, not 1.
TEST(Verdict, FinancialLimitsFlagHoldAndBlock) {
  auto no_spend = spending(10000);
  no_spend.dimensions.financial->spending_allowed = false;
  auto doa = spending(100000);
  // In whole units the ceiling is 500 and the approval threshold 200, so 250 is held and 600 is
  // blocked.
  doa.dimensions.financial->transaction_value = qorv::TransactionValueConstraint{50000, 20000};
  // NaN is not greater than a limit in a plain comparison, so it needs its own refusal to end up
  // blocked.
  const double nan = std::nan("");
  // `key` picks the entry in details and `note` is its full text. An empty note also matches a
  // missing entry, which the row without a daily limit relies on.
  struct Case {
    qorv::ConstraintEnvelope env;
    Context ctx;
    GradientZone zone;
    std::string key, note;
  } cases[] = {
      {spending(10000), {{"cost", 85}}, GradientZone::Flagged, "financial", "flagged (transaction 85 is 85% of limit 100)"},
      {spending(10000), {{"cost", 79}}, GradientZone::AutoApproved, "financial", "within_limits"},
      {spending(10000), {{"transaction_amount", 100}, {"cost", 1}}, GradientZone::Flagged, "financial",
       "flagged (transaction 100 is 100% of limit 100)"},
      {spending(10000), {{"cost", 100.5}}, GradientZone::Blocked, "financial",
       "blocked (transaction 100.5 exceeds limit 100)"},
      {spending(10000), {{"cost", nan}}, GradientZone::Blocked, "financial", "blocked (non-finite amount)"},
      {spending(10000), {{"cost", -1}}, GradientZone::Blocked, "financial", "blocked (negative cost)"},
      {spending(0), {{"cost", 1}}, GradientZone::Blocked, "financial", "blocked (zero limit)"},
      {no_spend, {{"cost", 0}}, GradientZone::Blocked, "financial", "blocked (spending not allowed)"},
      {spending(10000, 0), {{"daily_total", 1e9}}, GradientZone::AutoApproved, "financial_daily", ""},
      {spending(10000, 0), {{"daily_total", -1}}, GradientZone::Blocked, "financial_daily",
       "blocked (negative daily total)"},
      {spending(10000, 100000), {{"daily_total", 900}}, GradientZone::Flagged, "financial_daily",
       "flagged (daily 900 is 90% of limit 1000)"},
      {doa, {{"transaction_value", 250}}, GradientZone::Held, "financial_transaction_value",
       "held (transaction value 250 meets/exceeds DoA approval threshold 200)"},
      {doa, {{"transaction_value", 600}}, GradientZone::Blocked, "financial_transaction_value",
       "blocked (transaction value 600 exceeds DoA ceiling 500)"},
  };
  for (const auto& c : cases) {
    auto v = judge(c.env, c.ctx);
    EXPECT_EQ(v.zone, c.zone) << c.note << " / " << v.reason;
    auto it = v.details.find(c.key);
    EXPECT_EQ(it == v.details.end() ? std::string() : it->second, c.note);
  }
  EXPECT_EQ(judge(no_spend, {{"cost", 0}}).reason, "action 'pay' blocked: financial: blocked (spending not allowed)");
  // The engine's gate reads its own key for the same facet.
  auto engine_key = evaluate_action_verdict("pay", "D1-R1", doa, {{"financial_transaction_value", 250}}, nullptr,
                                            std::nullopt, kEngineTransactionValueKey);
  EXPECT_EQ(engine_key.zone, GradientZone::Held);
  // The held reason names just the facet, whereas the blocked reason above also carries the note
  // with the cause.
  EXPECT_EQ(engine_key.reason, "action 'pay' requires human review: financial");
}

TEST(Verdict, ActionTextNeverDelegatedPostureAndThresholds) {
  qorv::ConstraintEnvelope blocked_everywhere;
  blocked_everywhere.dimensions.operational = qorv::OperationalConstraints{};
  // Both spellings are denied, so the different outcomes come from the never-delegated rule. It
  // matches "bridge_create" exactly and wins over the denial, giving Held; "Bridge_create" falls
  // through to the denial and is blocked.
  blocked_everywhere.dimensions.operational->denied_operations = {"bridge_create", "Bridge_create"};
  EXPECT_EQ(judge(blocked_everywhere, {}, "bridge_create").zone, GradientZone::Held);
  EXPECT_EQ(judge(blocked_everywhere, {}, "bridge_create").reason,
            "action 'bridge_create' requires human review (never-delegated)");
  EXPECT_EQ(judge(blocked_everywhere, {}, "Bridge_create").zone, GradientZone::Blocked);

  // 640 characters is the longest accepted action. One more and the verdict carries a fixed
  // placeholder instead of the text it was given.
  EXPECT_EQ(judge({}, {}, std::string(640, 'a')).zone, GradientZone::AutoApproved);
  auto long_action = judge({}, {}, std::string(641, 'a'));
  EXPECT_EQ(long_action.action, "//rejected-action");
  EXPECT_EQ(long_action.reason, "action refused before evaluation: exceeds maximum length");
  // U+0085 and U+2028 break lines in Unicode but lie outside ASCII, so looking for ASCII control
  // bytes alone would miss them.
  for (std::string_view bad : {"a\tb", "a\x7f", "a\u0085", "a\u2028"})
    EXPECT_EQ(check_action_text(bad), "contains a line-breaking or control character") << bad;
  // An accented letter must pass, so refusing everything outside ASCII is no substitute for the
  // check.
  EXPECT_EQ(check_action_text("caf\u00e9"), std::nullopt);

  qorv::ConstraintEnvelope ceiling;
  ceiling.posture_ceiling = PostureLevel::Supervised;
  // The fraction is dropped, so 3.9 counts as level 3, which is above the ceiling; level 2 below
  // is still within it.
  auto over = judge(ceiling, {{"caller_posture", 3.9}});
  EXPECT_EQ(over.zone, GradientZone::Blocked);
  EXPECT_EQ(over.reason, "caller posture level 3 exceeds envelope posture_ceiling 'supervised'");
  EXPECT_EQ(judge(ceiling, {{"caller_posture", 2}}).zone, GradientZone::AutoApproved);
  // When the context names no caller posture, the ceiling has nothing to compare and the action
  // passes.
  EXPECT_EQ(judge(ceiling, {}).zone, GradientZone::AutoApproved);

  qorv::ConstraintEnvelope bad_thresholds;
  // The first value, 0.9, is above the second, 0.5, so the thresholds do not rise. Unusable
  // thresholds must lead to human review and not to approval, and details names the check that
  // failed.
  bad_thresholds.gradient_thresholds = qorv::GradientThresholds{0.9, 0.5, 0.95, std::nullopt};
  auto held = judge(bad_thresholds, {});
  EXPECT_EQ(held.zone, GradientZone::Held);
  EXPECT_EQ(held.details.at("check"), "gradient_thresholds");
}

TEST(Verdict, OperationalAndDataAccessMatchingRules) {
  qorv::ConstraintEnvelope ops;
  ops.dimensions.operational = qorv::OperationalConstraints{};
  // Denials ignore case, so "Deploy" also stops "deploy". Permissions are exact, so "read" is not
  // covered by "Read" and is held as unknown. Both rules settle a doubtful spelling on the
  // stricter side.
  ops.dimensions.operational->denied_operations = {"Deploy"};
  ops.dimensions.operational->allowed_operations = {"Read"};
  EXPECT_EQ(judge(ops, {}, "deploy").details.at("operational"), "blocked (action 'deploy' in denied_operations)");
  EXPECT_EQ(judge(ops, {}, "read").details.at("operational"),
            "held (action 'read' not in allowed_operations — unknown action)");
  EXPECT_EQ(judge(ops, {}, "Read").zone, GradientZone::AutoApproved);

  qorv::ConstraintEnvelope data;
  data.dimensions.data_access = qorv::DataAccessConstraints{};
  // A non-empty allow list makes a declared source mandatory. Entries are compared exactly, so a
  // trailing slash already makes another source, and a percent-escape is refused outright even
  // though %61 stands for the letter a.
  data.dimensions.data_access->allowed_data_sources = {"/data/a"};
  struct Case {
    std::optional<std::string_view> source;
    GradientZone zone;
    std::string note;
  } cases[] = {
      {std::nullopt, GradientZone::Blocked,
       "blocked (no data source declared; allowed_data_sources restricts to 1 source(s) — fail-closed)"},
      {"/data/a", GradientZone::AutoApproved, "within_limits (data source '/data/a')"},
      {"/data/a/", GradientZone::Blocked, "blocked (data source '/data/a/' not in allowed_data_sources)"},
      {"/data/%61", GradientZone::Blocked, "blocked (declared data source rejected: contains a percent-escape — fail-closed)"},
  };
  for (const auto& c : cases) {
    auto v = judge(data, {}, "read", c.source);
    EXPECT_EQ(v.zone, c.zone) << c.note;
    EXPECT_EQ(v.details.at("data_access"), c.note);
  }
  qorv::ConstraintEnvelope deny_only;
  deny_only.dimensions.data_access = qorv::DataAccessConstraints{};
  // Denied sources are matched loosely: the leading "./", the trailing slash and the capital do
  // not keep this entry from matching "secret". With only a deny list, an undeclared source
  // passes.
  deny_only.dimensions.data_access->denied_data_sources = {"./Secret/"};
  EXPECT_EQ(judge(deny_only, {}, "read").zone, GradientZone::AutoApproved);
  auto denied = judge(deny_only, {}, "read", "secret");
  EXPECT_EQ(denied.zone, GradientZone::Blocked);
  EXPECT_EQ(denied.reason, "action 'read' blocked: data_access: blocked (data source 'secret' in denied_data_sources)");
}

TEST(Verdict, RiskAndConfidenceRaiseTheZone) {
  // Severe alone accounts for Held here: the detail names blast_radius and leaves out the Elevated
  // factor.
  IntrinsicRiskProfile risk{{RiskFactor::BlastRadius, RiskLevel::Severe}, {RiskFactor::Novelty, RiskLevel::Elevated}};
  auto v = judge({}, {}, "act", std::nullopt, &risk);
  EXPECT_EQ(v.zone, GradientZone::Held);
  EXPECT_EQ(v.details.at("risk_factors"), "escalated to held by intrinsic risk: blast_radius=severe");
  EXPECT_EQ(v.reason, "action 'act' requires human review: risk_factors: escalated to held by intrinsic risk: "
                      "blast_radius=severe");

  auto env = spending(10000);
  // The fourth value, 0.7, is the confidence threshold. A confidence of 0.5 lies below it and
  // lifts the zone to at least Held, while 0.9 leaves the zone alone.
  env.gradient_thresholds = qorv::GradientThresholds{0.5, 0.8, 0.9, 0.7};
  auto low = judge(env, {{"confidence", 0.5}}, "act");
  EXPECT_EQ(low.zone, GradientZone::Held);
  EXPECT_EQ(low.reason, "action 'act' requires human review: confidence: confidence 0.5 below threshold 0.7 — floored "
                        "to held");
  EXPECT_EQ(judge(env, {{"confidence", 0.5}, {"cost", 85}}).zone, GradientZone::Held);   // flagged -> held
  EXPECT_EQ(judge(env, {{"confidence", 0.5}, {"cost", 101}}).zone, GradientZone::Blocked);  // stays blocked
  EXPECT_EQ(judge(env, {{"confidence", 0.9}}).zone, GradientZone::AutoApproved);
}

}  // namespace
}  // namespace rudivir::zelk
