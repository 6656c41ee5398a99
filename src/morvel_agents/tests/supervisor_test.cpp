/*
 * Runs GovernedSupervisor from goal to output against a mock model with queued answers. The
 * answers are listed in the order the supervisor needs them: the subtasks, the plan and, after a
 * node fails, a diagnosis and a recovery proposal. A fixed NodeExecutor stands in for the real
 * work on each node. The tests then check the output JSON, the agent and audit counts, the
 * clearance refusal and the handling of budgets and limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_agents/supervisor.h"

namespace rudivir::morvel_agents {
namespace {

namespace asio = boost::asio;

// The second subtask depends on index 0, the first one. The subtasks surface in the output as
// node-0 and node-1. The first requires context key a, which the clearance test relies on.
const std::string kTwoSubtasks =
    R"({"subtasks":[{"description":"fetch","capabilities":[],"complexity":0.2,"dependencies":[],"required_context_keys":["a"]},)"
    R"({"description":"sum","capabilities":[],"complexity":0.2,"dependencies":[0],"required_context_keys":[]}]})";

std::shared_ptr<const morvel::LlmClient> client(std::vector<std::string> answers) {
  auto mock = std::make_shared<morvel::MockLlmProvider>();
  for (auto& a : answers) mock->add_response(std::move(a));
  return std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
}

// The request is ignored, so each node gets the same answer. The lambda is a coroutine that reads
// answer from its closure, so the NodeExecutor must stay alive until the awaitable has finished.
NodeExecutor answering(PlainNodeAnswer answer) {
  return [answer](NodeExecutionRequest) -> asio::awaitable<NodeAnswer> { co_return answer; };
}

// There are two layers of result: drive_here reports whether the coroutine itself completed, and
// the value inside is the supervisor's own success or error. Only the inner one is returned for
// the tests to judge.
std::expected<SupervisorResult, ExecutorError> run(const GovernedSupervisor& s, std::vector<std::string> answers,
                                                   NodeExecutor executor) {
  auto r = core::async::drive_here(s.run(client(std::move(answers)), "add up", {"a"}, std::move(executor)));
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(GovernedSupervisor, CompletedRunOutputsTheResults) {
  GovernedSupervisor supervisor("gpt-4o", 10.0);
  EXPECT_EQ(supervisor.governance_snapshot().budget_remaining_pct, 100.0);
  auto r = run(supervisor, {kTwoSubtasks, R"({"name":"p","edges":[]})"}, answering(core::JsonText::parse(R"({"ok":1})").value()));
  ASSERT_TRUE(r) << r.error().message();
  // Both nodes answered with the same JSON, so the output is that value twice, keyed by node id.
  EXPECT_EQ(r->output.text(), R"({"node-0":{"ok":1},"node-1":{"ok":1}})");
  EXPECT_EQ(r->agents_spawned, 2u);
  EXPECT_EQ(r->dereliction_warning_count, 0u);
  EXPECT_GT(r->audit_record_count, 0u);
  const std::uint64_t audits = r->audit_record_count;

  // A second run keeps the records of the first; a failing node is held, not an error.
  auto held = run(supervisor,
                  {kTwoSubtasks, R"({"name":"p","edges":[]})",
                   R"({"category":"TRANSIENT","root_cause":"x","suggested_strategy":"RETRY","retryable":true,"context":{}})",
                   R"({"strategy":"RETRY","description":"d","actions":[{"type":"retry_node","node_id":"node-0"}]})"},
                  answering(std::unexpected("boom")));
  ASSERT_TRUE(held) << held.error().message();
  // The proposal's single retry action is counted in action_count but not carried out. The run
  // therefore ends as held in cycle 1, and the output says success false although the call itself
  // returned a value.
  EXPECT_EQ(held->output.text(),
            R"({"error":"recovery proposal has not been applied","outcome":{"reason":{"action_count":1,"code":)"
            R"("recovery_not_applied","cycle":1,"node_id":"node-0"},"status":"held"},"recovery_cycles":1,"success":false})");
  EXPECT_GT(held->audit_record_count, audits);
  // The node ids repeat, and the lifecycle manager keeps one agent per node id across runs.
  EXPECT_EQ(held->agents_spawned, 2u);
}

TEST(GovernedSupervisor, ClearanceBelowTheKeysRefusesTheRun) {
  GovernedSupervisor supervisor("gpt-4o", 10.0);
  supervisor.with_clearance(ClearanceLevel::Public);
  // Only the subtask answer is queued, because the run is expected to stop before it needs a plan.
  auto r = run(supervisor, {kTwoSubtasks}, answering(core::JsonText()));
  ASSERT_FALSE(r);
  const std::string message = r.error().message();
  // Only the start and the end of the message are compared; the text after the word orchestrator
  // is left open.
  EXPECT_TRUE(message.starts_with("governance violation: clearance denied for context key 'a': orchestrator "))
      << message;
  EXPECT_TRUE(message.ends_with(" holds public; context key 'a' is classified restricted")) << message;
}

TEST(GovernedSupervisor, UnusableBudgetsAndAgentLimit) {
  // Zero, negative, infinite and NaN budgets all count as exhausted with 0 percent left, so
  // neither NaN nor infinity shows up in the percentage.
  for (double budget : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    GovernedSupervisor s("m", budget);
    EXPECT_EQ(s.governance_snapshot().budget_remaining_pct, 0.0) << budget;
    EXPECT_TRUE(s.components().budget->is_exhausted());
  }
  GovernedSupervisor limited("m", 1.0);
  // The setters change the supervisor in place and return something chainable, which is why the
  // config of limited itself shows both values.
  limited.with_max_agents(0).with_max_recovery_cycles(5);
  EXPECT_EQ(limited.config().max_agents, 0u);
  EXPECT_EQ(limited.config().max_recovery_cycles, 5u);
  auto r = run(limited, {kTwoSubtasks, R"({"name":"p","edges":[]})"}, answering(core::JsonText::parse("1").value()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->agents_spawned, 0u);  // every spawn failed, the nodes still ran
  EXPECT_EQ(r->output.text(), R"({"node-0":1,"node-1":1})");
}

}  // namespace
}  // namespace rudivir::morvel_agents
