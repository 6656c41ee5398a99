// The runtime's log spans (execute, workflow_execution, node_execution) and the node time
// limit of synchronous nodes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/async/sleep.h"
#include "core/async_node.h"
#include "core/log.h"
#include "core/nodes/builtin_nodes.h"
#include "core/workflow_builder.h"
#include "runtime/runtime.h"
#include "runtime/tests/runtime_test_support.h"
#include "test_support/eventually.h"

namespace rudivir::runtime {
namespace {

using core::LogLevel;
using core::NodeError;
using core::ParamDef;
using core::Value;
using core::ValueMap;
using namespace std::chrono_literals;
using namespace testing;

constexpr std::string_view kTarget = "rudivir_core::runtime";

// Logs after a suspension, so the event is written from whichever thread resumes the node.
class LateLogNode : public core::AsyncNode {
 public:
  explicit LateLogNode(ValueMap) {}
  std::string_view type_name() const noexcept override { return "LateLog"; }
  std::span<const ParamDef> input_params() const noexcept override {
    static const std::vector<ParamDef> params{ParamDef{.name = core::SharedText("in")}};
    return params;
  }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  boost::asio::awaitable<std::expected<ValueMap, NodeError>> execute_async(
      const core::ExecutionContext& ctx, ValueMap) const override {
    co_await core::async::sleep_for(5ms);
    RUDIVIR_LOG_IN(ctx.span.get(), LogLevel::Warn, "test::late", "late event", {"node_id", ctx.node_id});
    co_return ValueMap{};
  }
};

// Runs for "ms" milliseconds, polling its cancellation token; records what it saw.
struct BlockRecord {
  std::mutex mu;
  std::map<std::string, std::string> thread_names;
  std::atomic<int> saw_cancel{0};
  std::atomic<int> finished{0};
};
BlockRecord g_block;

class BlockNode : public core::Node {
 public:
  explicit BlockNode(ValueMap config) : ms_(config.get("ms") ? *config.get("ms")->as_integer() : 0) {}
  std::string_view type_name() const noexcept override { return "Block"; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext& ctx, ValueMap) const override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(g_block.mu);
      g_block.thread_names[ctx.node_id] = name;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_);
    while (std::chrono::steady_clock::now() < until) {
      if (ctx.cancellation.is_cancelled()) {
        ++g_block.saw_cancel;
        ++g_block.finished;
        return std::unexpected(NodeError::cancelled());
      }
      std::this_thread::sleep_for(2ms);
    }
    ++g_block.finished;
    return ValueMap{{"slept", Value(ms_)}};
  }

 private:
  std::int64_t ms_;
};

class RuntimeSpansTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::nodes::register_builtin_core_nodes(*registry).has_value());
    (void)registry->register_factory(std::make_unique<Factory<LateLogNode>>("LateLog"));
    (void)registry->register_factory(std::make_unique<Factory<BlockNode>>("Block"));
  }

  // log (LogNode) -> late (async, logs after a suspension)
  core::WorkflowHandle logging_workflow() {
    core::WorkflowBuilder b;
    b.add_node("LogNode", "log", {{"message", Value("hello")}, {"level", Value("warn")}})
        .add_node("LateLog", "late", {})
        .connect("log", "data", "late", "in");
    return build(std::move(b));
  }
};

std::vector<std::string> chain_of(const core::OwnedLogEvent& e) {
  std::vector<std::string> names;
  for (const auto& span : e.spans) names.push_back(span.name);
  return names;
}

// A run opens execute > workflow_execution > node_execution (one per node), closes every span
// by the time the call returns, and events that nodes log, on whatever thread, carry the chain.
TEST_F(RuntimeSpansTest, RunOpensNestedSpansAndNodeEventsCarryThem) {
  auto rt = runtime();
  auto wf = logging_workflow();
  core::ScopedLogCapture capture(LogLevel::Info);
  auto r = rt->execute_blocking(wf, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();

  const auto executes = capture.sink().spans_named("execute");
  ASSERT_EQ(executes.size(), 1u);
  EXPECT_EQ(executes[0].field("node_count"), "2");
  EXPECT_EQ(executes[0].target, kTarget);
  EXPECT_EQ(executes[0].level, LogLevel::Info);

  const auto runs = capture.sink().spans_named("workflow_execution");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].parent_id, executes[0].id);
  EXPECT_EQ(runs[0].field("workflow_id"), workflow_hash(*wf));
  EXPECT_EQ(runs[0].field("run_id"), r->run_id);

  const auto nodes = capture.sink().spans_named("node_execution");
  ASSERT_EQ(nodes.size(), 2u);
  std::map<std::string, std::string> types;
  for (const auto& span : nodes) {
    EXPECT_EQ(span.parent_id, runs[0].id);
    EXPECT_EQ(span.target, kTarget);
    types[span.field("node_id")] = span.field("node_type");
  }
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"log", "LogNode"}, {"late", "LateLog"}}));
  for (const auto& span : capture.spans()) EXPECT_TRUE(capture.sink().span_closed(span.id)) << span.name;

  struct Case {
    std::string_view event;
    std::string node_id;
  };
  for (const Case& c : {Case{"hello", "log"}, Case{"late event", "late"}}) {
    SCOPED_TRACE(c.event);
    const auto events = capture.sink().events_named(c.event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(chain_of(events[0]),
              (std::vector<std::string>{"node_execution", "workflow_execution", "execute"}));
    EXPECT_EQ(events[0].span()->field("node_id"), c.node_id);
    EXPECT_EQ(events[0].spans[1].field("run_id"), r->run_id);
  }
}

// execute_with_opts opens no "execute" span; with info disabled no span opens at all, while
// the nodes' warnings still arrive, without a span.
TEST_F(RuntimeSpansTest, ExecuteWithOptsAndDisabledLevel) {
  auto rt = runtime();
  auto wf = logging_workflow();
  {
    core::ScopedLogCapture capture(LogLevel::Info);
    auto r = rt->execute_blocking(wf, {}, ExecuteOpts{.time_limit = core::Duration::from_secs(30)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(capture.sink().spans_named("execute").empty());
    const auto runs = capture.sink().spans_named("workflow_execution");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].parent_id, 0u);
    EXPECT_EQ(capture.sink().spans_named("node_execution").size(), 2u);
  }
  {
    core::ScopedLogCapture capture(LogLevel::Warn);
    auto r = rt->execute_blocking(wf, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(capture.spans().empty());
    const auto events = capture.sink().events_named("late event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].spans.empty());
  }
}

// A synchronous node with a time limit is ended by it: it runs on the blocking pool, the wait
// ends at the limit, and the node's token is cancelled so a node that polls it stops. Without
// a limit, or within it, the node's output stands (and without a limit it runs inline).
TEST_F(RuntimeSpansTest, SyncNodeTimeLimitEndsTheNode) {
  struct Case {
    std::string what;
    std::int64_t sleep_ms;
    std::optional<core::Duration> limit;
    bool times_out;
  };
  const std::vector<Case> cases{
      {"blocks past its limit", 60000, core::Duration::from_millis(100), true},
      {"finishes within its limit", 10, core::Duration::from_secs(20), false},
      {"no limit", 10, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_block.saw_cancel = 0;
    g_block.finished = 0;
    RuntimeConfig config;
    if (c.limit) config.node_timeouts.emplace("b", *c.limit);
    auto rt = runtime(config);
    core::WorkflowBuilder b;
    b.add_node("Block", "b", {{"ms", Value(c.sleep_ms)}});
    auto wf = build(std::move(b));
    const auto started = std::chrono::steady_clock::now();
    auto r = rt->execute_blocking(wf, {});
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.times_out) {
      ASSERT_FALSE(r.has_value());
      const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
      ASSERT_NE(failed, nullptr) << r.error().message();
      EXPECT_EQ(failed->source.message(), "node execution timed out after 100ms");
      EXPECT_LT(took, 30000ms);  // well before the node would have ended, however busy the machine
      EXPECT_EQ(rt->metrics().nodes_failed(), 1u);
      // The abandoned node is told to stop.
      test_support::eventually([&] { return g_block.finished.load() != 0; });
      EXPECT_EQ(g_block.saw_cancel.load(), 1);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r->results.at("b").get("slept")->as_integer(), c.sleep_ms);
      EXPECT_EQ(g_block.saw_cancel.load(), 0);
    }
    std::lock_guard lock(g_block.mu);
    const std::string thread = g_block.thread_names["b"];
    // Limited nodes run on the blocking pool; the others inline on a runtime thread.
    EXPECT_EQ(thread.rfind("rudivir-blk", 0) == 0, c.limit.has_value()) << thread;
  }
}

}  // namespace
}  // namespace rudivir::runtime
