// The built-in waiting nodes inside real runs: a WaitNode or RetryNode blocked in its wait is
// ended promptly by a node time limit, a run time limit and an explicit cancel, and the nodes'
// own settings in their configuration are not refused as unknown inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/nodes/async/registration.h"
#include "core/workflow_builder.h"
#include "runtime/runtime.h"

namespace rudivir::runtime {
namespace {

using core::Value;
using core::ValueMap;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ValueMap M(std::string_view json) { return core::read_json_value_map(json).value(); }

// The registry is built on the first call and shared by the tests afterwards. Initialisation of a
// function-local static is thread-safe, and as the registry is handed out as const, tests cannot
// change it for each other.
std::shared_ptr<const core::NodeRegistry> builtin_registry() {
  static const auto registry = [] {
    auto r = std::make_shared<core::NodeRegistry>();
    EXPECT_TRUE(core::nodes::register_all_builtin_core_nodes(*r));
    return std::shared_ptr<const core::NodeRegistry>(std::move(r));
  }();
  return registry;
}

std::shared_ptr<Runtime> make_runtime(RuntimeConfig config = {}) {
  return Runtime::create(std::move(config), builtin_registry()).value();
}

// src (NoOp) -> node under test, so the runtime checks the node's inputs for unknown names.
core::WorkflowHandle chain(std::string_view type, std::string_view config,
                           std::string_view input = "data") {
  core::WorkflowBuilder b;
  b.add_node("NoOpNode", "src", {});
  b.add_node(type, "n", M(config));
  // The input name is a parameter because the target differs by type: a LoopNode takes its data as
  // "items". Tests read the results under the fixed id "n".
  b.connect("src", "data", "n", input);
  auto wf = std::move(b).build(*builtin_registry());
  EXPECT_TRUE(wf) << (wf ? "" : wf.error().message());
  // ASSERT macros need a void function, so a failed build is recorded with EXPECT and a null
  // handle is returned.
  return wf ? *wf : nullptr;
}

TEST(WaitingNodesInRuns, ConfiguredSettingsAreAcceptedAndOutputsFlow) {
  auto rt = make_runtime();
  auto retry = rt->execute_blocking(
      chain("RetryNode", R"({"max_retries": 2, "initial_delay_ms": 1, "backoff_multiplier": 1.5})"),
      M(R"({"data": 41})"));
  ASSERT_TRUE(retry) << retry.error().message();
  // Without an error input there is nothing to retry: 41 comes back as the result of attempt 1,
  // and the delay is 0 despite the configured initial delay.
  EXPECT_EQ(core::to_json(retry->results.at("n")),
            R"({"attempts":1,"delay_ms":0,"result":41,"retry":false})");

  auto wait = rt->execute_blocking(chain("WaitNode", R"({"duration_ms": 5})"), M(R"({"data": "x"})"));
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_EQ(core::to_json(wait->results.at("n")), R"({"data":"x"})");

  auto loop = rt->execute_blocking(chain("LoopNode", R"({"max_iterations": 1})", "items"),
                                   M(R"({"data": [5, 6]})"));
  ASSERT_TRUE(loop) << loop.error().message();
  // max_iterations 1 cuts the list [5,6] after its first item, so count is 1 and 6 is missing.
  EXPECT_EQ(core::to_json(loop->results.at("n")), R"({"count":1,"results":[5]})");

  // Settings of another node type stay unknown.
  auto refused = rt->execute_blocking(chain("WaitNode", R"({"max_retries": 1})"), M(R"({"data": 1})"));
  // The workflow builds with the foreign setting, as chain checks; the refusal comes when the node
  // runs and its inputs are checked.
  ASSERT_FALSE(refused);
  const auto* failed = refused.error().get_if<RuntimeError::NodeFailed>();
  ASSERT_NE(failed, nullptr) << refused.error().message();
  EXPECT_EQ(failed->source.kind(), core::NodeError::Kind::UnknownParameters);
}

TEST(WaitingNodesInRuns, RetryFailureEndsTheRun) {
  core::WorkflowBuilder b;
  b.add_node("NoOpNode", "src", {});
  b.add_node("RetryNode", "n", M(R"({"max_retries": 0})"));
  b.connect("src", "data", "n", "data");
  // The same value feeds data and error, so the string "boom" also counts as a reported error and
  // the node has to decide on a retry.
  b.connect("src", "data", "n", "error");
  auto wf = std::move(b).build(*builtin_registry()).value();
  auto failed = make_runtime()->execute_blocking(wf, M(R"({"data": "boom"})"));
  ASSERT_FALSE(failed);
  const auto* node = failed.error().get_if<RuntimeError::NodeFailed>();
  ASSERT_NE(node, nullptr) << failed.error().message();
  EXPECT_EQ(node->node_id, "n");
  EXPECT_EQ(node->source.message(), "node execution failed: max retries exceeded (0 attempts)");
}

// Each blocked body: a WaitNode of an hour, and a RetryNode whose back-off saturates.
std::vector<core::WorkflowHandle> blocked_workflows() {
  // In both workflows the blocked node has the id "n", so one node limit in the test below fits
  // either of them.
  std::vector<core::WorkflowHandle> out;
  out.push_back(chain("WaitNode", R"({"duration_ms": 3600000})"));
  core::WorkflowBuilder b;
  b.add_node("NoOpNode", "src", {});
  // The delay is the largest signed 64-bit number, so any further growth or conversion to a finer
  // unit would overflow unless it is clamped. max_retries is left at its default, which must allow
  // attempt 2, or the node would fail instead of waiting.
  b.add_node("RetryNode", "n", M(R"({"initial_delay_ms": 9223372036854775807})"));
  b.connect("src", "data", "n", "data");
  b.connect("src", "data", "n", "error");
  // One value serves as data, error and attempt. The input 2 therefore means a second attempt
  // after an error, which makes the node back off.
  b.connect("src", "data", "n", "attempt");
  out.push_back(std::move(b).build(*builtin_registry()).value());
  return out;
}

TEST(WaitingNodesInRuns, BlockedWaitsEndPromptlyOnTimeLimitsAndCancel) {
  // The clock covers two workflows with four endings each. Six runs wait 40 ms and two are
  // cancelled after at least 20 ms, so about 280 ms is the least possible and 5 s leaves room for
  // slow machines.
  const auto start = Clock::now();
  // attempt 2 (from the data) gives the retry node a back-off past the clock's range.
  const ValueMap inputs = M(R"({"data": 2})");
  for (const auto& wf : blocked_workflows()) {
    {
      RuntimeConfig c;
      // This limit belongs to the node, so the run ends with NodeFailed and the timeout is the
      // node's own error.
      c.node_timeouts.emplace("n", core::Duration::from_millis(40));
      auto r = make_runtime(c)->execute_blocking(wf, inputs);
      ASSERT_FALSE(r);
      const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
      ASSERT_NE(failed, nullptr) << r.error().message();
      EXPECT_EQ(failed->source.message(), "node execution timed out after 40ms");
    }
    {
      auto r = make_runtime()->execute_blocking(
          wf, inputs, ExecuteOpts{.time_limit = core::Duration::from_millis(40)});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "workflow execution timed out after 40ms");
    }
    {
      RuntimeConfig c;
      // The limit now comes from the runtime's configuration and must end in the same error as the
      // limit passed with the call above.
      c.workflow_timeout = core::Duration::from_millis(40);
      auto r = make_runtime(c)->execute_blocking(wf, inputs);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "workflow execution timed out after 40ms");
    }
    {
      auto rt = make_runtime();
      std::thread canceller([&] {
        std::vector<std::string> ids;
        while ((ids = rt->in_flight_run_ids()).empty()) std::this_thread::sleep_for(1ms);
        // Being listed does not mean that the node is waiting yet, so the canceller allows the run
        // a moment to get there.
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(rt->cancel(ids.front()));
      });
      auto r = rt->execute_blocking(wf, inputs);
      // The thread uses `rt` by reference, so it has to finish before the block ends, including
      // when the assertion below returns early.
      canceller.join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "workflow execution was cancelled");
      // The run must already be off the in-flight list when execute_blocking returns, even after a
      // cancel.
      EXPECT_EQ(rt->in_flight_count(), 0u);
    }
  }
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace rudivir::runtime
