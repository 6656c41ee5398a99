/*
 * Checks how two sets of constraint dimensions are merged into one, field by field, and how
 * circuit breakers, time windows and gradient thresholds are compared or validated. The merge
 * takes the stricter value where both sides set one, and returns an error when two allow-lists
 * have nothing in common. Since an empty allow-list means no restriction, such a merge cannot
 * simply yield an empty list. The tests build small inputs with helpers and compare either the
 * merged fields or the full error text.
 */
#include "qorv/envelope_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::qorv {
namespace {

using Strings = std::vector<std::string>;

// Fills the operational dimension alone. An empty allowed list means that every operation is
// allowed, not that none is.
Dimensions operational(Strings allowed, Strings denied = {}) {
  Dimensions d;
  d.operational = OperationalConstraints{};
  d.operational->allowed_operations = std::move(allowed);
  d.operational->denied_operations = std::move(denied);
  return d;
}

// Turns success into "ok", so that a test can compare one string whatever the outcome.
std::string error_of(const std::expected<Dimensions, QorvError>& r) { return r ? "ok" : r.error().to_string(); }

TEST(IntersectDimensionsTest, ListsAndLimits) {
  EXPECT_EQ(*intersect_dimensions({}, {}), Dimensions{});

  Dimensions fin, tmp;
  fin.financial = FinancialConstraints{100, 200, "daily", 0, {}, true, std::nullopt};
  tmp.temporal = TemporalConstraints{};
  tmp.temporal->max_duration_seconds = 5;
  // A dimension set on one side only is carried over unchanged.
  auto both = *intersect_dimensions(fin, tmp);
  EXPECT_EQ(both.financial, fin.financial);
  EXPECT_EQ(both.temporal, tmp.temporal);

  // The empty list does not limit the other side, so the result is the full list of the first.
  EXPECT_EQ(intersect_dimensions(operational({"read", "write"}), operational({}))->operational->allowed_operations,
            (Strings{"read", "write"}));
  // When both lists are filled, the entries they share remain.
  EXPECT_EQ(intersect_dimensions(operational({"read", "write"}), operational({"write", "delete"}))
                ->operational->allowed_operations,
            Strings{"write"});
  // Denials are joined instead: what either parent denies stays denied, and the doubled "z"
  // appears once.
  EXPECT_EQ(intersect_dimensions(operational({}, {"x", "y"}), operational({}, {"y", "z", "z"}))
                ->operational->denied_operations,
            (Strings{"x", "y", "z"}));
  EXPECT_EQ(error_of(intersect_dimensions(operational({"read"}), operational({"delete"}))),
            "operational allow-lists are disjoint: [\"read\"] vs [\"delete\"]. Their intersection is empty, which is "
            "read as 'no restriction' and would widen both parents; refusing rather than emitting an unrestricted "
            "envelope");

  // Disjoint currencies, channels and recipients are refused the same way.
  Dimensions eur, usd;
  eur.financial = FinancialConstraints{};
  eur.financial->allowed_currencies = {"EUR"};
  usd.financial = FinancialConstraints{};
  usd.financial->allowed_currencies = {"USD"};
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means the
  // message begins with this text.
  EXPECT_EQ(error_of(intersect_dimensions(eur, usd)).rfind("financial allow-lists are disjoint: [\"EUR\"] vs [\"USD\"]", 0),
            0u);
  Dimensions email, sms;
  email.communication = CommunicationConstraints{};
  email.communication->allowed_channels = {"email"};
  sms.communication = CommunicationConstraints{};
  sms.communication->allowed_channels = {"sms"};
  EXPECT_EQ(error_of(intersect_dimensions(email, sms)).rfind("communication allow-lists are disjoint: [\"email\"] vs [\"sms\"]", 0),
            0u);
  // Operational is reported before data access.
  Dimensions a = operational({"read"}), b = operational({"write"});
  // Both dimensions are now disjoint, but a single error comes back, so the order of the checks
  // decides which one is seen.
  a.data_access = DataAccessConstraints{};
  a.data_access->allowed_data_sources = {"crm"};
  b.data_access = DataAccessConstraints{};
  b.data_access->allowed_data_sources = {"erp"};
  EXPECT_EQ(error_of(intersect_dimensions(a, b)).rfind("operational", 0), 0u);
  // With the operational dimension gone from one side there is nothing to compare there, and the
  // data access conflict comes to light.
  a.operational.reset();
  EXPECT_EQ(error_of(intersect_dimensions(a, b)).rfind("data_access allow-lists are disjoint", 0), 0u);

  Dimensions x, y;
  // The stricter value sits now in x, now in y, so a merge that copied one parent whole would
  // fail.
  x.financial = FinancialConstraints{100, 900, std::nullopt, 0, {}, true, TransactionValueConstraint{50, 0}};
  y.financial = FinancialConstraints{300, 500, "monthly", 500, {}, false, TransactionValueConstraint{80, 20}};
  x.operational = OperationalConstraints{{}, {}, {{"cpu", 4}, {"gpu", 1}}, std::nullopt, {}};
  y.operational = OperationalConstraints{{}, {}, {{"cpu", 2}, {"mem", 8}}, 4, {}};
  x.data_access = DataAccessConstraints{{DataClassification::Public, DataClassification::Restricted},
                                        PiiHandling::Encrypted, {}, {}, std::nullopt};
  y.data_access = DataAccessConstraints{{}, PiiHandling::Anonymized, {}, {}, 30};
  x.communication = CommunicationConstraints{};
  x.communication->require_approval_for_external = true;
  y.communication = CommunicationConstraints{};
  auto m = *intersect_dimensions(x, y);
  EXPECT_EQ(m.financial->max_transaction_cents, 100u);
  EXPECT_EQ(m.financial->max_cumulative_cents, 500u);
  // A threshold of 0 is not taken as the smaller value: 0 and 500 give 500.
  EXPECT_EQ(m.financial->approval_threshold_cents, 500u);
  EXPECT_EQ(m.financial->cumulative_period, "monthly");
  // Spending has to be allowed by both parents.
  EXPECT_FALSE(m.financial->spending_allowed);
  // The first value is the smaller of 50 and 80; in the second, 0 gives way to 20.
  EXPECT_EQ(m.financial->transaction_value, (TransactionValueConstraint{50, 20}));
  // "cpu" takes the smaller of 4 and 2, while "gpu" and "mem", each named by one parent, are both
  // kept.
  EXPECT_EQ(m.operational->resource_limits, (std::map<std::string, std::uint64_t>{{"cpu", 2}, {"gpu", 1}, {"mem", 8}}));
  EXPECT_EQ(m.operational->max_concurrent_operations, 4u);
  // Unlike the allow-lists above, one empty side gives an empty result here, without an error.
  EXPECT_TRUE(m.data_access->data_classifications.empty());
  EXPECT_EQ(m.data_access->pii_handling, PiiHandling::Anonymized);
  EXPECT_EQ(m.data_access->max_data_retention_days, 30u);
  // It is enough that one parent asks for approval.
  EXPECT_TRUE(m.communication->require_approval_for_external);
}

// Takes threshold, window and cooldown in this order; nullopt leaves a field unset.
TemporalConstraints breaker(std::optional<std::uint32_t> t, std::optional<double> w, std::optional<double> c) {
  TemporalConstraints out;
  out.circuit_failure_threshold = t;
  out.circuit_window_seconds = w;
  out.circuit_cooldown_seconds = c;
  return out;
}

TEST(CircuitBreakerTest, MergeAndTightening) {
  Dimensions a, b;
  a.temporal = breaker(5, 60.0, 30.0);
  a.temporal->rate_limits = {{"send", 1, 60}};
  b.temporal = breaker(3, 120.0, 10.0);
  b.temporal->rate_limits = {{"send", 2, 60}};
  // The stricter breaker trips after fewer failures, looks at a longer window and cools down
  // longer. So 5/60/30 and 3/120/10 give 3/120/30, a mix that neither parent had.
  auto m = *intersect_dimensions(a, b);
  EXPECT_EQ(m.temporal->circuit_failure_threshold, 3u);
  EXPECT_EQ(m.temporal->circuit_window_seconds, 120.0);
  EXPECT_EQ(m.temporal->circuit_cooldown_seconds, 30.0);
  // Rate limits are collected, not merged: both entries for "send" stay in force side by side.
  EXPECT_EQ(m.temporal->rate_limits.size(), 2u);

  TemporalConstraints out;
  // Here a threshold of 0 does count as the smaller value, unlike the financial approval
  // threshold.
  merge_circuit_breaker(breaker(5, 60.0, 30.0), breaker(0, 60.0, 30.0), out);
  EXPECT_EQ(out.circuit_failure_threshold, 0u);
  // The merge writes into the caller's struct, so it is cleared to keep the values of the previous
  // call out of the next checks.
  out = {};
  merge_circuit_breaker(breaker(std::nullopt, 60.0, std::nullopt), breaker(5, 60.0, 30.0), out);
  // What the incomplete first breaker leaves unset stays unset; it is not filled in from the
  // complete second one.
  EXPECT_FALSE(out.circuit_failure_threshold);
  EXPECT_EQ(out.circuit_window_seconds, 60.0);
  EXPECT_FALSE(out.circuit_cooldown_seconds);

  using R = std::variant<bool, int>;
  // A bool answer says whether the second breaker is at least as strict as the first; an int is
  // the code of a reason for which no comparison was made. R(0) and R(false) hold different
  // alternatives and are not equal.
  const auto parent = breaker(5, 60.0, 30.0);
  // Equal values pass: the cooldown of 30 matches the parent's, the threshold is lower and the
  // window longer.
  EXPECT_EQ(circuit_breaker_tightens(parent, breaker(3, 120.0, 30.0)), R(true));
  EXPECT_EQ(circuit_breaker_tightens(parent, breaker(6, 120.0, 30.0)), R(false));
  // Dropping the parent's breaker altogether counts as loosening.
  EXPECT_EQ(circuit_breaker_tightens(parent, {}), R(false));
  // A parent without a breaker accepts a complete and valid one.
  EXPECT_EQ(circuit_breaker_tightens({}, breaker(1, 1.0, 1.0)), R(true));
  EXPECT_EQ(circuit_breaker_tightens({}, breaker(3, 60.0, std::nullopt)), R(0));
  EXPECT_EQ(circuit_breaker_tightens({}, breaker(3, 60.0, std::nan(""))), R(1));
  EXPECT_EQ(circuit_breaker_tightens({}, breaker(3, -1.0, 1.0)), R(2));
  // A positive but tiny window has a code of its own; the edge lies between 0.0004 and 0.0005
  // seconds.
  EXPECT_EQ(circuit_breaker_tightens({}, breaker(3, 0.0004, 1.0)), R(3));
  EXPECT_EQ(circuit_breaker_tightens({}, breaker(3, 0.0005, 1.0)), R(true));
  // Both sides are unusable, the parent for its threshold of 0 (code 2) and the child for its
  // missing cooldown (code 0). The parent's code is returned.
  EXPECT_EQ(circuit_breaker_tightens(breaker(0, 1.0, 1.0), breaker(3, 60.0, std::nullopt)), R(2));
  EXPECT_EQ(circuit_breaker_reason_text(2),
            "circuit breaker values out of range: threshold must be \u2265 1, window/cooldown > 0");
}

TEST(TimeWindowTest, SameWindow) {
  // No day list means every day, so it must equal a list that names all seven.
  const TimeWindow every{std::nullopt, "09:00", "17:00"};
  // Day names are compared without surrounding spaces and without regard to case.
  const TimeWindow listed{Strings{" Monday", "TUESDAY ", "wednesday", "Thursday", "friday", "Saturday", "sunday"},
                          "09:00", "17:00"};
  const TimeWindow weekdays{Strings{"monday", "tuesday", "wednesday", "thursday", "friday"}, "09:00", "17:00"};
  const TimeWindow weekdays_cased{Strings{" Monday ", "TUESDAY", "wednesday", "thursday", "Friday"}, "09:00", "17:00"};
  // A short form such as "mon" is not matched with "monday".
  const TimeWindow abbreviated{Strings{"mon", "tuesday", "wednesday", "thursday", "friday"}, "09:00", "17:00"};
  EXPECT_TRUE(same_time_window(every, listed));
  EXPECT_FALSE(same_time_window(every, weekdays));
  EXPECT_TRUE(same_time_window(weekdays, weekdays_cased));
  EXPECT_FALSE(same_time_window(weekdays, abbreviated));
  // "9:00" and "09:00" count as different, so times must be written in the same form to match.
  EXPECT_FALSE(same_time_window(every, TimeWindow{std::nullopt, "9:00", "17:00"}));
}

TEST(GradientThresholdsTest, Validation) {
  struct Case {
    // The values are auto_approve, flag, hold and the optional confidence_threshold, in this
    // order.
    GradientThresholds t;
    std::string error;
  };
  const std::string p = "delegation constraint violation: ";
  // Neighbouring thresholds may be equal, and -0.0 passes as zero. Where a row has two faults, the
  // expected text fixes which is reported: a flag of 2.0 is out of range before it is compared
  // with hold, and a bad hold comes before a bad confidence. Numbers appear in short form, 2.0 as
  // "2".
  const std::vector<Case> cases{
      {{0, 0, 0, std::nullopt}, "ok"},
      {{1, 1, 1, std::nullopt}, "ok"},
      {{-0.0, 0.5, 1, std::nullopt}, "ok"},
      {{0.2, 0.1, 0.9, std::nullopt}, p + "auto_approve (0.2) must be <= flag (0.1)"},
      {{0.1, 0.2, 2.0, std::nullopt}, p + "gradient threshold 'hold' exceeds 1.0: 2"},
      {{0.1, std::nan(""), 0.9, std::nullopt}, p + "gradient threshold 'flag' is not finite: NaN"},
      {{-INFINITY, 0.1, 0.9, std::nullopt}, p + "gradient threshold 'auto_approve' is not finite: -inf"},
      {{0.9, 2.0, 0.95, std::nullopt}, p + "gradient threshold 'flag' exceeds 1.0: 2"},
      {{0.1, 0.2, 0.9, 1.0000001}, p + "confidence_threshold (1.0000001) must be in [0.0, 1.0]"},
      {{0.1, 0.2, 0.9, std::nan("")}, p + "confidence_threshold is not finite: NaN"},
      {{0.1, 0.2, 3.0, 3.0}, p + "gradient threshold 'hold' exceeds 1.0: 3"},
  };
  for (const auto& c : cases) {
    auto r = validate_gradient_thresholds(c.t);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace rudivir::qorv
