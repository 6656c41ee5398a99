// Driving a level of asynchronous nodes: bodies started straight from the level loop while
// permits are free, the rest queued for a permit, each ended by its own time limit or by the
// run's cancellation; and the id-ordered result maps every run assembles.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/nodes/async/registration.h"
#include "core/workflow_builder.h"
#include "runtime/runtime.h"
#include "stores/in_memory_idempotency_store.h"

namespace rudivir::runtime {
namespace {

using core::Value;
using namespace std::chrono_literals;

// Built without operator+, which GCC 12 warns on falsely here.
std::string wid(int i) {
  std::string id = "w";
  id += std::to_string(i);
  return id;
}

class LevelDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<core::NodeRegistry>();
    ASSERT_TRUE(core::nodes::register_all_builtin_core_nodes(*registry_));
  }

  // `waits` WaitNodes of `ms` milliseconds (-1: a day) fed by one NoOpNode, all in one level.
  core::WorkflowHandle level_of_waits(int waits, std::int64_t ms) {
    core::WorkflowBuilder b;
    b.add_node("NoOpNode", "src", {});
    for (int i = 0; i < waits; ++i) {
      b.add_node("WaitNode", wid(i), {{"duration_ms", Value(ms < 0 ? 86'400'000 : ms)}});
      b.connect("src", "out", wid(i), "in");
    }
    auto wf = std::move(b).build(*registry_);
    EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
    return wf ? *wf : nullptr;
  }

  std::shared_ptr<Runtime> runtime(RuntimeConfig config) {
    auto rt = Runtime::create(std::move(config), registry_);
    EXPECT_TRUE(rt.has_value());
    return rt ? *rt : nullptr;
  }

  std::shared_ptr<core::NodeRegistry> registry_;
};

TEST_F(LevelDriveTest, WaitsBeyondThePermitLimitAllRunAndReportTheirResults) {
  struct Case {
    std::size_t limit;
    int waits;
  };
  for (const Case& c : {Case{1, 3}, Case{2, 6}, Case{64, 6}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", waits " << c.waits);
    RuntimeConfig config;
    config.max_concurrent_nodes = c.limit;
    auto rt = runtime(config);
    // Twice on one runtime: the first run must hand back every permit it took.
    for (int round = 0; round < 2; ++round) {
      auto r = rt->execute_blocking(level_of_waits(c.waits, 20), {});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->metadata.nodes_executed, static_cast<std::uint64_t>(c.waits) + 1);
      ASSERT_EQ(r->results.size(), static_cast<std::size_t>(c.waits) + 1);
      ASSERT_EQ(r->metadata.node_durations.size(), r->results.size());
      for (int i = 0; i < c.waits; ++i) {
        ASSERT_TRUE(r->results.contains(wid(i)));
        EXPECT_TRUE(r->results.at(wid(i)).contains("data"));
        EXPECT_GE(r->metadata.node_durations.at(wid(i)).to_chrono(), 20ms);
      }
    }
    EXPECT_EQ(rt->metrics().nodes_failed(), 0u);
  }
}

TEST_F(LevelDriveTest, EveryWaitingBodyEndsAtItsTimeLimitOrTheRunsCancellation) {
  struct Case {
    std::string what;
    std::size_t limit;
    bool cancel;  // else each node has a 50 ms time limit
    // Nodes that ran and failed: bodies started, not the ones still queued for a permit.
    std::uint64_t failed;
  };
  for (const Case& c : {Case{"node time limits", 64, false, 5}, Case{"node time limits, queued", 2, false, 5},
                        Case{"run cancelled", 64, true, 5}, Case{"run cancelled, queued", 2, true, 2}}) {
    SCOPED_TRACE(c.what);
    RuntimeConfig config;
    config.max_concurrent_nodes = c.limit;
    if (!c.cancel) config.node_timeout = core::Duration::from_millis(50);
    auto rt = runtime(config);
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        std::vector<std::string> ids;
        while ((ids = rt->in_flight_run_ids()).empty()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(30ms);
        EXPECT_TRUE(rt->cancel(ids.front()));
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto wf = level_of_waits(5, -1);
    auto r = rt->execute_blocking(wf, {});
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(r.has_value());
    if (c.cancel) {
      EXPECT_EQ(r.error().message(), "workflow execution was cancelled");
    } else {
      // The first failure in level order.
      const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
      ASSERT_NE(failed, nullptr) << r.error().message();
      EXPECT_EQ(failed->node_id, wf->node_id(wf->levels().at(1).front()));
      EXPECT_EQ(failed->source.message(), "node execution timed out after 50ms");
    }
    EXPECT_EQ(rt->metrics().nodes_failed(), c.failed);
    // Every permit came back: a later run on the same runtime completes.
    auto again = rt->execute_blocking(level_of_waits(5, 1), {});
    EXPECT_TRUE(again.has_value()) << again.error().message();
  }
}

TEST_F(LevelDriveTest, ResultMapsHoldExactlyTheNodesThatRanInIdOrder) {
  // Ids whose byte order differs from their order in the workflow: short ones, ones that share
  // their first eight bytes or more, prefixes of one another, bytes above 0x7F and a NUL.
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("step_" + std::to_string((i * 37) % 300));
  const std::vector<std::vector<std::string>> cases = {
      {"n10", "b", "n2", "B", "a1", "n1"},
      {"workflow_step_10", "workflow_step_2", "workflow", "workflow_step_1", "workflow_st", "workflow_"},
      {"\xc3\xa9", "z", "\xff", "a", "", std::string("a\0b", 3), "A", "\x7f"},
      many,
  };
  auto rt = runtime({});
  for (const auto& ids : cases) {
    core::WorkflowBuilder b;
    for (const auto& id : ids) b.add_node("NoOpNode", id, {});
    for (std::size_t i = 1; i < ids.size(); ++i) b.connect(ids[i - 1], "out", ids[i], "in");
    auto wf = std::move(b).build(*registry_);
    ASSERT_TRUE(wf.has_value()) << wf.error().message();
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    for (int round = 0; round < 2; ++round) {
      auto r = rt->execute_blocking(*wf, {});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      std::vector<std::string> in_results;
      for (const auto& [id, out] : r->results) in_results.push_back(id);
      std::vector<std::string> in_durations;
      for (const auto& [id, d] : r->metadata.node_durations) in_durations.push_back(id);
      EXPECT_EQ(in_results, sorted) << ids.front();
      EXPECT_EQ(in_durations, sorted) << ids.front();
      // Lookups by id find every node's entry.
      for (const auto& id : ids) EXPECT_TRUE(r->results.contains(id)) << id;
      EXPECT_FALSE(r->results.contains("absent"));
    }
  }
}

// Workflows of synchronous nodes only run their nodes one at a time on one permit, which they
// hand back; while another run holds every permit they wait for one instead of failing.
TEST_F(LevelDriveTest, SynchronousWalksWaitForAPermitAndHandItBack) {
  RuntimeConfig config;
  config.max_concurrent_nodes = 1;
  auto rt = runtime(config);
  // A chain into a wide level, and a lone node.
  core::WorkflowBuilder wide;
  wide.add_node("NoOpNode", "src", {});
  for (int i = 0; i < 4; ++i) {
    wide.add_node("NoOpNode", wid(i), {});
    wide.connect("src", "out", wid(i), "in");
  }
  auto wide_wf = std::move(wide).build(*registry_);
  ASSERT_TRUE(wide_wf.has_value()) << wide_wf.error().message();
  core::WorkflowBuilder lone;
  lone.add_node("NoOpNode", "only", {});
  auto lone_wf = std::move(lone).build(*registry_);
  ASSERT_TRUE(lone_wf.has_value()) << lone_wf.error().message();
  const auto check = [&](const std::expected<ExecutionResult, RuntimeError>& r, std::size_t nodes) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->metadata.nodes_executed, nodes);
    EXPECT_EQ(r->results.size(), nodes);
    EXPECT_EQ(r->metadata.node_durations.size(), nodes);
  };
  core::ValueMap inputs;
  inputs.insert("x", Value(1));
  for (int round = 0; round < 2; ++round) {
    check(rt->execute_blocking(*wide_wf, inputs), 5);
    check(rt->execute_blocking(*lone_wf, inputs), 1);
  }
  auto lone_run = rt->execute_blocking(*lone_wf, inputs);
  ASSERT_TRUE(lone_run.has_value());
  const Value* x = lone_run->results.at("only").get("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(*x, Value(1));

  // A waiting node holds the only permit for 300 ms.
  std::expected<ExecutionResult, RuntimeError> waited = std::unexpected(RuntimeError::internal("not run"));
  std::thread holder([&] { waited = rt->execute_blocking(level_of_waits(1, 300), {}); });
  while (rt->in_flight_count() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  check(rt->execute_blocking(*wide_wf, inputs), 5);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  holder.join();
  check(waited, 2);
  // And the permit came back from both.
  check(rt->execute_blocking(level_of_waits(2, 1), {}), 3);
  EXPECT_EQ(rt->metrics().nodes_failed(), 0u);
}

// Nodes without incoming routes get their configuration overridden by the workflow inputs,
// however they run: inline, as direct asynchronous bodies, on the blocking pool under a time
// limit, or around the store steps; a gate among them is asked with those inputs.
TEST_F(LevelDriveTest, NodesWithoutRoutesGetConfigurationAndWorkflowInputsOnEveryPath) {
  const core::ValueMap plain_config{{"c", Value(1)}, {"x", Value("config")}, {"zz", Value::array({1})}};
  // More keys than the workflow inputs, two of them given there too.
  const core::ValueMap wide_config{{"a", Value(0)},      {"data", Value("config")}, {"m", Value::array({2})},
                                   {"x", Value("config")}, {"y", Value(3)}};
  const core::ValueMap gate_config{
      {"when", Value(core::ValueMap{{"input", Value("go")}, {"truthy", Value(true)}})}};
  const core::ValueMap wait_config{{"duration_ms", Value(1)}};
  const auto merged = [](core::ValueMap config, const core::ValueMap& given) {
    for (const auto& [k, v] : given) config.insert(k, v);
    return config;
  };
  struct Case {
    const char* what;
    bool with_wait;
    RuntimeConfig config;
    bool idempotency_store;
  };
  RuntimeConfig timed;
  timed.node_timeout = core::Duration::from_chrono(std::chrono::seconds(60));
  RuntimeConfig keyed;
  keyed.idempotency_strategy = core::IdempotencyKeyStrategy::execution_scoped();
  const Case cases[] = {
      {"synchronous only", false, {}, false},
      {"beside an asynchronous node", true, {}, false},
      {"under a time limit", true, timed, false},
      {"with an idempotency store", true, keyed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::WorkflowBuilder b;
    b.add_node("NoOpNode", "plain", plain_config);
    b.add_node("NoOpNode", "bare", {});
    b.add_node("NoOpNode", "wide", wide_config);
    b.add_node("GateNode", "gate", gate_config);
    if (c.with_wait) b.add_node("WaitNode", "wait", wait_config);
    auto wf = std::move(b).build(*registry_);
    ASSERT_TRUE(wf.has_value()) << wf.error().message();
    auto rt = runtime(c.config);
    if (c.idempotency_store) rt->set_idempotency_store(std::make_shared<stores::InMemoryIdempotencyStore>());
    for (const bool go : {true, false, true}) {
      const core::ValueMap given{{"data", Value(core::ValueMap{{"k", Value("v")}})},
                                 {"go", Value(go)},
                                 {"x", Value(2)}};
      auto r = rt->execute_blocking(*wf, given);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->results.at("plain"), merged(plain_config, given));
      EXPECT_EQ(r->results.at("bare"), given);
      EXPECT_EQ(r->results.at("wide"), merged(wide_config, given));
      // A closed gate is skipped; an open one passes its inputs on.
      EXPECT_EQ(r->results.contains("gate"), go);
      if (go) {
        EXPECT_EQ(r->results.at("gate"), merged(gate_config, given));
      }
      if (c.with_wait) {
        EXPECT_EQ(*r->results.at("wait").get("data"), *given.get("data"));
      }
      EXPECT_EQ(r->metadata.nodes_executed, (c.with_wait ? 4u : 3u) + (go ? 1u : 0u));
    }
  }
}

}  // namespace
}  // namespace rudivir::runtime
