/*
 * Runs outbound effects through the governance interceptor against a real engine loaded from a
 * YAML organisation, and checks whether they are allowed and with which reason. An effect becomes
 * an action text such as "tool_call:rm", which the engine first judges against the role's
 * envelope; the circuit breaker comes next and the rate limiter after it, so an earlier denial
 * leaves the later stages untouched. Errors along the way deny the effect. The engine's time comes
 * from a hand-moved clock, so windows and cooldowns pass only when a test advances it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "morvel_agents/governance/interceptor.h"
#include "test_support/run.h"
#include "zelk/org_document.h"
#include "governance_clock.h"

namespace rudivir::morvel_agents {
namespace {

// D1-R1 lead, D1-R1-R2 worker and D2-R1 ops. The lead's envelope denies tool_call:rm, holds
// tool_call:deploy, flags spending from 80 of 100 dollars, lets llm_call:limited through
// once a minute and opens its breaker after two denials, cooling down for two minutes. The
// ops envelope names a breaker threshold without its window and cooldown, which the engine
// cannot use.
constexpr std::string_view kOrganisation = R"(org:
  org_id: acme
  name: Acme
  departments:
    - id: eng
      name: Engineering
      head_role_id: lead
      roles:
        - {id: lead, name: Lead}
        - {id: worker, name: Worker}
    - id: ops
      name: Operations
      head_role_id: ops
      roles:
        - {id: ops, name: Ops}
envelopes:
  - role_address: D1-R1
    set_by: D1-R1
    envelope:
      envelope_id: 6f9619ff-8b86-4011-b42d-00cf4fc964ff
      version: 1
      issued_at: 2026-01-01T00:00:00Z
      issuer: root
      subject: {subject_type: Agent, id: lead}
      dimensions:
        financial:
          max_transaction_cents: 10000
          max_cumulative_cents: 0
          approval_threshold_cents: 0
          allowed_currencies: []
          spending_allowed: true
        operational:
          allowed_operations: []
          denied_operations: ["tool_call:rm"]
          resource_limits: {}
          require_approval_for: ["tool_call:deploy"]
        temporal:
          rate_limits: [{operation: "llm_call:limited", max_count: 1, window_seconds: 60}]
          blackout_periods: []
          circuit_failure_threshold: 2
          circuit_window_seconds: 60
          circuit_cooldown_seconds: 120
  - role_address: D2-R1
    set_by: D2-R1
    envelope:
      envelope_id: 6f9619ff-8b86-4011-b42d-00cf4fc964fe
      version: 1
      issued_at: 2026-01-01T00:00:00Z
      issuer: root
      subject: {subject_type: Agent, id: ops}
      dimensions:
        temporal:
          rate_limits: []
          blackout_periods: []
          circuit_failure_threshold: 2
)";

// Supplies a fixed cost whatever the effect is, so a test can place a call below, near or beyond
// the financial limit.
struct CostContext final : GovernanceContextProvider {
  double cost;
  explicit CostContext(double c) : cost(c) {}
  GovernanceVerificationContext context_for(const morvel::OutboundEffect&) const override {
    return {{{"cost", cost}}, std::nullopt};
  }
};

// The engine is rebuilt for each test, so breaker states and rate counts do not carry over from
// one test to another.
struct GovernanceInterceptorTest : ::testing::Test {
  governance_testing::ManualClock clock;
  std::shared_ptr<zelk::ZelkGovernanceEngine> engine;

  // A fatal assertion here keeps the test body from running, so the tests can use the engine
  // without a null check.
  void SetUp() override {
    auto config = zelk::load_yaml_org_config(kOrganisation);
    ASSERT_TRUE(config) << config.error().message();
    // The engine gets the fixture's clock at creation, which is what lets advance_secs move its
    // rate windows and breaker cooldowns.
    auto created = zelk::ZelkGovernanceEngine::create(config->org, clock.clock());
    ASSERT_TRUE(created) << created.error().message();
    engine = *created;
    for (const auto& entry : config->envelopes) {
      zelk::RoleEnvelope role;
      role.role_address = *governance::Address::parse(entry.role_address);
      role.set_by = *governance::Address::parse(entry.set_by);
      role.envelope = entry.envelope;
      // Envelopes are not part of the organisation passed to create and are installed one by one.
      // The incomplete breaker settings of D2-R1 are accepted at this point; they show up only
      // when a call is checked.
      auto set = engine->set_role_envelope(role);
      ASSERT_TRUE(set) << set.error().message() << " for " << entry.role_address;
    }
  }

  // The result is dereferenced unchecked, so the role must not be blank; blank roles are tested
  // through create itself. A malformed role such as D1-X1 still builds an interceptor and fails
  // later, in check.
  std::shared_ptr<GovernanceInterceptor> interceptor(std::string_view role = "D1-R1",
                                                     std::shared_ptr<const GovernanceContextProvider> p = nullptr) {
    return *GovernanceInterceptor::create(engine, role, std::move(p));
  }
  static morvel::OutboundEffect llm(std::optional<std::string> model) {
    morvel::OutboundEffect e;
    e.kind = morvel::OutboundEffectKind::LlmCall;
    e.model = std::move(model);
    return e;
  }
  // The effect keeps the pointer and not a copy, so the request must outlive the checks made with
  // it. A null pointer is allowed and gives the fallback name "tool".
  static morvel::OutboundEffect tool(const morvel::ToolCallRequest* call) {
    morvel::OutboundEffect e;
    e.kind = morvel::OutboundEffectKind::ToolCall;
    e.tool_call = call;
    return e;
  }
};

TEST_F(GovernanceInterceptorTest, ActionTextsNameAndActivation) {
  // The text is the effect's kind, a colon and its target, with a fixed word when the target is
  // absent. Envelope lists and rate limits are written in this same form, so changing it would
  // stop them from matching.
  EXPECT_EQ(governance_action_text(llm("gpt-4o")), "llm_call:gpt-4o");
  EXPECT_EQ(governance_action_text(llm(std::nullopt)), "llm_call:llm");
  EXPECT_EQ(governance_action_text(tool(nullptr)), "tool_call:tool");
  morvel::OutboundEffect memory;
  memory.kind = morvel::OutboundEffectKind::MemoryWrite;
  EXPECT_EQ(governance_action_text(memory), "memory_write:memory");

  // Surrounding blanks and newlines are trimmed before the role is stored; a role that is nothing
  // but whitespace is refused as empty.
  auto i = interceptor("  D1-R1 \n");
  EXPECT_EQ(i->role_address(), "D1-R1");
  EXPECT_EQ(i->name(), "governance_interceptor");
  EXPECT_EQ(i->as_interceptor().get(), i.get());
  EXPECT_EQ(GovernanceInterceptor::create(engine, " \t").error(),
            "role_address must be a non-empty D/T/R address when governance is provided");
  // The engine and the role go together. One without the other is an error, so a half-configured
  // caller cannot run ungoverned unnoticed, while leaving out both is valid and yields a null
  // interceptor.
  EXPECT_EQ(outbound_governance(engine, std::nullopt).error(),
            "governance and role_address must be provided together (or both omitted)");
  EXPECT_EQ(outbound_governance(nullptr, "D1-R1").error(),
            "governance and role_address must be provided together (or both omitted)");
  EXPECT_EQ(*outbound_governance(nullptr, std::nullopt), nullptr);
  EXPECT_NE(*outbound_governance(engine, "D1-R1"), nullptr);
}

TEST_F(GovernanceInterceptorTest, VerdictsDecideFirstAndDenialsReachTheLoop) {
  auto i = interceptor();
  EXPECT_TRUE(i->check(llm("gpt-4o"))->allow);

  morvel::ToolCallRequest rm{"c1", "rm", core::Value()};
  // The outer result holds a value even for a denial: being blocked is an ordinary decision, and
  // its reason travels in the value.
  auto blocked = i->check(tool(&rm));
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->allow);
  EXPECT_EQ(blocked->reason,
            "action 'tool_call:rm' blocked: operational: blocked (action 'tool_call:rm' in denied_operations)");
  // A verdict's denial returns before the breaker: nothing was checked or reported.
  EXPECT_EQ(engine->circuit_breaker_state("D1-R1", "tool_call:rm"), std::nullopt);

  morvel::ToolCallRequest deploy{"c2", "deploy", core::Value()};
  // Nothing waits for approval here: a held action is refused like a blocked one, and the wording
  // of the reason is what tells them apart.
  auto held = i->check(tool(&deploy));
  EXPECT_FALSE(held->allow);
  EXPECT_EQ(held->reason,
            "action 'tool_call:deploy' requires human review: operational: held (action 'tool_call:deploy' requires "
            "approval)");

  // The loop's gate, synchronous and awaited, reports the denial with the effect.
  const std::string refusal =
      "hook blocked execution: outbound tool_call to 'rm' blocked by governance: action 'tool_call:rm' blocked: "
      "operational: blocked (action 'tool_call:rm' in denied_operations)";
  std::shared_ptr<const morvel::OutboundEffectInterceptor> handle = i;
  // Both entry points must give the same refusal, so the loop runs the same effect through each.
  // The allowed call at the end shows that a refusal does not stick to the handle.
  for (bool awaited : {false, true}) {
    auto gate = awaited ? test_support::run(morvel::outbound_effect_guard(handle, tool(&rm)))
                        : morvel::check_outbound_effect(handle, tool(&rm));
    EXPECT_EQ(gate.kind, morvel::OutboundGate::Kind::Refused);
    EXPECT_EQ(gate.error->message(), refusal);
    EXPECT_TRUE(test_support::run(morvel::outbound_effect_guard(handle, llm("gpt-4o"))).allowed());
  }

  // Verification failures deny: an action text the engine cannot evaluate, an unparsable role.
  for (auto [role, model] : {std::pair{"D1-R1", "bad\nmodel"}, std::pair{"D1-X1", "gpt-4o"}}) {
    // The newline makes the first action text unusable and "X1" makes the second address
    // unparsable. Both come back as denials inside a valid result, so a caller that looks only at
    // allow still stops.
    auto r = interceptor(role)->check(llm(model));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->allow);
    EXPECT_TRUE(r->reason.starts_with("governance verification failed (fail-closed): ")) << r->reason;
  }
  // A breaker the engine cannot resolve holds every call.
  auto unusable = interceptor("D2-R1")->check(llm("gpt-4o"));
  EXPECT_FALSE(unusable->allow);
  EXPECT_TRUE(unusable->reason.starts_with(
      "circuit breaker holding (fail-closed) — circuit-breaker config/resolution failed (fail-closed) — "))
      << unusable->reason;
  // A role the organisation lacks is a blocked verdict, not an error.
  auto stranger = interceptor("D9-R1")->check(llm("gpt-4o"));
  // D9-R1 is well formed, so it gets past the parsing that stops D1-X1 and fails at the lookup,
  // hence the different reason.
  EXPECT_EQ(stranger->reason, "action 'llm_call:gpt-4o' blocked — no role found at address 'D9-R1'");
}

TEST_F(GovernanceInterceptorTest, FlaggedVerdictsProceedWithOneWarningEach) {
  // The capture has to be in place before the first check, or the warnings would be missed.
  core::ScopedLogCapture capture;
  // The limit is 10000 cents, or 100 dollars, and flagging starts at 80. A cost of 85 is let
  // through with a warning, 10 passes silently and 150 is denied.
  auto near = interceptor("D1-R1", std::make_shared<CostContext>(85.0));
  EXPECT_TRUE(near->check(llm("gpt-4o"))->allow);
  EXPECT_TRUE(near->check(llm("gpt-4o"))->allow);
  EXPECT_TRUE(interceptor("D1-R1", std::make_shared<CostContext>(10.0))->check(llm("gpt-4o"))->allow);
  int warnings = 0;
  for (const auto& e : capture.events())
    if (e.event == "outbound effect near a governance limit — proceeding with alert") {
      EXPECT_EQ(e.level, core::LogLevel::Warn);
      ++warnings;
    }
  // The two calls at 85 account for both warnings: the alert is repeated per call and not reported
  // once per interceptor.
  EXPECT_EQ(warnings, 2);
  auto over = interceptor("D1-R1", std::make_shared<CostContext>(150.0))->check(llm("gpt-4o"));
  EXPECT_FALSE(over->allow);
}

TEST_F(GovernanceInterceptorTest, RateLimitDenialsOpenTheBreakerWhichThenAnswersFirst) {
  auto i = interceptor();
  const auto limited = llm("limited");
  // This call uses up the single slot of the minute. The clock stands still, so the next two fall
  // in the same window and are denied.
  EXPECT_TRUE(i->check(limited)->allow);
  const std::string exceeded =
      "rate limit exceeded — rate limit exceeded for operation 'llm_call:limited': 1 invocations in the last 60 "
      "seconds meets or exceeds max_count 1";
  EXPECT_EQ(i->check(limited)->reason, exceeded);
  // One denial is below the threshold of two, so the breaker stays closed; the second denial opens
  // it. The third call still gets the limiter's reason because the breaker was closed when that
  // call began.
  EXPECT_EQ(engine->circuit_breaker_state("D1-R1", "llm_call:limited"), zelk::BreakerState::Closed);
  EXPECT_EQ(i->check(limited)->reason, exceeded);
  EXPECT_EQ(engine->circuit_breaker_state("D1-R1", "llm_call:limited"), zelk::BreakerState::Open);

  // The rate window has passed, the cooldown has not: the breaker denies before the limiter.
  clock.advance_secs(61);
  auto r = i->check(limited);
  EXPECT_FALSE(r->allow);
  EXPECT_EQ(r->reason,
            "circuit breaker holding (fail-closed) — circuit breaker OPEN — holding through the 120.000s cooldown "
            "before admitting a probe");
  // Other actions of the role keep their own breaker.
  EXPECT_TRUE(i->check(llm("gpt-4o"))->allow);

  // The total is now 121 seconds, just past the cooldown that began when the breaker opened at 0.
  clock.advance_secs(60);  // the probe goes through and closes the breaker again
  EXPECT_TRUE(i->check(limited)->allow);
  EXPECT_EQ(engine->circuit_breaker_state("D1-R1", "llm_call:limited"), zelk::BreakerState::Closed);
}

}  // namespace
}  // namespace rudivir::morvel_agents
