/*
 * Checks how an action, given as JSON text, is judged against the operational and financial limits
 * of an envelope, and how a sliding-window limiter adds a temporal verdict. The envelope check is
 * exercised by a table of actions and expected answers. The limiter keeps state: an admitted call
 * takes room from later ones, so the order of the check calls matters within a test. Most limiter
 * tests read a clock they set themselves, which lets them land exactly on a window edge. The last
 * test joins both judgements and shows which one is reported.
 */
#include "qorv/envelope_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::qorv {
namespace {

using K = EnvelopeDecision::Kind;

// Dereferences the parse result without looking at it, so the text passed in must be well-formed
// JSON.
core::JsonText json(std::string_view text) { return *core::JsonText::parse(text); }

// A dimension passed as nullopt puts no limit on the action; the remaining dimensions keep their
// defaults.
ConstraintEnvelope envelope_with(std::optional<OperationalConstraints> ops, std::optional<FinancialConstraints> fin) {
  ConstraintEnvelope e;
  e.dimensions.operational = std::move(ops);
  e.dimensions.financial = std::move(fin);
  return e;
}

TEST(EnvelopeCheckTest, OperationsAndSpending) {
  OperationalConstraints ops;
  ops.allowed_operations = {"file_read", "deploy", "pay"};
  // "deploy" stands in all three lists and "pay" in two, so the rows below show the precedence: a
  // denial beats both the allow-list and the approval list, and an allowed operation can still be
  // held.
  ops.denied_operations = {"rm", "deploy"};
  ops.require_approval_for = {"deploy", "pay"};
  FinancialConstraints fin;
  fin.spending_allowed = true;
  // With these two numbers, amounts up to 4999 pass, 5000 to 10000 are held and 10001 upward are
  // denied. The approval threshold is inclusive, while the maximum itself is not yet a denial.
  fin.max_transaction_cents = 10000;
  fin.approval_threshold_cents = 5000;
  const auto both = envelope_with(ops, fin);
  struct Case {
    std::string action;
    K kind;
    std::string dimension, reason;
  };
  // An operation counts when it is a string under a top-level key: the array, the number 7 and the
  // nested "rm" raise no objection. The same goes for amounts that are negative, fractional or
  // quoted. The largest unsigned 64-bit amount must appear in the reason digit for digit.
  const Case cases[] = {
      {R"({"x":1})", K::NoObjection, "", ""},
      {R"(["operation","rm"])", K::NoObjection, "", ""},
      {R"({"operation":"deploy"})", K::Deny, "operational", "operation 'deploy' is explicitly denied"},
      {R"({"operation":"pay"})", K::Hold, "operational", "operation 'pay' requires human approval"},
      {R"({"operation":"file_write"})", K::Deny, "operational", "operation 'file_write' not in allowed_operations"},
      {R"({"operation":7})", K::NoObjection, "", ""},
      {R"({"amount_cents":4999})", K::NoObjection, "", ""},
      {R"({"amount_cents":5000})", K::Hold, "financial", "amount 5000 cents meets or exceeds approval_threshold_cents 5000"},
      {R"({"amount_cents":10000})", K::Hold, "financial", "amount 10000 cents meets or exceeds approval_threshold_cents 5000"},
      {R"({"amount_cents":10001})", K::Deny, "financial", "amount 10001 cents exceeds max_transaction_cents 10000"},
      {R"({"amount_cents":18446744073709551615})", K::Deny, "financial",
       "amount 18446744073709551615 cents exceeds max_transaction_cents 10000"},
      {R"({"amount_cents":-5})", K::NoObjection, "", ""},
      {R"({"amount_cents":12.5})", K::NoObjection, "", ""},
      {R"({"amount_cents":"900000"})", K::NoObjection, "", ""},
      // The stronger answer wins; on equal rank the operational one stays.
      {R"({"operation":"pay","amount_cents":20000})", K::Deny, "financial",
       "amount 20000 cents exceeds max_transaction_cents 10000"},
      {R"({"operation":"rm","amount_cents":6000})", K::Deny, "operational", "operation 'rm' is explicitly denied"},
      {R"({"operation":"rm","amount_cents":60000})", K::Deny, "operational", "operation 'rm' is explicitly denied"},
      {R"({"amount_cents":1,"nested":{"operation":"rm"},"operation":"file_read"})", K::NoObjection, "", ""},
  };
  for (const auto& c : cases) {
    auto d = evaluate_action(both, json(c.action));
    EXPECT_EQ(d.kind, c.kind) << c.action;
    EXPECT_EQ(d.dimension, c.dimension) << c.action;
    EXPECT_EQ(d.reason, c.reason) << c.action;
  }

  // A default FinancialConstraints does not allow spending, so even an amount of 0 is denied.
  FinancialConstraints closed;
  EXPECT_EQ(evaluate_action(envelope_with(std::nullopt, closed), json(R"({"amount_cents":0})")),
            EnvelopeDecision::deny("financial", "spending is not allowed"));
  // Empty operation lists restrict nothing, and without a financial dimension the amount is not
  // judged.
  OperationalConstraints open;
  EXPECT_EQ(evaluate_action(envelope_with(open, std::nullopt), json(R"({"operation":"any","amount_cents":9})")).kind,
            K::NoObjection);
}

// The time lives behind a shared pointer, so a limiter that was given clock() earlier sees each
// later set().
struct FakeClock {
  std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>();
  Clock clock() const {
    // Captures the pointer by value; the callable stays valid on its own and reads the time at the
    // moment of the call.
    return [n = now] { return *n; };
  }
  void set(std::int64_t secs, std::uint32_t nanos = 0) { *now = core::Timestamp{1'700'000'000 + secs, nanos}; }
};

TEST(RateLimiterTest, SlidingWindowAtItsEdges) {
  FakeClock clock;
  // A limit is the operation, its maximum count and the window in seconds. The flag picks the
  // answer on excess: false denies, true holds.
  auto limiter = RateLimiter::create({{"op", 3, 60}}, false, clock.clock());
  ASSERT_TRUE(limiter);
  for (int s : {0, 10, 20}) {
    clock.set(s);
    EXPECT_EQ(limiter->check("op").kind, K::NoObjection);
  }
  const auto denied = EnvelopeDecision::deny(
      "temporal", "rate limit exceeded for operation 'op': 3 invocations in the last 60 seconds meets or exceeds max_count 3");
  // The window now reaches back to -30 s, so the calls at 0, 10 and 20 s all count and 3 meets the
  // maximum of 3.
  clock.set(30);
  EXPECT_EQ(limiter->check("op"), denied);
  clock.set(60);  // the call at 0 s sits on the cutoff and still counts
  EXPECT_EQ(limiter->check("op"), denied);
  // The cutoff moves to 0.5 s and the call at 0 s drops out, leaving those at 10 and 20 s. Had the
  // refused calls at 30 and 60 s been recorded, four would remain and this one would be refused
  // too.
  clock.set(60, 500'000'000);
  EXPECT_EQ(limiter->check("op").kind, K::NoObjection);
  EXPECT_EQ(limiter->check("other").kind, K::NoObjection);

  // A maximum of 0 refuses the very first call.
  auto holding = RateLimiter::create({{"op", 0, 60}}, true, clock.clock());
  EXPECT_EQ(holding->check("op").kind, K::Hold);
  auto empty = RateLimiter::create({}, false, clock.clock());
  EXPECT_EQ(empty->check("op").kind, K::NoObjection);
}

TEST(RateLimiterTest, RefusedCallsAreNotCountedAnywhere) {
  FakeClock clock;
  // Two limits on one operation are both enforced, each with its own queue of call times.
  auto limiter = RateLimiter::create({{"op", 2, 60}, {"op", 3, 3600}}, false, clock.clock());
  ASSERT_TRUE(limiter);
  clock.set(0);
  EXPECT_EQ(limiter->check("op").kind, K::NoObjection);
  EXPECT_EQ(limiter->check("op").kind, K::NoObjection);
  // The hour would still admit this third call (2 of 3), but the minute refuses it, and then
  // neither queue may record it.
  EXPECT_EQ(limiter->check("op").reason.find("in the last 60 seconds") != std::string::npos, true);
  // Both calls at 0 s have left the minute's window, whose cutoff is now 1 s.
  clock.set(61);
  // Only two calls reached the hour's queue, so one more fits; then the hour refuses.
  EXPECT_EQ(limiter->check("op").kind, K::NoObjection);
  // The minute's window is empty again, so the refusal must come from the hour, which holds the
  // calls at 0, 0 and 61 s.
  clock.set(200);
  EXPECT_EQ(limiter->check("op").reason,
            "rate limit exceeded for operation 'op': 3 invocations in the last 3600 seconds meets or exceeds max_count 3");
}

TEST(RateLimiterTest, PoisonedTallyFailsClosedAndHugeWindowsAreRefused) {
  FakeClock clock;
  // Created with the hold flag set, yet the poisoned tally below must give a denial: the flag does
  // not soften that case.
  auto limiter = RateLimiter::create({{"op", 5, 60}}, true, clock.clock());
  limiter->poison();
  EXPECT_EQ(limiter->check("op"),
            EnvelopeDecision::deny(
                "temporal", "rate-limit tally for operation 'op' is unavailable (poisoned lock); failing closed"));
  // An operation without a limit needs no tally and is not affected by the poisoning.
  EXPECT_EQ(limiter->check("free").kind, K::NoObjection);
  // The two windows differ by one second and pin the exact bound: the last length accepted and the
  // first one refused.
  EXPECT_TRUE(RateLimiter::create({{"op", 1, 9'223'372'036'854'775}}, false));
  EXPECT_EQ(RateLimiter::create({{"op", 1, 9'223'372'036'854'776}}, false).error().kind,
            QorvError::Kind::InvalidConfiguration);

  // for_envelope takes its limits from the temporal dimension; an envelope without one gives a
  // limiter that objects to nothing.
  ConstraintEnvelope e;
  e.dimensions.temporal = TemporalConstraints{};
  e.dimensions.temporal->rate_limits = {{"x", 0, 1}};
  EXPECT_EQ(RateLimiter::for_envelope(e, false)->check("x").kind, K::Deny);
  EXPECT_EQ(RateLimiter::for_envelope(ConstraintEnvelope{}, false)->check("x").kind, K::NoObjection);
}

}  // namespace
}  // namespace rudivir::qorv

namespace rudivir::qorv {
namespace {

// The limiter here runs on its default clock, so the calls must follow each other within 60
// seconds for the used-up limits to hold.
TEST(RateLimitedEvaluationTest, StricterAnswerWinsAndOnlyNamedOperationsCount) {
  OperationalConstraints ops;
  ops.require_approval_for = {"pay"};
  ops.denied_operations = {"rm"};
  ConstraintEnvelope e;
  e.dimensions.operational = ops;
  // "rm" gets a maximum of 0 so that the limiter refuses it at once, which the tie at the end
  // needs.
  auto limiter = RateLimiter::create({{"pay", 1, 60}, {"rm", 0, 60}, {"read", 1, 60}}, false);
  ASSERT_TRUE(limiter);
  auto json = [](std::string_view t) { return *core::JsonText::parse(t); };

  // No string operation: the envelope alone, nothing counted.
  EXPECT_EQ(evaluate_with_rate_limit(e, *limiter, json(R"({"operation":5})")).kind, EnvelopeDecision::Kind::NoObjection);
  EXPECT_EQ(evaluate_with_rate_limit(e, *limiter, json(R"({"operation":"read"})")).kind,
            EnvelopeDecision::Kind::NoObjection);
  // The limit of "read" is now used up.
  EXPECT_EQ(evaluate_with_rate_limit(e, *limiter, json(R"({"operation":"read"})")).dimension, "temporal");
  // Held by the envelope, then denied by the limit: the denial wins.
  EXPECT_EQ(evaluate_with_rate_limit(e, *limiter, json(R"({"operation":"pay"})")).kind, EnvelopeDecision::Kind::Hold);
  // The held "pay" above was counted all the same, so it used up the limit of 1 and this second
  // call is over it.
  auto both = evaluate_with_rate_limit(e, *limiter, json(R"({"operation":"pay"})"));
  EXPECT_EQ(both.kind, EnvelopeDecision::Kind::Deny);
  EXPECT_EQ(both.dimension, "temporal");
  // Denied by both: the envelope's reason stays.
  auto tie = evaluate_with_rate_limit(e, *limiter, json(R"({"operation":"rm"})"));
  EXPECT_EQ(tie, EnvelopeDecision::deny("operational", "operation 'rm' is explicitly denied"));
}

}  // namespace
}  // namespace rudivir::qorv
