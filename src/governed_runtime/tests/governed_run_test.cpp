/*
 * Tests the order of a governed run, recall first and the agent loop after it, against a mock
 * model whose call count shows whether the loop got as far as a request. A scripted recall port
 * supplies a text, nothing or an error. The last test leaves recall out and puts a real
 * interceptor on the runner, to see its refusal come back through the run.
 */
#include "governed_runtime/governed_run.h"

#include <gtest/gtest.h>

#include "governed_runtime/egress_interceptor.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "test_support/run.h"

namespace rudivir::governed_runtime {
namespace {

using test_support::run;

// Gives the same answer on each call and keeps the goals it was asked about, so a test can check
// what reached the port.
class FixedRecall final : public MemoryRecallPort {
 public:
  explicit FixedRecall(std::expected<std::optional<std::string>, std::string> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> recall(std::string_view goal) override {
    // Stored as an owned string, because the view is tied to the caller's goal, which the run
    // later moves into the loop.
    goals.emplace_back(goal);
    co_return answer_;
  }
  std::vector<std::string> goals;

 private:
  std::expected<std::optional<std::string>, std::string> answer_;
};

// The mock is shared with the client, so a test can read its call count after the run.
struct Fixture {
  std::shared_ptr<morvel::MockLlmProvider> mock = std::make_shared<morvel::MockLlmProvider>();
  morvel_executor_core::TaodRunner runner;
  Fixture() {
    mock->set_default_response("done");
    runner.config.model = "mock-model";
    runner.client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
  }
};

TEST(GovernedRun, ARefusedRecallHoldsTheRunBeforeAnyModelCall) {
  Fixture f;
  auto port = std::make_shared<FixedRecall>(std::unexpected(std::string("recall store offline")));
  // State and runner both begin with old text, so the empty checks at the end prove that it was
  // cleared.
  GovernedRunState state{port, std::string("stale context")};
  f.runner.pending_system_section = "stale section";
  auto result = run(governed_runtime_run(f.runner, state, "plan the trip"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, morvel::MorvelError::Kind::Configuration);
  EXPECT_EQ(result.error().message(),
            "configuration error: memory recall refused; holding the run (required-by-default): recall store offline");
  EXPECT_EQ(port->goals, std::vector<std::string>{"plan the trip"});
  EXPECT_EQ(f.mock->call_count(), 0u);
  EXPECT_FALSE(state.recalled);
  EXPECT_FALSE(f.runner.pending_system_section);
}

TEST(GovernedRun, RecalledContextGoesToTheLoopAndWithoutAPortNothingIsRecalled) {
  Fixture f;
  GovernedRunState state{std::make_shared<FixedRecall>(std::optional<std::string>("the user prefers trains")), {}};
  auto result = run(governed_runtime_run(f.runner, state, "plan"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->final_response, "done");
  // The state keeps its own copy even after the loop has used up the runner's section.
  EXPECT_EQ(state.recalled, "the user prefers trains");
  EXPECT_FALSE(f.runner.pending_system_section);  // the loop took it for its system prompt
  EXPECT_EQ(f.mock->call_count(), 1u);

  // A recall of nothing replaces what an earlier run recalled.
  state.recall = std::make_shared<FixedRecall>(std::optional<std::string>());
  // An empty recall is a success, so the run goes on, unlike a refused one.
  ASSERT_TRUE(run(governed_runtime_run(f.runner, state, "again")));
  EXPECT_FALSE(state.recalled);

  GovernedRunState none;
  ASSERT_TRUE(run(governed_runtime_run(f.runner, none, "plain")));
  EXPECT_FALSE(none.recalled);
}

TEST(GovernedRun, AFreshSpineHoldsTheFirstEgressUnsent) {
  Fixture f;
  auto spine = GovernedRuntime::compose(qorv::ConstraintEnvelope{});
  ASSERT_TRUE(spine) << spine.error().message;
  f.runner.interceptor = spine->interceptor;
  GovernedRunState state;
  auto result = run(governed_runtime_run(f.runner, state, "hello"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, morvel::MorvelError::Kind::HookBlocked);
  // The loop's first outbound effect is the memory write of the goal, not the model call, so the
  // hold lands there and the mock is never reached.
  EXPECT_EQ(result.error().text, "outbound memory_write to 'goal' blocked by governance: EGRESS_HELD");
  EXPECT_EQ(f.mock->call_count(), 0u);
}

}  // namespace
}  // namespace rudivir::governed_runtime
