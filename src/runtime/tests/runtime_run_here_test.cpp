// Runs taken right on the calling thread (Runtime::try_execute_here): the same result, error,
// counters and terminal steps as the awaited run, and nothing at all done for a run that might
// have to wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/sleep.h"
#include "core/async_node.h"
#include "core/workflow_builder.h"
#include "events/in_memory_event_bus.h"
#include "runtime/runtime.h"
#include "runtime/tests/runtime_test_support.h"
#include "stores/in_memory_dlq.h"
#include "stores/in_memory_execution_store.h"
#include "stores/in_memory_history_store.h"
#include "stores/in_memory_idempotency_store.h"

namespace rudivir::runtime {
namespace {

using core::NodeError;
using core::ParamDef;
using core::Value;
using core::ValueMap;
using namespace std::chrono_literals;
using namespace testing;

// Shared by the node types below, which declare no ports at all; the routes in these tests still
// name "out" and "in", and the nodes look those keys up themselves.
std::span<const ParamDef> no_params() { return {}; }

// out = in (or the workflow input "k") + 1; fails when configured to, throws when asked.
class StepNode : public core::Node {
 public:
  // "mode" is optional and must be a string when given. Left out, mode_ stays empty, matches
  // neither special mode, and the node does its sum.
  explicit StepNode(ValueMap config) {
    if (const Value* m = config.get("mode")) mode_ = std::string(*m->as_str());
  }
  std::string_view type_name() const noexcept override { return "Step"; }
  std::span<const ParamDef> input_params() const noexcept override { return no_params(); }
  std::span<const ParamDef> output_params() const noexcept override { return no_params(); }
  // A missing "in" or "k", or one that is not an integer, counts as 0, and the two are added
  // together. With k = 5 a first step gives 0 + 5 + 1 = 6; a step fed by it gets in = 6 and gives
  // 7.
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext&, ValueMap inputs) const override {
    if (mode_ == "fail") return std::unexpected(NodeError::execution_failed("boom"));
    if (mode_ == "throw") throw std::runtime_error("thrown");
    std::int64_t in = 0;
    if (const Value* v = inputs.get("in")) in = v->as_integer().value_or(0);
    if (const Value* v = inputs.get("k")) in += v->as_integer().value_or(0);
    return ValueMap{{"out", Value(in + 1)}};
  }

 private:
  std::string mode_;
};

// A gate closed or inert by its configuration.
class VerdictGate : public core::Node {
 public:
  // The configuration must hold a string under "verdict"; every string other than "closed" makes
  // the gate inert.
  explicit VerdictGate(ValueMap config) : closed_(*config.get("verdict")->as_str() == "closed") {}
  std::string_view type_name() const noexcept override { return "Verdict"; }
  std::span<const ParamDef> input_params() const noexcept override { return no_params(); }
  std::span<const ParamDef> output_params() const noexcept override { return no_params(); }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext&, ValueMap) const override {
    return ValueMap{{"out", Value(1)}};
  }
  // The verdict depends on the configuration alone, so the inputs of a run cannot open this gate.
  core::GateVerdict gate(const ValueMap&) const override {
    return closed_ ? core::GateVerdict::closed() : core::GateVerdict::inert();
  }

 private:
  bool closed_;
};

// What a Probe node saw of its thread and run; it cancels its run when told to.
struct ProbeLog {
  // Atomic because a node body may run on another thread than the test that sets and reads the
  // flags.
  std::atomic<bool> driving{false};
  std::atomic<bool> cancel_run{false};
  // Set by the test before a run that cancels, since the node calls cancel through it.
  std::shared_ptr<Runtime> runtime;
};
// Global because a probe node is constructed from its configuration alone, which leaves a test no
// other way to reach it. It outlives each test, so TearDown resets it.
ProbeLog probe_log;

// Reports through probe_log instead of its output, so a test can look at the thread state after
// the run has ended.
class ProbeNode : public core::Node {
 public:
  explicit ProbeNode(ValueMap) {}
  std::string_view type_name() const noexcept override { return "Probe"; }
  std::span<const ParamDef> input_params() const noexcept override { return no_params(); }
  std::span<const ParamDef> output_params() const noexcept override { return no_params(); }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext& ctx, ValueMap) const override {
    probe_log.driving = core::async::drives_caller_loop();
    if (probe_log.cancel_run) {
      // The run cancels itself by its own id, which works only if it is already registered as in
      // flight while its nodes run. The node then still returns a value, so a failed run comes
      // from the cancellation and not from this node.
      EXPECT_TRUE(probe_log.runtime->cancel(ctx.run_id));
    }
    return ValueMap{{"out", Value(1)}};
  }
};

// Finishes without ever suspending, yet is an asynchronous node by type. A run holding it must be
// left alone because of the node's kind, not because it really waited.
class AsyncStep : public core::AsyncNode {
 public:
  explicit AsyncStep(ValueMap) {}
  std::string_view type_name() const noexcept override { return "AsyncStep"; }
  std::span<const ParamDef> input_params() const noexcept override { return no_params(); }
  std::span<const ParamDef> output_params() const noexcept override { return no_params(); }
  boost::asio::awaitable<std::expected<ValueMap, NodeError>> execute_async(const core::ExecutionContext&,
                                                                           ValueMap) const override {
    co_return ValueMap{{"out", Value(1)}};
  }
};

// Registers the node types on the fixture's registry before each test, so workflows can name them
// by the strings given here.
class RunHereTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry->register_factory(std::make_unique<Factory<StepNode>>("Step")));
    ASSERT_TRUE(registry->register_factory(std::make_unique<Factory<VerdictGate>>("Verdict")));
    ASSERT_TRUE(registry->register_factory(std::make_unique<Factory<ProbeNode>>("Probe")));
    ASSERT_TRUE(registry->register_factory(std::make_unique<Factory<AsyncStep>>("AsyncStep")));
    // The factory shares the start signal with the fixture, which lets a test learn that a Hang
    // body is running.
    ASSERT_TRUE(registry->register_factory(
        std::make_unique<HangFactory>("Hang", hang_started)));
  }
  // Without this the global would keep the runtime alive past the test, and a leftover cancel_run
  // would make later probe nodes cancel their runs.
  void TearDown() override {
    probe_log.cancel_run = false;
    probe_log.runtime.reset();
  }

  std::shared_ptr<StartSignal> hang_started = std::make_shared<StartSignal>();
};

// No node here reads "nested"; it puts a map inside the inputs, so comparing them after an attempt
// also covers a nested value.
ValueMap inputs_k(std::int64_t k) { return ValueMap{{"k", Value(k)}, {"nested", Value(ValueMap{{"x", Value(1)}})}}; }

// Runs each workflow shape once by either way, on two runtimes of their own, so that the counters
// of one run can be compared directly with those of the other.
TEST_F(RunHereTest, RunTakenHereMatchesTheAwaitedRun) {
  struct Case {
    const char* name;
    std::function<void(core::WorkflowBuilder&)> shape;
  };
  const std::vector<Case> cases = {
      {"one node", [](core::WorkflowBuilder& b) { b.add_node("Step", "a", {}); }},
      {"chain and a sibling",
       [](core::WorkflowBuilder& b) {
         // The chain is a, b, c, but b is added first, so the order of adding differs from the
         // order the routes demand.
         b.add_node("Step", "b", {}).add_node("Step", "a", {}).add_node("Step", "c", {});
         b.connect("a", "out", "b", "in").connect("b", "out", "c", "in");
       }},
      {"closed and inert gates",
       [](core::WorkflowBuilder& b) {
         // "after" is fed only by the closed gate, while the inert gate feeds nothing; both ways
         // must agree on which nodes are skipped and which gates are listed as inert.
         b.add_node("Verdict", "shut", {{"verdict", Value("closed")}})
             .add_node("Verdict", "idle", {{"verdict", Value("inert")}})
             .add_node("Step", "after", {});
         b.connect("shut", "out", "after", "in");
       }},
      {"failing node",
       [](core::WorkflowBuilder& b) {
         // The first node succeeds before the second fails, so the node counters are compared for
         // a run that ended part way.
         b.add_node("Step", "a", {}).add_node("Step", "x", {{"mode", Value("fail")}});
         b.connect("a", "out", "x", "in");
       }},
      {"throwing node", [](core::WorkflowBuilder& b) { b.add_node("Step", "x", {{"mode", Value("throw")}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::WorkflowBuilder b;
    c.shape(b);
    const core::WorkflowHandle wf = build(std::move(b));
    auto here_rt = runtime();
    auto awaited_rt = runtime();
    ValueMap in = inputs_k(5);
    auto here = here_rt->try_execute_here(wf, in);
    // Two layers of result: the outer one is empty when the run was not taken here, the inner one
    // holds the run's result or its error. A failing workflow must therefore still fill the outer
    // one.
    ASSERT_TRUE(here.has_value());
    auto awaited = awaited_rt->execute_blocking(wf, inputs_k(5));
    ASSERT_EQ(here->has_value(), awaited.has_value());
    if (awaited) {
      const ExecutionResult& h = **here;
      EXPECT_EQ(h.results, awaited->results);
      EXPECT_EQ(h.skipped, awaited->skipped);
      EXPECT_EQ(h.inert_gates, awaited->inert_gates);
      EXPECT_EQ(h.metadata.nodes_executed, awaited->metadata.nodes_executed);
      EXPECT_EQ(h.metadata.levels_executed, awaited->metadata.levels_executed);
      ASSERT_EQ(h.metadata.node_durations.size(), awaited->metadata.node_durations.size());
      // Only the ids are compared, since the measured times differ from run to run.
      for (const auto& [id, d] : awaited->metadata.node_durations) EXPECT_TRUE(h.metadata.node_durations.contains(id));
      EXPECT_EQ(h.run_id.size(), 36u);
      // Each run gets an id of its own, so this is the one field that must differ.
      EXPECT_NE(h.run_id, awaited->run_id);
    } else {
      EXPECT_EQ((*here).error().message(), awaited.error().message());
    }
    // Whether the run succeeded or failed, it is counted as started once, leaves the in-flight
    // registry, and is not counted as abandoned.
    for (const auto* rt : {here_rt.get(), awaited_rt.get()}) {
      EXPECT_EQ(rt->in_flight_count(), 0u);
      EXPECT_EQ(rt->metrics().workflows_started(), 1u);
      EXPECT_EQ(rt->metrics().workflows_abandoned(), 0u);
    }
    // Compared with each other and not with fixed numbers, because the cases include both
    // completed and failed runs.
    EXPECT_EQ(here_rt->metrics().workflows_completed(), awaited_rt->metrics().workflows_completed());
    EXPECT_EQ(here_rt->metrics().workflows_failed(), awaited_rt->metrics().workflows_failed());
    EXPECT_EQ(here_rt->metrics().nodes_executed(), awaited_rt->metrics().nodes_executed());
    EXPECT_EQ(here_rt->metrics().nodes_failed(), awaited_rt->metrics().nodes_failed());
  }
}

TEST_F(RunHereTest, EveryNodeOfChainsOfAnyLengthHasItsOutputAndDuration) {
  // Lengths on both sides of the node slots a run state holds in place.
  const auto node_id = [](int i) { return std::string{'s', static_cast<char>('0' + i)}; };
  // Ids are "s" and one digit, which limits the index to 9; the longest chain here ends at "s8".
  for (int length = 1; length <= 9; ++length) {
    SCOPED_TRACE(length);
    core::WorkflowBuilder b;
    for (int i = 0; i < length; ++i) {
      b.add_node("Step", node_id(i), {});
      if (i > 0) b.connect(node_id(i - 1), "out", node_id(i), "in");
    }
    const core::WorkflowHandle wf = build(std::move(b));
    // Both runs share this runtime, so the awaited one also shows that the run taken here left it
    // usable.
    auto rt = runtime();
    ValueMap in = inputs_k(5);
    auto here = rt->try_execute_here(wf, in);
    ASSERT_TRUE(here.has_value());
    ASSERT_TRUE(here->has_value());
    auto awaited = rt->execute_blocking(wf, inputs_k(5));
    ASSERT_TRUE(awaited.has_value());
    // The same checks apply to both results. For a chain of three, "s0", "s1" and "s2" must hold
    // 6, 7 and 8, so a lost or swapped output shows up as a wrong number.
    for (const ExecutionResult* result : {&**here, &*awaited}) {
      ASSERT_EQ(result->results.size(), static_cast<std::size_t>(length));
      ASSERT_EQ(result->metadata.node_durations.size(), static_cast<std::size_t>(length));
      for (int i = 0; i < length; ++i) {
        const std::string id = node_id(i);
        // Must stop the test on failure, because the lookup by id that follows needs the entry to
        // exist.
        ASSERT_TRUE(result->results.contains(id)) << id;
        // The first step adds 1 to "k" (5), each later one 1 to the step before it.
        EXPECT_EQ(result->results.at(id).get("out")->as_integer(), 6 + i) << id;
        EXPECT_TRUE(result->metadata.node_durations.contains(id)) << id;
      }
      EXPECT_EQ(result->metadata.nodes_executed, static_cast<std::uint64_t>(length));
    }
    EXPECT_EQ((*here)->results, awaited->results);
    EXPECT_EQ(rt->in_flight_count(), 0u);
  }
}

// A refusal is a final answer, unlike a run that might have to wait: the outer result is filled
// and holds the error, so the caller has no reason to try again by awaiting.
TEST_F(RunHereTest, RefusedRunIsRefusedHereAsWhenAwaited) {
  struct Case {
    const char* name;
    std::function<void(RuntimeConfig&)> config;
    std::function<void(Runtime&)> prepare;
  };
  const std::vector<Case> cases = {
      {"draining", [](RuntimeConfig&) {}, [](Runtime& rt) { rt.start_draining(); }},
      {"too many nodes", [](RuntimeConfig& c) { c.max_nodes_per_workflow = 1; }, [](Runtime&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig config;
    c.config(config);
    auto here_rt = runtime(config);
    auto awaited_rt = runtime(config);
    c.prepare(*here_rt);
    c.prepare(*awaited_rt);
    core::WorkflowBuilder b;
    // Two nodes without a route between them, one more than the limit of 1 in the second case; the
    // draining case would refuse a workflow of any size.
    b.add_node("Step", "a", {}).add_node("Step", "b", {});
    const core::WorkflowHandle wf = build(std::move(b));
    ValueMap in = inputs_k(1);
    auto here = here_rt->try_execute_here(wf, in);
    ASSERT_TRUE(here.has_value());
    ASSERT_FALSE(here->has_value());
    auto awaited = awaited_rt->execute_blocking(wf, inputs_k(1));
    ASSERT_FALSE(awaited.has_value());
    EXPECT_EQ(here->error().message(), awaited.error().message());
    // The refusal comes before the run is counted, so it shows up neither as started nor as
    // failed.
    EXPECT_EQ(here_rt->metrics().workflows_started(), 0u);
    EXPECT_EQ(here_rt->metrics().workflows_failed(), 0u);
    EXPECT_EQ(here_rt->in_flight_count(), 0u);
  }
}

// Each case adds one reason why a run could have to wait, to a workflow of a single node. The
// attempt must then return an empty outer result and change nothing, so the caller can await the
// same run with the same inputs.
TEST_F(RunHereTest, RunThatMightWaitIsLeftUntouched) {
  struct Case {
    const char* name;
    const char* node_type;
    std::function<void(RuntimeConfig&)> config;
    std::function<void(Runtime&)> attach;
  };
  const auto none = [](RuntimeConfig&) {};
  const auto nothing = [](Runtime&) {};
  const std::vector<Case> cases = {
      {"asynchronous node", "AsyncStep", none, nothing},
      {"node time limit", "Step", [](RuntimeConfig& c) { c.node_timeout = core::Duration::from_secs(5); }, nothing},
      {"one node's time limit", "Step",
       [](RuntimeConfig& c) { c.node_timeouts.insert_or_assign("a", core::Duration::from_secs(5)); }, nothing},
      {"run time limit", "Step", [](RuntimeConfig& c) { c.workflow_timeout = core::Duration::from_secs(5); },
       nothing},
      {"longest run", "Step", [](RuntimeConfig& c) { c.max_workflow_duration = core::Duration::from_secs(5); },
       nothing},
      {"workflow permits", "Step", [](RuntimeConfig& c) { c.max_concurrent_workflows = 2; }, nothing},
      {"event bus", "Step", none,
       [](Runtime& rt) { rt.set_event_bus(std::make_shared<events::InMemoryEventBus>()); }},
      {"execution store", "Step", none,
       [](Runtime& rt) { rt.set_execution_store(std::make_shared<stores::InMemoryExecutionStore>()); }},
      {"history store", "Step", none,
       [](Runtime& rt) { rt.set_history_store(std::make_shared<stores::InMemoryHistoryStore>()); }},
      {"idempotency store", "Step",
       [](RuntimeConfig& c) { c.idempotency_strategy = core::IdempotencyKeyStrategy::execution_scoped(); },
       [](Runtime& rt) { rt.set_idempotency_store(std::make_shared<stores::InMemoryIdempotencyStore>()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig config;
    c.config(config);
    auto rt = runtime(config);
    c.attach(*rt);
    core::WorkflowBuilder b;
    b.add_node(c.node_type, "a", {});
    const core::WorkflowHandle wf = build(std::move(b));
    ValueMap in = inputs_k(5);
    EXPECT_FALSE(rt->try_execute_here(wf, in).has_value());
    // The inputs are passed as a variable and must come back whole, since the awaited run below is
    // given this same map.
    EXPECT_EQ(in, inputs_k(5));
    EXPECT_EQ(rt->metrics().workflows_started(), 0u);
    // Such a run still runs as it always has.
    auto awaited = rt->execute_blocking(wf, std::move(in));
    ASSERT_TRUE(awaited.has_value()) << awaited.error().message();
    // The count goes from 0 to 1, so it belongs to the awaited run alone and the attempt added
    // nothing.
    EXPECT_EQ(rt->metrics().workflows_started(), 1u);
  }
}

// With one node permit in total, a hanging node on another thread leaves none for this run. The
// attempt must give up at once instead of blocking the calling thread.
TEST_F(RunHereTest, RunWaitsForNoNodePermitHeldElsewhere) {
  RuntimeConfig config;
  config.max_concurrent_nodes = 1;
  auto rt = runtime(config);
  core::WorkflowBuilder hang;
  hang.add_node("Hang", "h", {});
  const core::WorkflowHandle hanging = build(std::move(hang));
  // The outcome is dropped because this run can only end by the cancellation below.
  std::thread holder([&] { (void)rt->execute_blocking(hanging, {}); });
  // Waits until the Hang body has started, and so holds the permit; an attempt made earlier could
  // find the permit free and be taken.
  ASSERT_TRUE(hang_started->wait_beyond(0));
  core::WorkflowBuilder b;
  b.add_node("Step", "a", {});
  const core::WorkflowHandle wf = build(std::move(b));
  ValueMap in = inputs_k(1);
  EXPECT_FALSE(rt->try_execute_here(wf, in).has_value());
  EXPECT_EQ(in, inputs_k(1));
  // The one run in flight is the hanging one; the attempt left no entry of its own.
  EXPECT_EQ(rt->in_flight_count(), 1u);
  // Must come before the join, as the holder thread returns only once its run is cancelled.
  for (const std::string& id : rt->in_flight_run_ids()) rt->cancel(id);
  holder.join();
  // The permit is back: the run is taken here now.
  auto here = rt->try_execute_here(wf, in);
  ASSERT_TRUE(here.has_value());
  ASSERT_TRUE(here->has_value());
  // The inputs survived the first attempt, so k is still 1 and the step gives 0 + 1 + 1 = 2.
  EXPECT_EQ(out_of(**here, "a"), 2);
}

TEST_F(RunHereTest, NodesSeeTheirThreadDriveItsOwnLoopAndMayCancelTheRun) {
  auto rt = runtime();
  probe_log.runtime = rt;
  core::WorkflowBuilder b;
  // The probe needs a node after it: the cancellation it requests is noticed before the next
  // level, which here holds "after".
  b.add_node("Probe", "p", {}).add_node("Step", "after", {}).connect("p", "out", "after", "in");
  const core::WorkflowHandle wf = build(std::move(b));

  ValueMap in;
  // Cleared first so that a true value afterwards can only come from this run's probe.
  probe_log.driving = false;
  ASSERT_TRUE(rt->try_execute_here(wf, in).has_value());
  EXPECT_TRUE(probe_log.driving);
  // The state lasts only as long as the run; once the call returns, the thread no longer counts as
  // driving a loop.
  EXPECT_FALSE(core::async::drives_caller_loop());

  // A cancel by request reaches the run through the in-flight registry, ends it before its
  // next level, and takes the terminal steps of a cancelled run (the checkpoint purge).
  probe_log.cancel_run = true;
  auto cancelled = rt->try_execute_here(wf, in);
  // The run was taken and then cancelled, so the outer result is filled and the cancellation is
  // the inner error.
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->has_value());
  // cancel_run is still set, so the probe cancels this awaited run too and the two messages can be
  // compared.
  auto awaited = rt->execute_blocking(wf, {});
  ASSERT_FALSE(awaited.has_value());
  EXPECT_EQ(cancelled->error().message(), awaited.error().message());
  EXPECT_EQ(rt->in_flight_count(), 0u);
  EXPECT_EQ(rt->metrics().workflows_abandoned(), 0u);
  // The two cancelled runs count as failed, one taken here and one awaited; the first run, without
  // a cancel, does not.
  EXPECT_EQ(rt->metrics().workflows_failed(), 2u);
}

TEST_F(RunHereTest, FailedRunTakenHereIsDeadLettered) {
  auto rt = runtime();
  auto dlq = std::make_shared<stores::InMemoryDlq>();
  // Unlike the stores and the event bus in the cases above, a dead letter queue does not keep a
  // run from being taken here.
  rt->set_dead_letter_queue(dlq);
  core::WorkflowBuilder b;
  b.add_node("Step", "a", {}).add_node("Step", "x", {{"mode", Value("fail")}}).connect("a", "out", "x", "in");
  const core::WorkflowHandle wf = build(std::move(b));
  ValueMap in = inputs_k(2);
  auto here = rt->try_execute_here(wf, in);
  ASSERT_TRUE(here.has_value());
  ASSERT_FALSE(here->has_value());
  EXPECT_EQ(here->error().message(), "node 'x' failed");
  // The queue's calls are awaitable, so the test drives them to their end on the runtime's host.
  auto entries = core::async::block_on(rt->host(), dlq->peek(10));
  // The first check is for block_on itself, the second for the queue's own answer.
  ASSERT_TRUE(entries.has_value() && entries->has_value());
  // One entry for the whole run: the node that succeeded before the failure adds none.
  ASSERT_EQ(entries->value().size(), 1u);
  EXPECT_EQ(entries->value().front().error, "node 'x' failed");
  EXPECT_EQ(entries->value().front().run_id.size(), 36u);
  EXPECT_EQ(rt->in_flight_count(), 0u);
  EXPECT_EQ(rt->metrics().workflows_abandoned(), 0u);

  // A completed run pushes nothing.
  core::WorkflowBuilder ok;
  ok.add_node("Step", "a", {});
  ValueMap more = inputs_k(2);
  auto done = rt->try_execute_here(build(std::move(ok)), more);
  ASSERT_TRUE(done.has_value() && done->has_value());
  // Still the single entry left by the failed run above.
  EXPECT_EQ(core::async::block_on(rt->host(), dlq->len())->value(), 1u);
}

}  // namespace
}  // namespace rudivir::runtime
