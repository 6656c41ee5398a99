/*
 * Checks the gate that is consulted before an outbound effect, the LLM client's answer when that
 * gate refuses, and the message texts of executor errors. A scripted interceptor is told which
 * effects to deny or fail by strings of the form kind:target, and the gate turns its verdict into
 * a kind, an optional error and a flag saying whether it was asked. Messages are compared in full,
 * so a change of wording fails here.
 */
#include <gtest/gtest.h>

#include "core/uuid.h"
#include "morvel/outbound_effect.h"
#include "morvel_executor_core/executor_error.h"
#include "morvel_executor_core/tests/loop_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_executor_core {
namespace {

using morvel::OutboundEffect;
using morvel::OutboundEffectKind;
using morvel::OutboundGate;
using test_support::run;
using namespace testing;  // NOLINT

// Sets only the kind. Tests that need a target fill in the field belonging to that kind:
// memory_key for a memory write, model for an LLM call.
OutboundEffect effect_of(OutboundEffectKind kind) {
  OutboundEffect effect;
  effect.kind = kind;
  return effect;
}

TEST(OutboundGateTest, BothFormsAnswerAlikeAndFailClosed) {
  // No interceptor: allowed, nobody asked.
  auto bare = run(morvel::outbound_effect_guard(nullptr, effect_of(OutboundEffectKind::ToolCall)));
  EXPECT_TRUE(bare.allowed());
  EXPECT_FALSE(bare.interceptor_asked);

  auto interceptor = std::make_shared<ScriptedInterceptor>();
  // Entries must match the target the gate derives: memory_key "goal" gives memory_write:goal, and
  // model "m" gives llm_call:m.
  interceptor->deny = {"memory_write:goal", "tool_call:tool"};
  interceptor->fail = {"llm_call:m"};
  std::shared_ptr<const morvel::OutboundEffectInterceptor> handle = interceptor;

  auto goal = effect_of(OutboundEffectKind::MemoryWrite);
  goal.memory_key = "goal";
  auto llm = effect_of(OutboundEffectKind::LlmCall);
  llm.model = "m";
  // Same kind as the failing call but another model, which shows that the script matches on the
  // target too.
  auto other_model = effect_of(OutboundEffectKind::LlmCall);
  other_model.model = "ok";
  struct Case {
    OutboundEffect effect;
    OutboundGate::Kind kind;
    std::string message;
  };
  // A refusal and a broken interceptor stay distinct: the first becomes a hook-blocked error
  // carrying the reason, the second passes on the interceptor's own error. Neither lets the effect
  // through.
  const std::vector<Case> cases = {
      {goal, OutboundGate::Kind::Refused,
       "hook blocked execution: outbound memory_write to 'goal' blocked by governance: quota"},
      // A tool call effect without its call targets "tool".
      {effect_of(OutboundEffectKind::ToolCall), OutboundGate::Kind::Refused,
       "hook blocked execution: outbound tool_call to 'tool' blocked by governance: quota"},
      {llm, OutboundGate::Kind::Failed, "network error: interceptor down"},
      {other_model, OutboundGate::Kind::Allowed, ""},
  };
  for (const auto& c : cases) {
    // The awaited form and the plain call share one interceptor and one set of expectations, so
    // they cannot drift apart unnoticed.
    for (bool async : {true, false}) {
      OutboundGate gate = async ? run(morvel::outbound_effect_guard(handle, c.effect))
                                : morvel::check_outbound_effect(handle, c.effect);
      EXPECT_EQ(gate.kind, c.kind) << c.message;
      // Also true when the effect is allowed, which separates an approval from the case above
      // where there was nobody to ask.
      EXPECT_TRUE(gate.interceptor_asked);
      if (c.kind == OutboundGate::Kind::Allowed) {
        EXPECT_FALSE(gate.error);
      } else {
        ASSERT_TRUE(gate.error);
        EXPECT_EQ(gate.error->message(), c.message);
      }
    }
  }
  auto refused = morvel::check_outbound_effect(handle, goal);
  // The stored text lacks the "hook blocked execution: " prefix; message() adds it according to
  // the kind.
  EXPECT_EQ(refused.error->kind, morvel::MorvelError::Kind::HookBlocked);
  EXPECT_EQ(refused.error->text, "outbound memory_write to 'goal' blocked by governance: quota");
}

// The client reports a refusal as its own Governance kind, with the gate's complete message,
// prefix included, as the text. The call count of 0 shows that the gate is consulted before the
// provider is reached.
TEST(OutboundGateTest, TheClientsRefusalReadsAsBefore) {
  auto mock = std::make_shared<MockLlmProvider>();
  auto client = morvel::LlmClient::with_mock(mock);
  auto interceptor = std::make_shared<ScriptedInterceptor>();
  interceptor->deny = {"llm_call:m"};
  interceptor->reason = "denied";
  client.governance = interceptor;
  morvel::ChatRequest request;
  request.model = "m";
  auto answer = run(client.chat(request));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, morvel::LlmClientError::Kind::Governance);
  EXPECT_EQ(answer.error().text, "hook blocked execution: outbound llm_call to 'm' blocked by governance: denied");
  EXPECT_EQ(mock->call_count(), 0u);
}

TEST(ExecutorErrorTest, DisplayTexts) {
  using K = ExecutorError::Kind;
  const auto id = *core::Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  struct Case {
    ExecutorError error;
    std::string text;
  };
  // Several factories take neighbouring arguments of one type, so a swap would compile and only
  // the text reveals it: plan_state takes the current state and then the expected one,
  // max_agents_exceeded the limit and then the active count, clearance_violation the agent's level
  // and then the required one. An empty key list is accepted and leaves the message ending after
  // the colon and space.
  const std::vector<Case> cases = {
      {ExecutorError::make(K::LlmCall, "x"), "LLM call failed: x"},
      {ExecutorError::structured_output(3, "bad"), "structured output parsing failed after 3 retries: bad"},
      {ExecutorError{K::EmptyResponse}, "LLM returned empty response"},
      {ExecutorError::plan_state("Running", "Draft"), "plan in state Running, expected Draft"},
      {ExecutorError::max_agents_exceeded(4, 5), "max agents exceeded: limit 4, currently active 5"},
      {ExecutorError::with_id(K::AgentNotFound, id), "agent instance not found: 123e4567-e89b-12d3-a456-426614174000"},
      {ExecutorError::missing_context_keys({"a", "b"}), "required context key(s) missing: a, b"},
      {ExecutorError::missing_context_keys({}), "required context key(s) missing: "},
      {ExecutorError::make(K::ContextWriteDenied, "k"), "context write denied: key 'k' not in write projection"},
      {ExecutorError::insufficient_budget("financial", "10", "5"),
       "insufficient budget: financial \u2014 requested 10, available 5"},
      {ExecutorError::make(K::Config, "c"), "configuration error: c"},
      {ExecutorError::make(K::Timeout, "t"), "operation timed out: t"},
      {ExecutorError::clearance_violation(1, 3), "clearance violation: agent level 1 < required 3"},
      {ExecutorError::clearance_not_established(id, 2),
       "clearance not established for agent 123e4567-e89b-12d3-a456-426614174000: no clearance record exists, so "
       "access is denied at every level (required 2)"},
      {ExecutorError::with_id(K::BypassRequired, id), "bypass required for held action 123e4567-e89b-12d3-a456-426614174000"},
      {ExecutorError::with_id(K::Dereliction, id, "watch"),
       "dereliction detected: agent 123e4567-e89b-12d3-a456-426614174000 failed duty 'watch'"},
      {ExecutorError::with_id(K::Vacancy, id), "vacancy detected: agent 123e4567-e89b-12d3-a456-426614174000"},
      {ExecutorError::make(K::GovernanceViolation, "g"), "governance violation: g"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace rudivir::morvel_executor_core
