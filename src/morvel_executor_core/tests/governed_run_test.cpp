// Both run forms gated by the governed runtime's real egress interceptor.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "governed_runtime/egress_interceptor.h"
#include "morvel_executor_core/taod_stream.h"
#include "morvel_executor_core/tests/loop_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_executor_core {
namespace {

using namespace testing;  // NOLINT
using test_support::run;


// Sends one runner through both run forms, first with the runtime as composed and then with its
// posture raised, expecting the two forms to agree each time.
TEST(GovernedRunTest, HeldAtTheFloorThenAllowedAbove) {
  auto runtime = governed_runtime::GovernedRuntime::compose(qorv::ConstraintEnvelope{});
  ASSERT_TRUE(runtime) << runtime.error().message;
  auto mock = std::make_shared<MockLlmProvider>();
  mock->set_default_response("Hello");
  TaodRunner runner = mock_runner(mock);
  runner.interceptor = runtime->interceptor;

  // A fresh runtime holds every effect: the goal is never written and no model is asked.
  auto held = run(taod_run(runner, "g"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "hook blocked execution: outbound memory_write to 'goal' blocked by governance: EGRESS_HELD");
  auto events = run(drain(runner, "g"));
  // The error is the only event: the goal write is gated before the first iteration, so no
  // iteration start comes ahead of it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(to_json(to_wire(events[0])),
            R"({"type":"error","message":"hook blocked execution: outbound memory_write to 'goal' blocked by governance: EGRESS_HELD","code":null})");
  EXPECT_EQ(mock->call_count(), 0u);

  // The runner is left untouched. It shares the runtime's interceptor, so the raised posture
  // applies to its next run.
  runtime->delegate_posture->set(governed_runtime::PostureLevel::Delegated);
  runtime->interceptor->set_egress_posture(governed_runtime::PostureLevel::Delegated);
  auto allowed = run(taod_run(runner, "g"));
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(allowed->final_response, "Hello");
  auto streamed = run(drain(runner, "g"));
  ASSERT_FALSE(streamed.empty());
  ASSERT_TRUE(std::holds_alternative<caller_event::Done>(streamed.back()));
  EXPECT_EQ(std::get<caller_event::Done>(streamed.back()).result.final_response, "Hello");
}

// A runner without memory writes none: the first effect held is the model call, and once
// allowed the run ends with no memory write asked about.
TEST(GovernedRunTest, ARunnerWithoutMemoryGatesTheModelCallFirst) {
  auto runtime = governed_runtime::GovernedRuntime::compose(qorv::ConstraintEnvelope{});
  ASSERT_TRUE(runtime) << runtime.error().message;
  auto mock = std::make_shared<MockLlmProvider>();
  mock->set_default_response("Hello");
  TaodRunner runner = mock_runner(mock);
  // With no goal to write, the first effect to reach the gate is the model call, whose target is
  // the model's name.
  runner.memory = nullptr;
  runner.interceptor = runtime->interceptor;

  auto held = run(taod_run(runner, "g"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "hook blocked execution: outbound llm_call to 'mock-model' blocked by governance: EGRESS_HELD");
  EXPECT_EQ(mock->call_count(), 0u);

  // Nothing is listed to deny or fail, so this interceptor allows each effect and serves to record
  // what it was asked.
  auto seen = std::make_shared<ScriptedInterceptor>();
  runner.interceptor = seen;
  auto done = run(taod_run(runner, "g"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->final_response, "Hello");
  auto streamed = run(drain(runner, "g"));
  ASSERT_TRUE(std::holds_alternative<caller_event::Done>(streamed.back()));
  // One call for each of the two completed runs; the held run added none.
  EXPECT_EQ(mock->call_count(), 2u);
  for (const auto& asked : seen->asked()) EXPECT_FALSE(asked.starts_with("memory_write")) << asked;
  // The loop above would also pass on an empty record, so this makes sure the interceptor really
  // was consulted.
  EXPECT_FALSE(seen->asked().empty());
}

}  // namespace
}  // namespace rudivir::morvel_executor_core
