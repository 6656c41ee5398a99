/*
 * Checks how envelopes are combined and compared. compose_dimensions merges two sets of limits
 * into the tighter one, compute_effective_envelope folds a chain of role envelopes and an optional
 * task envelope into a snapshot, and check_monotonic_tightening reports where a child is looser
 * than its parent. In several fields an empty list or a zero means no limit, so the cases
 * concentrate on where a plain intersection or minimum would widen access. Errors are compared as
 * full text, which makes the wording part of what is tested.
 */
#include "zelk/effective_envelope.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "crypto/hex.h"
#include "zelk/posture.h"

namespace rudivir::zelk {
namespace {

using qorv::Dimensions;

RoleEnvelope role_env(std::string_view address, std::uint64_t version, Dimensions dims) {
  RoleEnvelope r;
  // The parse result is dereferenced unchecked, so callers must pass a well-formed address.
  r.role_address = *governance::Address::parse(address);
  r.version = version;
  r.envelope.dimensions = std::move(dims);
  r.envelope.subject.id = std::string(address);
  return r;
}

// An empty allow-list means that everything is allowed, so ops({}) places no limit by itself, and
// ops({}, {"deploy"}) allows all but deploy.
Dimensions ops(std::vector<std::string> allowed, std::vector<std::string> denied = {}) {
  Dimensions d;
  d.operational = qorv::OperationalConstraints{};
  d.operational->allowed_operations = std::move(allowed);
  d.operational->denied_operations = std::move(denied);
  return d;
}

TEST(ComposeDimensions, AllowListsMeetAndRefuseToBecomeUnrestricted) {
  Dimensions email, slack;
  email.communication = qorv::CommunicationConstraints{};
  email.communication->allowed_channels = {"email"};
  slack.communication = qorv::CommunicationConstraints{};
  slack.communication->allowed_channels = {"slack"};
  // An empty list on one side yields the other side's list. Denials of either side are removed
  // after the intersection: {deploy, read} with a denial of deploy leaves {read}. If nothing
  // remains, composing fails, because an empty result would read as unrestricted.
  struct Case {
    Dimensions a, b;
    std::vector<std::string> allowed;  // when it composes
    std::string error;                 // otherwise
  } cases[] = {
      {ops({"read", "write"}), ops({"write", "delete"}), {"write"}, {}},
      {ops({"read"}), ops({}), {"read"}, {}},
      {ops({"deploy", "read"}), ops({}, {"deploy"}), {"read"}, {}},
      {ops({"read"}), ops({"write"}), {},
       "monotonic tightening violation: operational allow-lists are disjoint: [\"read\"] vs [\"write\"]. Their "
       "intersection is empty, which `evaluate_operational` reads as 'all allowed' and would widen both parents; "
       "refusing rather than emitting an unrestricted envelope"},
      {ops({"deploy", "read"}), ops({}, {"deploy", "read"}), {},
       "monotonic tightening violation: the operational deny-override filter emptied the composed allow-list: "
       "[\"deploy\", \"read\"] composed with [] leaves nothing once the denied union [\"deploy\", \"read\"] is "
       "removed. An empty `allowed_operations` is read as 'all allowed' by `evaluate_operational` and would widen "
       "both parents; refusing rather than emitting an unrestricted envelope"},
      {email, slack, {},
       "monotonic tightening violation: communication allow-lists are disjoint: [\"email\"] vs [\"slack\"]. Their "
       "intersection is empty, which would be read as 'no restriction' and widen both parents; refusing rather than "
       "emitting an unrestricted envelope"},
  };
  for (const auto& c : cases) {
    auto r = compose_dimensions(c.a, c.b);
    // An empty error string marks a case that must compose.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->operational->allowed_operations, c.allowed);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ComposeDimensions, LimitsTakeTheTighterValue) {
  Dimensions a, b;
  a.financial = qorv::FinancialConstraints{1000, 5000, "weekly", 0, {}, true, std::nullopt};
  // Differs from a in both directions, so neither input is the answer as a whole: a has the lower
  // transaction limit, b the lower cumulative one.
  b.financial = qorv::FinancialConstraints{2000, 4000, "Daily", 500, {}, false,
                                           qorv::TransactionValueConstraint{100, 0}};
  a.temporal = qorv::TemporalConstraints{};
  a.temporal->rate_limits = {{"send", 10, 60}, {"read", 5, 60}};
  b.temporal = qorv::TemporalConstraints{};
  b.temporal->rate_limits = {{"send", 20, 60}, {"read", 3, 10}, {"api", 1, 1}};
  auto r = compose_dimensions(a, b);
  ASSERT_TRUE(r);
  const auto& f = *r->financial;
  EXPECT_EQ(f.max_transaction_cents, 1000u);
  EXPECT_EQ(f.max_cumulative_cents, 4000u);
  EXPECT_EQ(f.approval_threshold_cents, 500u);  // 0 means no threshold
  // Spending needs the consent of both sides; one false is enough to forbid it.
  EXPECT_FALSE(f.spending_allowed);
  // The shorter period wins over "weekly" and keeps the capital letter it was given.
  EXPECT_EQ(f.cumulative_period, "Daily");
  // Set on one side only, so it is carried over unchanged.
  EXPECT_EQ(f.transaction_value, (qorv::TransactionValueConstraint{100, 0}));
  // An operation limited on one side only, such as api, keeps its limit. The output is sorted by
  // operation name, whatever the input order.
  EXPECT_EQ(r->temporal->rate_limits,
            (std::vector<qorv::RateLimit>{{"api", 1, 1}, {"read", 3, 10}, {"send", 10, 60}}));
  // An unknown period gets rank 4, after monthly at 3, and letter case is ignored.
  EXPECT_EQ(period_rank("fortnightly"), 4);
  EXPECT_EQ(period_rank("MONTHLY"), 3);

  // A missing ceiling leaves the other one in force; with two, the more restrictive is taken.
  EXPECT_EQ(merge_posture_ceiling(PostureLevel::Supervised, std::nullopt), PostureLevel::Supervised);
  EXPECT_EQ(merge_posture_ceiling(PostureLevel::Delegated, PostureLevel::Supervised), PostureLevel::Supervised);
  // The smaller value wins in the first three fields and the larger in the fourth, so 0.6 and 0.7
  // give 0.7. A NaN loses to the number on the other side: 0.9 survives.
  auto t = merge_gradient_thresholds(qorv::GradientThresholds{0.2, 0.5, 0.9, 0.6},
                                     qorv::GradientThresholds{0.3, 0.4, std::nan(""), 0.7});
  EXPECT_EQ(t, (qorv::GradientThresholds{0.2, 0.4, 0.9, 0.7}));
}

TEST(EffectiveEnvelope, FoldsTheChainAndHashesItsVersions) {
  // The chain runs from the ancestor down to the role itself. The snapshot takes its subject from
  // the last entry, and the two allow-lists meet in write.
  std::vector<RoleEnvelope> chain{role_env("D1-R1", 1, ops({"read", "write"})),
                                  role_env("D1-R1-R2", 2, ops({"write", "send"}))};
  chain[1].envelope.posture_ceiling = PostureLevel::Supervised;
  core::Timestamp now{1700000000, 0};
  auto snap = compute_effective_envelope(chain, nullptr, now);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->envelope.dimensions.operational->allowed_operations, std::vector<std::string>{"write"});
  EXPECT_EQ(snap->envelope.version, "effective-2");
  EXPECT_EQ(snap->envelope.issuer, "zelk-governance");
  EXPECT_EQ(snap->envelope.subject.id, "D1-R1-R2");
  EXPECT_EQ(snap->envelope.context, "computed effective envelope");
  EXPECT_EQ(snap->envelope.posture_ceiling, PostureLevel::Supervised);
  // No task was passed, so nothing sets an expiry.
  EXPECT_FALSE(snap->envelope.expires_at);
  EXPECT_EQ(snap->chain.size(), 2u);
  EXPECT_EQ(snap->computed_at, now);
  // Pins the exact digest, so a change to the bytes being hashed shows up here even if everything
  // else stays equal.
  EXPECT_EQ(crypto::hex_encode(crypto::ByteView(snap->version_hash)), "0c730b69905c5ef7a4ca5269f72365400bde2dd2c04eaf9bbb3d1c4a265a0131");
  auto again = compute_effective_envelope(chain, nullptr, now);
  // Equal inputs still produce a fresh envelope id, so snapshots cannot be compared by it.
  EXPECT_NE(again->envelope.envelope_id, snap->envelope.envelope_id);

  // With no ancestors the result is an error, not an envelope without limits.
  auto empty = compute_effective_envelope({}, nullptr, now);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "missing ancestor envelope: empty envelope chain — cannot compute effective envelope");
}

TEST(EffectiveEnvelope, ATaskMayOnlyNarrow) {
  Dimensions no_spend;
  no_spend.financial = qorv::FinancialConstraints{};
  std::vector<RoleEnvelope> chain{role_env("D1-R1", 1, no_spend)};
  TaskEnvelope task;
  task.task_id = "t1";
  task.expires_at = core::Timestamp{99, 0};
  task.envelope.dimensions.financial = qorv::FinancialConstraints{};
  // The role envelope constrains finances without allowing spending, so this one flag is enough to
  // refuse the task.
  task.envelope.dimensions.financial->spending_allowed = true;
  auto r = compute_effective_envelope(chain, &task, core::Timestamp{1, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "monotonic tightening violation: task envelope widens role envelope: financial widening: child allows "
            "spending where parent does not");

  // Replaces all dimensions, which also drops the financial part that was refused. The role chain
  // leaves operations open, so limiting them to read is a narrowing.
  task.envelope.dimensions = ops({"read"});
  auto ok = compute_effective_envelope(chain, &task, core::Timestamp{1, 0});
  ASSERT_TRUE(ok);
  // The expiry comes from the task envelope, not from a role.
  EXPECT_EQ(ok->envelope.expires_at, (core::Timestamp{99, 0}));
  EXPECT_EQ(ok->envelope.dimensions.operational->allowed_operations, std::vector<std::string>{"read"});
  // The task is not entered in the chain, which lists role envelopes.
  EXPECT_EQ(ok->chain.size(), 1u);
}

TEST(MonotonicTightening, ReportsTheFirstWideningInOrder) {
  // Spending stays forbidden and the cumulative limit stays zero on both sides, so the cases
  // differ only in the three arguments.
  auto fin = [](std::uint64_t max, std::uint64_t approval, std::vector<std::string> currencies) {
    Dimensions d;
    d.financial = qorv::FinancialConstraints{max, 0, std::nullopt, approval, std::move(currencies), false, {}};
    return d;
  };
  auto rate = [](std::vector<qorv::RateLimit> limits) {
    Dimensions d;
    d.temporal = qorv::TemporalConstraints{};
    d.temporal->rate_limits = std::move(limits);
    return d;
  };
  // The three settings are separate optionals so that a case can build an incomplete breaker.
  auto breaker = [](std::optional<std::uint32_t> n, std::optional<double> w, std::optional<double> c) {
    Dimensions d;
    d.temporal = qorv::TemporalConstraints{};
    d.temporal->circuit_failure_threshold = n;
    d.temporal->circuit_window_seconds = w;
    d.temporal->circuit_cooldown_seconds = c;
    return d;
  };
  auto pii = [](qorv::PiiHandling p) {
    Dimensions d;
    d.data_access = qorv::DataAccessConstraints{};
    d.data_access->pii_handling = p;
    return d;
  };
  // Widens finances and also swaps the allowed operation. The financial message is expected, which
  // fixes the order of the checks.
  Dimensions both_widen = fin(2000, 0, {});
  both_widen.operational = ops({"x"}).operational;
  Dimensions parent_both = fin(1000, 0, {});
  parent_both.operational = ops({"y"}).operational;
  // A threshold of 0 means no approval, so going from 5000 to 0 loosens and from 0 to 5000
  // tightens. Empty currencies likewise mean all. For rates the window counts too: 10 per 30s
  // permits 20 in a minute where the parent permits 10. A breaker that trips after 5 failures is
  // looser than one that trips after 3.
  struct Case {
    Dimensions parent, child;
    std::string message;  // empty: no violation
  } cases[] = {
      {fin(1000, 0, {}), fin(1000, 0, {}), ""},
      {fin(1000, 0, {}), Dimensions{}, ""},
      {fin(1000, 0, {}), fin(1001, 0, {}), "financial widening: max_transaction_cents: child 1001 > parent 1000"},
      {fin(0, 5000, {}), fin(0, 0, {}),
       "financial widening: approval_threshold_cents: child 0 relaxes parent 5000 (child requires fewer human "
       "approvals)"},
      {fin(0, 0, {}), fin(0, 5000, {}), ""},
      {fin(0, 0, {"USD"}), fin(0, 0, {}),
       "financial widening: child has empty allowed_currencies (all allowed) where parent restricts"},
      {fin(0, 0, {"USD"}), fin(0, 0, {"USD", "EUR"}),
       "financial widening: allowed_currencies: child currency 'EUR' not in parent's allowed set"},
      {fin(0, 0, {}), fin(0, 0, {"EUR"}), ""},
      {parent_both, both_widen, "financial widening: max_transaction_cents: child 2000 > parent 1000"},
      {ops({}, {"delete", "export"}), ops({}, {"export"}),
       "operational widening: denied_operations: child drops parent's denial of 'delete' (re-permitting)"},
      {rate({{"send", 10, 60}}), rate({{"send", 10, 30}}),
       "temporal widening: rate_limits: child limit for operation 'send' relaxes parent (child max_count 10 / "
       "window 30s vs parent max_count 10 / window 60s)"},
      {rate({{"send", 10, 60}}), rate({}), "temporal widening: rate_limits: child strips parent limit for operation 'send'"},
      {breaker(3, 60, 30), breaker(5, 60, 30), "temporal widening: circuit_breaker: child strips or loosens parent breaker"},
      {breaker(3, 60, 30), breaker(3, std::nullopt, std::nullopt),
       "temporal widening: circuit_breaker: malformed config ranks tightest (fail-closed): circuit breaker config "
       "incomplete: all of circuit_failure_threshold, circuit_window_seconds, circuit_cooldown_seconds must be set "
       "together"},
      {pii(qorv::PiiHandling::Anonymized), pii(qorv::PiiHandling::Encrypted),
       "data access widening: pii_handling: child Encrypted is less restrictive than parent Anonymized"},
  };
  for (const auto& c : cases) {
    auto v = check_monotonic_tightening(c.parent, c.child);
    // No violation maps to the empty string, so passing and failing cases share one comparison.
    EXPECT_EQ(v ? v->message() : std::string(), c.message);
  }
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

TEST(MonotonicTightening, StrictModeRefusesADroppedDimension) {
  const Dimensions parent = ops({"read"});
  const Dimensions dropped;  // every dimension unconstrained
  // In the default mode a dimension missing from the child is not reported, so a caller that needs
  // it kept has to ask for Strict.
  EXPECT_FALSE(check_monotonic_tightening(parent, dropped));
  auto v = check_monotonic_tightening(parent, dropped, TighteningMode::Strict);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, TighteningViolation::Kind::DimensionRemoved);
  EXPECT_EQ(v->message(), "dimension removed (widening): operational");
  // A child may still constrain what its parent leaves open, and equal dimensions pass.
  EXPECT_FALSE(check_monotonic_tightening(dropped, parent, TighteningMode::Strict));
  EXPECT_FALSE(check_monotonic_tightening(parent, parent, TighteningMode::Strict));
}

}  // namespace
}  // namespace rudivir::zelk
