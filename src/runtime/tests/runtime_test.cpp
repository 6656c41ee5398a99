/*
 * Builds small workflows from purpose-made nodes, runs them through a real runtime, and checks
 * results, skip reasons, error texts and counters. A builder yields a workflow, a runtime is made
 * from a config, execute_blocking carries the run to its end, and the assertions read the returned
 * result or error along with the runtime's metrics. The fixture's registry maps type names to node
 * factories, so a test that brings its own node must register it before the workflow runs. Tests
 * that cancel a run or compete for a permit use a second thread, because the call blocks its
 * caller.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/async/block_on.h"
#include "core/async/sleep.h"
#include "core/async_node.h"
#include "core/workflow_builder.h"
#include "core/async/executor_host.h"
#include "events/in_memory_event_bus.h"
#include "runtime/tests/runtime_test_support.h"
#include "stores/in_memory_dlq.h"
#include "stores/in_memory_execution_store.h"

namespace rudivir::runtime {
namespace {

using core::NodeError;
using core::ParamDef;
using core::Value;
using core::ValueMap;
using namespace std::chrono_literals;
using namespace testing;

// ---------------------------------------------------------------------------------------------
// Test nodes

// "in" plus the node's own settings, which reach it merged into its inputs.
std::span<const ParamDef> params_with(const char* setting) {
  // The returned span points into a vector held by this map, so the map has to be static. std::map
  // leaves its elements in place when others are inserted, which keeps earlier spans valid as new
  // settings are added. The mutex covers calls from several threads, since the nodes' input_params
  // use this list.
  static std::map<std::string, std::vector<ParamDef>> lists;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& list = lists[setting];
  // An empty list means the first call for this setting. Filling it just once matters: assigning
  // again could move the storage under spans already handed out.
  if (list.empty()) {
    list = {ParamDef{.name = core::SharedText("in")}, ParamDef{.name = core::SharedText(setting)}};
  }
  return list;
}

// out = in + config "add" (integers; a missing input counts as 0).
class AddNode : public core::Node {
 public:
  // Without "add" the node adds 1, not 0, so a node configured with {} still changes its input: a
  // lone one run without inputs outputs 1. A given "add" has to be an integer, because the
  // conversion result is dereferenced directly.
  explicit AddNode(ValueMap config) : add_(config.get("add") ? *config.get("add")->as_integer() : 1) {}
  std::string_view type_name() const noexcept override { return "Add"; }
  std::span<const ParamDef> input_params() const noexcept override { return params_with("add"); }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext&,
                                             ValueMap inputs) const override {
    std::int64_t in = 0;
    // A value that is not an integer counts as 0, just like an absent one, so this node does not
    // fail on bad input.
    if (const Value* v = inputs.get("in")) in = v->as_integer().value_or(0);
    return ValueMap{{"out", Value(in + add_)}};
  }

 private:
  std::int64_t add_;
};

// Requires "in"; fails or throws on request.
class StrictNode : public core::Node {
 public:
  // Without "mode" the string stays empty, matches none of the modes in execute, and the node
  // simply passes its input on.
  explicit StrictNode(ValueMap config) {
    if (const Value* m = config.get("mode")) mode_ = std::string(*m->as_str());
  }
  std::string_view type_name() const noexcept override { return "Strict"; }
  std::span<const ParamDef> input_params() const noexcept override {
    // "in" is marked required so that tests can see what the runtime does with a wired input that
    // receives no value. "mode" has to be listed too: a connected node is refused when its
    // configuration holds a name that is neither declared nor wired.
    static const std::vector<ParamDef> params = {
        ParamDef{.name = core::SharedText("in"), .required = true},
        ParamDef{.name = core::SharedText("mode")}};
    return params;
  }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext& ctx,
                                             ValueMap inputs) const override {
    if (mode_ == "fail") return std::unexpected(NodeError::execution_failed("boom"));
    if (mode_ == "throw") throw std::runtime_error("thrown");
    // Cancels its token and then reports success, so the outcome depends on the runtime looking at
    // the token after the node returns. NodeCancellingItsOwnTokenFailsOnlyThatNode expects
    // Cancelled here despite the successful return.
    if (mode_ == "cancel_self") {
      ctx.cancellation.cancel();
      return ValueMap{};
    }
    // Outputs null when "in" is absent. That happens when the runtime is told to evaluate nodes
    // whatever their inputs, and it leaves a result the test can find.
    return ValueMap{{"out", inputs.get("in") ? *inputs.get("in") : Value()}};
  }

 private:
  std::string mode_;
};

// A gate whose verdict is its configuration's "verdict".
class TestGate : public core::Node {
 public:
  // "verdict" must be present and a string, as both the lookup and the conversion are dereferenced
  // unchecked.
  explicit TestGate(ValueMap config) : verdict_(std::string(*config.get("verdict")->as_str())) {}
  std::string_view type_name() const noexcept override { return "TestGate"; }
  std::span<const ParamDef> input_params() const noexcept override { return params_with("verdict"); }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext&,
                                             ValueMap inputs) const override {
    // The node's own output is separate from its verdict: it forwards "in", or 1 without one, and
    // gate alone decides what becomes of the nodes behind it.
    return ValueMap{{"out", inputs.get("in") ? *inputs.get("in") : Value(1)}};
  }
  // The inputs are ignored, so a test picks the outcome through configuration alone. A string that
  // is not matched, such as "undetermined", falls through to the last line and reports the absent
  // input "x", which the gate test then looks for in the error text.
  core::GateVerdict gate(const ValueMap&) const override {
    if (verdict_ == "open") return core::GateVerdict::open();
    if (verdict_ == "closed") return core::GateVerdict::closed();
    if (verdict_ == "inert") return core::GateVerdict::inert();
    if (verdict_ == "throw") throw std::runtime_error("gate thrown");
    return core::GateVerdict::undetermined(core::GateInputAbsent{core::SharedText("x")});
  }

 private:
  std::string verdict_;
};

// Waits for config "ms" milliseconds (forever without it), honouring cancellation.
class WaitTestNode : public core::AsyncNode {
 public:
  // An absent "ms" leaves -1, which execute_async reads as a wait with no practical end. Zero is a
  // real setting and means no delay.
  explicit WaitTestNode(ValueMap config) {
    if (const Value* ms = config.get("ms")) ms_ = *ms->as_integer();
  }
  std::string_view type_name() const noexcept override { return "Wait"; }
  std::span<const ParamDef> input_params() const noexcept override { return params_with("ms"); }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  boost::asio::awaitable<std::expected<ValueMap, NodeError>> execute_async(
      const core::ExecutionContext&, ValueMap) const override {
    // "Forever" is a 24 hour sleep. It is far beyond every limit used in these tests, so such a
    // node ends through a time-out or a cancel and not by itself.
    const auto d = ms_ < 0 ? std::chrono::steady_clock::duration(std::chrono::hours(24))
                           : std::chrono::milliseconds(ms_);
    auto sleeping = core::async::sleep_for(d);
    auto slept = co_await std::move(sleeping);
    // A sleep that was cut short comes back as a failed result, not as an exception. Turning it
    // into a Cancelled error is what lets a blocked wait end as soon as its run or node is
    // stopped.
    if (!slept) co_return std::unexpected(NodeError::cancelled());
    co_return ValueMap{{"out", Value(true)}};
  }

 private:
  std::int64_t ms_ = -1;
};

// Throws after a suspension, so the exception comes out of a resumed coroutine and not out of the
// first call into the node. This is a different path from StrictNode's "throw" mode, which throws
// inside a plain function call.
class ThrowingAsyncNode : public core::AsyncNode {
 public:
  explicit ThrowingAsyncNode(ValueMap) {}
  std::string_view type_name() const noexcept override { return "AsyncThrow"; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  boost::asio::awaitable<std::expected<ValueMap, NodeError>> execute_async(
      const core::ExecutionContext&, ValueMap) const override {
    co_await core::async::sleep_for(1ms);
    throw std::logic_error("async thrown");
  }
};

// Makes a new registry on each call. The fixture object is built anew for each test, so factories
// that one test adds do not show up in another, and the same type name can be registered in
// several tests.
std::shared_ptr<core::NodeRegistry> test_registry() {
  auto r = std::make_shared<core::NodeRegistry>();
  (void)r->register_factory(std::make_unique<Factory<AddNode>>("Add"));
  (void)r->register_factory(std::make_unique<Factory<StrictNode>>("Strict"));
  (void)r->register_factory(std::make_unique<Factory<TestGate>>("TestGate"));
  (void)r->register_factory(std::make_unique<Factory<WaitTestNode>>("Wait"));
  (void)r->register_factory(std::make_unique<Factory<ThrowingAsyncNode>>("AsyncThrow"));
  return r;
}

class RuntimeTest : public RuntimeFixture {
 protected:
  RuntimeTest() { registry = test_registry(); }
};

// "na", "nb", ...: a node id (built without operator+, which GCC 12 warns on falsely here).
std::string nid(char prefix, int i) {
  // The parentheses select the constructor taking a count and a character; braces would make a
  // string of two characters. The index becomes a letter, so nid('p', 2) is "pc", and an index has
  // to stay below 26 to give a lowercase letter.
  std::string id(1, prefix);
  id.push_back(static_cast<char>('a' + i));
  return id;
}

// ---------------------------------------------------------------------------------------------

TEST_F(RuntimeTest, AcyclicChainPassesOutputsAlongAndCountsEverything) {
  // Distinct powers of ten show which nodes contributed: 5 + 1 = 6 at a, 6 + 10 = 16 at b, 16 +
  // 100 = 116 at c. Had the workflow input 5 also reached b or c, their sums would differ. A chain
  // of three nodes makes three levels of one node each.
  core::WorkflowBuilder b;
  b.add_node("Add", "a", {{"add", Value(1)}})
      .add_node("Add", "b", {{"add", Value(10)}})
      .add_node("Add", "c", {{"add", Value(100)}})
      .connect("a", "out", "b", "in")
      .connect("b", "out", "c", "in");
  auto wf = build(std::move(b));
  auto rt = runtime();
  auto r = rt->execute_blocking(wf, ValueMap{{"in", Value(5)}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Workflow inputs reach only the node without incoming routes.
  EXPECT_EQ(out_of(*r, "a"), 6);
  EXPECT_EQ(out_of(*r, "b"), 16);
  EXPECT_EQ(out_of(*r, "c"), 116);
  EXPECT_EQ(r->metadata.nodes_executed, 3u);
  EXPECT_EQ(r->metadata.levels_executed, 3u);
  EXPECT_EQ(r->metadata.node_durations.size(), 3u);
  EXPECT_EQ(r->run_id.size(), 36u);
  EXPECT_EQ(rt->metrics().workflows_started(), 1u);
  EXPECT_EQ(rt->metrics().workflows_completed(), 1u);
  EXPECT_EQ(rt->metrics().nodes_executed(), 3u);
  EXPECT_EQ(rt->in_flight_count(), 0u);

  // The same workflow object and runtime serve a second run, which shows that neither is used up
  // by the first and that the run id belongs to the run and not to the workflow.
  auto r2 = rt->execute_blocking(wf, {});
  ASSERT_TRUE(r2.has_value());
  EXPECT_NE(r2->run_id, r->run_id);
}

// Three values compete for t's "in": 99 from its configuration, 1 from x and 2 from y. Strict
// forwards what it gets, so the output names the winner.
TEST_F(RuntimeTest, LaterRouteIntoOneInputWinsAndConfigIsOverlaid) {
  core::WorkflowBuilder b;
  b.add_node("Add", "x", {{"add", Value(1)}})
      .add_node("Add", "y", {{"add", Value(2)}})
      .add_node("Strict", "t", {{"in", Value(99)}})
      .connect("x", "out", "t", "in")
      .connect("y", "out", "t", "in");
  auto r = runtime()->execute_blocking(build(std::move(b)), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(out_of(*r, "t"), 2);  // y's route, connected later, wins over x's and the config
}

// out = its inputs as the runtime gathered them.
class EchoInputsNode : public core::Node {
 public:
  // Declares no inputs although it takes whatever arrives. That works because it is used here
  // without connections, where the runtime does not check input names against the declaration.
  explicit EchoInputsNode(ValueMap) {}
  std::string_view type_name() const noexcept override { return "EchoInputs"; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext&, ValueMap inputs) const override {
    return ValueMap{{"out", Value(std::move(inputs))}};
  }
};

// Changes its input "doc" in place (a key, a push onto its nested "tags") and outputs it.
class MarkDocNode : public core::Node {
 public:
  // "mark" must be configured. It may be any value, including a nested one, and it is copied into
  // the document twice by execute.
  explicit MarkDocNode(ValueMap config) : mark_(*config.get("mark")) {}
  std::string_view type_name() const noexcept override { return "MarkDoc"; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext&, ValueMap inputs) const override {
    // The pointer leads into this node's own inputs, so the edits below happen in place. If the
    // runtime handed out storage shared with other nodes, they would see those edits, which is the
    // situation the next test watches for.
    Value* doc = inputs.get("doc");
    if (doc == nullptr || !doc->is_object()) return std::unexpected(NodeError::missing_input("doc"));
    doc->as_object()->insert("mark", mark_);
    if (Value* tags = doc->as_object()->get("tags"); tags != nullptr && tags->is_array()) {
      tags->as_array()->push_back(mark_);
    }
    // Moves the edited document out instead of copying it. This comes last because doc still
    // points into inputs and is in a moved-from state afterwards.
    return ValueMap{{"out", std::move(*doc)}};
  }

 private:
  Value mark_;
};

// Nodes without routes share the run's inputs: what one changes in its own inputs reaches
// neither another node, nor the caller's values, nor a later run.
TEST_F(RuntimeTest, NodesChangingTheirInputsChangeOnlyTheirOwnCopy) {
  (void)registry->register_factory(std::make_unique<Factory<MarkDocNode>>("MarkDoc"));
  (void)registry->register_factory(std::make_unique<Factory<EchoInputsNode>>("EchoInputs"));
  // The document has a nested array so that a shallow copy is not enough: sharing just "tags"
  // would already spoil another node's result.
  const ValueMap inputs{{"doc", Value(ValueMap{{"id", Value(1)}, {"tags", Value::array({"x"})}})}};
  const ValueMap original = inputs;
  core::WorkflowBuilder b;
  // Marking nodes stand on both sides of the echo, so a leak shows whichever of them runs first.
  // If "second" received what "first" had changed, its tags would be x, a, b instead of x, b. The
  // third mark is itself nested, which checks that its copies under "mark" and in "tags" come out
  // right.
  b.add_node("MarkDoc", "first", {{"mark", Value("a")}})
      .add_node("EchoInputs", "echo", {})
      .add_node("MarkDoc", "second", {{"mark", Value("b")}})
      .add_node("MarkDoc", "third", {{"mark", Value(ValueMap{{"m", Value::array({3})}})}});
  const auto workflow = build(std::move(b));
  const auto marked = [](Value mark) {
    return Value(ValueMap{{"id", Value(1)}, {"mark", mark}, {"tags", Value::array({"x", mark})}});
  };
  // The second pass uses a new runtime with the same workflow and inputs, so a change left behind
  // in the stored configuration or in the caller's values would appear there.
  for (int run = 0; run < 2; ++run) {
    auto r = runtime()->execute_blocking(workflow, inputs);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r->results.at("first").get("out"), marked(Value("a")));
    EXPECT_EQ(*r->results.at("second").get("out"), marked(Value("b")));
    EXPECT_EQ(*r->results.at("third").get("out"), marked(Value(ValueMap{{"m", Value::array({3})}})));
    EXPECT_EQ(*r->results.at("echo").get("out"), Value(original));
    EXPECT_EQ(inputs, original);
  }
}

// A node without routes gets its configuration with the workflow inputs over it, whichever of
// the two is larger, nested values included; the workflow inputs stay as they were for the
// next node.
TEST_F(RuntimeTest, EntryNodeGetsWorkflowInputsOverItsConfiguration) {
  (void)registry->register_factory(std::make_unique<Factory<EchoInputsNode>>("EchoInputs"));
  const Value nested(ValueMap{{"k", Value(core::ValueArray{Value(1), Value("two")})}});
  struct Case {
    const char* what;
    ValueMap config;
    ValueMap inputs;
    ValueMap expected;
  };
  // In the first case the configuration gives a=1, b=2, c=3 and the input replaces b alone,
  // leaving a and c. In the second the sizes are reversed, yet the input's b=20 still beats the
  // configured 2. Precedence must not depend on which map is merged into which, and the empty maps
  // cover both ends.
  const Case cases[] = {
      {"more configuration", {{"a", Value(1)}, {"b", Value(2)}, {"c", Value(3)}}, {{"b", nested}},
       {{"a", Value(1)}, {"b", nested}, {"c", Value(3)}}},
      {"more inputs", {{"b", Value(2)}}, {{"a", nested}, {"b", Value(20)}, {"c", Value(30)}},
       {{"a", nested}, {"b", Value(20)}, {"c", Value(30)}}},
      {"disjoint", {{"z", nested}}, {{"a", Value(1)}}, {{"a", Value(1)}, {"z", nested}}},
      {"no configuration", {}, {{"a", nested}}, {{"a", nested}}},
      {"no inputs", {{"a", nested}}, {}, {{"a", nested}}},
  };
  for (const Case& c : cases) {
    core::WorkflowBuilder b;
    // Two equal nodes take the same workflow inputs. If merging for the first one altered those
    // inputs, the second would receive a different map.
    b.add_node("EchoInputs", "first", c.config).add_node("EchoInputs", "second", c.config);
    auto r = runtime()->execute_blocking(build(std::move(b)), c.inputs);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    for (const char* node : {"first", "second"}) {
      const Value* out = r->results.at(node).get("out");
      ASSERT_NE(out, nullptr) << c.what;
      EXPECT_EQ(*out, Value(c.expected)) << c.what << ", " << node;
    }
  }
}

TEST_F(RuntimeTest, GatesOpenClosedInertAndUndetermined) {
  struct Case {
    std::string verdict;
    bool downstream_runs;
    bool inert;
  };
  // An inert gate lets the nodes behind it run just as an open one does; the difference is that
  // the result lists it among the inert gates. A closed gate is no failure either: the run
  // succeeds and the skipped nodes are recorded.
  for (const Case& c : {Case{"open", true, false}, Case{"closed", false, false},
                        Case{"inert", true, true}}) {
    core::WorkflowBuilder b;
    b.add_node("Add", "src", {})
        .add_node("TestGate", "g", {{"verdict", Value(c.verdict)}})
        .add_node("Add", "d1", {})
        .add_node("Add", "d2", {})
        .connect("src", "out", "g", "in")
        .connect("g", "out", "d1", "in")
        .connect("d1", "out", "d2", "in");
    auto r = runtime()->execute_blocking(build(std::move(b)), {});
    ASSERT_TRUE(r.has_value()) << c.verdict << ": " << r.error().message();
    EXPECT_EQ(r->results.contains("d2"), c.downstream_runs) << c.verdict;
    EXPECT_EQ(r->inert_gates.known.contains("g"), c.inert) << c.verdict;
    if (c.verdict == "closed") {
      // The reasons name the nearest cause, not the root: g closed itself, d1 was skipped because
      // of g, and d2 because of d1. Following the chain back leads to the gate.
      EXPECT_EQ(r->skipped.at("g"), SkipReason::gate_closed());
      EXPECT_EQ(r->skipped.at("d1"), SkipReason::transitively_gated("g"));
      EXPECT_EQ(r->skipped.at("d2"), SkipReason::transitively_gated("d1"));
    } else {
      EXPECT_TRUE(r->skipped.empty());
    }
  }

  // Undetermined ends the run, and no node of that level runs.
  core::WorkflowBuilder b;
  // src forms the first level, sibling and g the second. The executed count of 1 therefore shows
  // that the gates of a level are settled before its nodes start, as sibling has no obstacle of
  // its own.
  b.add_node("Add", "src", {})
      .add_node("Add", "sibling", {})
      .add_node("TestGate", "g", {{"verdict", Value("undetermined")}})
      .connect("src", "out", "sibling", "in")
      .connect("src", "out", "g", "in");
  auto rt = runtime();
  auto r = rt->execute_blocking(build(std::move(b)), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RuntimeError::Kind::GateUndetermined);
  EXPECT_EQ(r.error().message(),
            "node 'g' has a gate whose predicate could not be evaluated: InputAbsent { key: \"x\" }");
  EXPECT_EQ(rt->metrics().nodes_executed(), 1u);  // only src
  EXPECT_EQ(rt->metrics().workflows_failed(), 1u);

  // A gate that throws ends the run with that node's internal error, never an escape.
  core::WorkflowBuilder t;
  // Here the gate sits on an entry node, so it is consulted without incoming routes. The runtime
  // from the case above is used again, and its counters go on adding up. The abandoned count stays
  // 0 because the exception is handled as an ordinary failure.
  t.add_node("TestGate", "g", {{"verdict", Value("throw")}});
  auto thrown = rt->execute_blocking(build(std::move(t)), {});
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().source_message(),
            "internal node error: the node's gate raised an exception: gate thrown");
  EXPECT_EQ(rt->metrics().workflows_abandoned(), 0u);
}

TEST_F(RuntimeTest, TransitiveSkipNeedsEveryRouteSkippedAndOneLiveRouteKeepsANodeRunning) {
  // join has one route from the closed gate and one from live. Both end in the same input, so the
  // value from live is enough for it to run, and the skip does not spread to it.
  core::WorkflowBuilder b;
  b.add_node("Add", "src", {})
      .add_node("TestGate", "g", {{"verdict", Value("closed")}})
      .add_node("Add", "live", {})
      .add_node("Add", "join", {})
      .connect("src", "out", "g", "in")
      .connect("src", "out", "live", "in")
      .connect("g", "out", "join", "in")
      .connect("live", "out", "join", "in");
  auto r = runtime()->execute_blocking(build(std::move(b)), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->results.contains("join"));
  EXPECT_FALSE(r->skipped.contains("join"));
}

TEST_F(RuntimeTest, MissingRequiredInputSkipsSilentlyOnlyInSkipMode) {
  // Add outputs "out", not "nope", so the wire exists but carries no value and Strict's required
  // input stays empty. In the default mode the node then appears neither in the results nor among
  // the skipped, so a caller has to check both to notice it.
  auto make = [&] {
    core::WorkflowBuilder b;
    b.add_node("Add", "src", {}).add_node("Strict", "s", {}).connect("src", "nope", "s", "in");
    return build(std::move(b));
  };
  auto skip = runtime()->execute_blocking(make(), {});
  ASSERT_TRUE(skip.has_value());
  EXPECT_FALSE(skip->results.contains("s"));
  EXPECT_FALSE(skip->skipped.contains("s"));

  RuntimeConfig all;
  all.conditional_execution = ConditionalExecution::EvaluateAll;
  auto evaluated = runtime(all)->execute_blocking(make(), {});
  ASSERT_TRUE(evaluated.has_value());
  EXPECT_TRUE(evaluated->results.contains("s"));  // the node ran and decided for itself
}

TEST_F(RuntimeTest, UndeclaredInputsOfAConnectedNodeAreRefused) {
  // The configuration key "bogus" is neither declared by Add nor wired, while "zz" is undeclared
  // but wired. The error lists just "bogus", which shows that a wire is enough to make a name
  // known. The last check builds the same node without the wire and the same configuration is
  // accepted.
  auto make = [&](bool connected) {
    core::WorkflowBuilder b;
    b.add_node("Add", "src", {}).add_node("Add", "t", {{"bogus", Value(1)}, {"add", Value(1)}});
    if (connected) b.connect("src", "out", "t", "zz");  // "zz" is wired: accepted
    return build(std::move(b));
  };
  auto r = runtime()->execute_blocking(make(true), {});
  ASSERT_FALSE(r.has_value());
  const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
  ASSERT_NE(failed, nullptr) << r.error().message();
  EXPECT_EQ(failed->source.message(),
            "unknown parameter(s) for node 'Add': [\"bogus\"] (declared: [\"in\", \"add\"])");

  RuntimeConfig lenient;
  lenient.reject_unknown_inputs = false;
  EXPECT_TRUE(runtime(lenient)->execute_blocking(make(true), {}).has_value());
  EXPECT_TRUE(runtime()->execute_blocking(make(false), {}).has_value());  // no connections
}

TEST_F(RuntimeTest, FirstFailureInLevelOrderWinsAndLaterLevelsDoNotRun) {
  core::WorkflowBuilder b;
  // The levels are src with slow_fail_first, then f1 with f2, then after. slow_fail_first waits 30
  // ms and succeeds, so it counts as executed. f1 and f2 both fail, in different ways, so the
  // error text tells which of them was reported.
  b.add_node("Add", "src", {})
      .add_node("Wait", "slow_fail_first", {{"ms", Value(30)}})
      .add_node("Strict", "f1", {{"mode", Value("fail")}})
      .add_node("Strict", "f2", {{"mode", Value("throw")}})
      .add_node("Add", "after", {})
      .connect("src", "out", "f1", "in")
      .connect("src", "out", "f2", "in")
      .connect("f1", "out", "after", "in");
  auto wf = build(std::move(b));
  // The error of the node earlier in its level's order is the run's, whichever failed first.
  std::string first;
  // The builder's insertion order is not taken for granted: the test reads the level's real order
  // and derives the expected error from whichever of the two comes first.
  for (const auto i : wf->levels()[1]) {
    if (wf->node_id(i) == "f1" || wf->node_id(i) == "f2") {
      first = wf->node_id(i);
      break;
    }
  }
  auto rt = runtime();
  auto r = rt->execute_blocking(wf, {});
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), RuntimeError::Kind::NodeFailed);
  EXPECT_EQ(r.error().message(), "node '" + first + "' failed");
  EXPECT_EQ(r.error().source_message(), first == "f1"
                                            ? "node execution failed: boom"
                                            : "internal node error: the node raised an exception: thrown");

  // Both failures are counted although one error is returned, so a failing node does not keep its
  // neighbours in the same level from running.
  EXPECT_EQ(rt->metrics().nodes_failed(), 2u);
  EXPECT_EQ(rt->metrics().nodes_executed(), 2u);  // src and the wait; "after" never ran
  EXPECT_EQ(rt->metrics().workflows_failed(), 1u);
}

TEST_F(RuntimeTest, ExceptionsEscapingNodesBecomeInternalNodeErrors) {
  for (const char* type : {"Strict", "AsyncThrow"}) {
    core::WorkflowBuilder b;
    b.add_node(type, "n", {{"mode", Value("throw")}});
    if (std::string_view(type) == "Strict") {
      // Strict requires "in", so it gets a source to reach its throw. AsyncThrow stays
      // unconnected, because it declares no "mode" and a connected node would be refused for
      // having one.
      b.add_node("Add", "src", {}).connect("src", "out", "n", "in");
    }
    auto r = runtime()->execute_blocking(build(std::move(b)), {});
    ASSERT_FALSE(r.has_value()) << type;
    const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
    ASSERT_NE(failed, nullptr) << type;
    EXPECT_EQ(failed->source.kind(), NodeError::Kind::Internal) << type;
    EXPECT_NE(failed->source.message().find("thrown"), std::string::npos) << failed->source.message();
  }
}

TEST_F(RuntimeTest, NodeCancellingItsOwnTokenFailsOnlyThatNode) {
  core::WorkflowBuilder b;
  b.add_node("Add", "src", {}).add_node("Strict", "c", {{"mode", Value("cancel_self")}}).connect("src", "out", "c", "in");
  auto r = runtime()->execute_blocking(build(std::move(b)), {});
  ASSERT_FALSE(r.has_value());
  const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
  ASSERT_NE(failed, nullptr) << r.error().message();
  EXPECT_EQ(failed->source.kind(), NodeError::Kind::Cancelled);
}

// Synchronous nodes run inline in one level each see a token of their own: one node
// cancelling its token leaves the next ones running, and tokens that nodes keep are distinct
// (kept or not, a token is never handed on while anyone else holds it).
TEST_F(RuntimeTest, InlineNodesOfALevelNeverShareATokenAnyoneCanSee) {
  // The nodes are made by a factory and hold no link to the test, and a local class cannot use the
  // enclosing function's ordinary variables, hence the static record. It has no lock because the
  // probes run inline, one after another, and the test reads it after the call has returned.
  struct Seen {
    std::vector<core::CancellationToken> kept;
    std::vector<std::string> cancelled_on_entry;
    std::vector<std::string> ran;
  };
  static Seen seen;
  class TokenProbe : public core::Node {
   public:
    explicit TokenProbe(ValueMap config) : mode_(std::string(*config.get("mode")->as_str())) {}
    std::string_view type_name() const noexcept override { return "TokenProbe"; }
    std::span<const ParamDef> input_params() const noexcept override { return params_with("mode"); }
    std::span<const ParamDef> output_params() const noexcept override { return {}; }
    std::expected<ValueMap, NodeError> execute(const core::ExecutionContext& ctx, ValueMap) const override {
      seen.ran.push_back(ctx.node_id);
      // Checked before the node may cancel its own token, so a token that is already cancelled
      // must have come from another node.
      if (ctx.cancellation.is_cancelled()) seen.cancelled_on_entry.push_back(ctx.node_id);
      // The stored copy outlives the node's execution, which is what forbids the runtime from
      // handing the same token state to the next node.
      if (mode_ == "keep") seen.kept.push_back(ctx.cancellation);
      if (mode_ == "cancel") ctx.cancellation.cancel();
      return ValueMap{{"out", Value(1)}};
    }

   private:
    std::string mode_;
  };
  (void)registry->register_factory(std::make_unique<Factory<TokenProbe>>("TokenProbe"));
  // Run in some fixed order; either way a kept token, a cancelled one and a plain one are
  // each followed by a node that keeps or checks its own.
  const std::vector<const char*> modes = {"keep", "plain", "cancel", "plain", "keep",  "keep",
                                          "cancel", "cancel", "keep", "plain", "plain", "keep"};
  core::WorkflowBuilder b;
  // src comes first so that the twelve probes all land in one level, where the runtime could be
  // tempted to reuse a token from node to node.
  b.add_node("Add", "src", {});
  for (std::size_t i = 0; i < modes.size(); ++i) {
    b.add_node("TokenProbe", nid('p', static_cast<int>(i)), {{"mode", Value(modes[i])}});
    b.connect("src", "out", nid('p', static_cast<int>(i)), "in");
  }
  auto wf = build(std::move(b));
  auto rt = runtime();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Dropping the kept tokens makes the second round start like the first, with no token still
    // held from before.
    seen = Seen{};
    auto r = rt->execute_blocking(wf, {});
    ASSERT_FALSE(r.has_value());
    const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
    ASSERT_NE(failed, nullptr) << r.error().message();
    // All twelve must have run, including those after a cancelling node; otherwise the check for
    // tokens cancelled on entry would say little.
    ASSERT_EQ(seen.ran.size(), modes.size());
    // The run's error is that of the first node, in the order they ran, to cancel its token.
    const auto first_cancel = std::find_if(seen.ran.begin(), seen.ran.end(), [&](const std::string& id) {
      // Turns the id back into its index: "pc" gives 'c' - 'a' = 2, and modes[2] is "cancel". It
      // relies on nid putting the index letter at position 1.
      return std::string_view(modes[static_cast<std::size_t>(id[1] - 'a')]) == "cancel";
    });
    ASSERT_NE(first_cancel, seen.ran.end());
    EXPECT_EQ(failed->node_id, *first_cancel);
    EXPECT_EQ(failed->source.kind(), NodeError::Kind::Cancelled);
    EXPECT_TRUE(seen.cancelled_on_entry.empty()) << seen.cancelled_on_entry.front();
    // Five of the twelve modes are "keep", so the loops compare ten pairs. Holding the tokens
    // until here is essential, since a released token's state could rightly be reused.
    ASSERT_EQ(seen.kept.size(), 5u);
    for (std::size_t i = 0; i < seen.kept.size(); ++i) {
      for (std::size_t j = i + 1; j < seen.kept.size(); ++j) {
        EXPECT_FALSE(seen.kept[i].shares_state_with(seen.kept[j])) << i << " " << j;
      }
    }
  }
  // Releases the tokens held by the static record, which would otherwise live on until the program
  // exits.
  seen = Seen{};
}

// A node blocked in a wait is cancelled promptly by a node time-out, a run time-out and an
// explicit cancel (request or drain).
TEST_F(RuntimeTest, BlockedWaitIsInterruptedPromptly) {
  // Without "ms" the node waits for 24 hours, so each case below returns early purely because of
  // its limit or cancel.
  auto make = [&] {
    core::WorkflowBuilder b;
    b.add_node("Wait", "w", {});
    return build(std::move(b));
  };
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };

  {
    RuntimeConfig c;
    c.node_timeouts.emplace("w", core::Duration::from_millis(50));
    auto rt = runtime(c);
    auto r = rt->execute_blocking(make(), {});
    ASSERT_FALSE(r.has_value());
    const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
    ASSERT_NE(failed, nullptr) << r.error().message();
    EXPECT_EQ(failed->source.message(), "node execution timed out after 50ms");
    EXPECT_EQ(rt->metrics().nodes_failed(), 1u);
  }
  {
    // The configured limit is 10 s and the call's is 50 ms; the shorter one applies and is named
    // in the message. The next block turns this around with 40 ms configured and 60 s for the
    // call, so a call can tighten the configured limit but not loosen it.
    RuntimeConfig c;
    c.workflow_timeout = core::Duration::from_secs(10);
    auto rt = runtime(c);
    auto r = rt->execute_blocking(make(), {}, ExecuteOpts{.time_limit = core::Duration::from_millis(50)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "workflow execution timed out after 50ms");
    EXPECT_EQ(rt->metrics().workflows_failed(), 1u);
    EXPECT_EQ(rt->metrics().workflows_abandoned(), 0u);
    EXPECT_EQ(rt->in_flight_count(), 0u);
  }
  {
    RuntimeConfig c;
    c.workflow_timeout = core::Duration::from_millis(40);
    auto r = runtime(c)->execute_blocking(make(), {},
                                          ExecuteOpts{.time_limit = core::Duration::from_secs(60)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "workflow execution timed out after 40ms");
  }
  for (bool drain : {false, true}) {
    auto rt = runtime();
    // execute_blocking holds up the test's thread, so the cancel has to come from another one. It
    // polls until the run is listed, since the id is not known beforehand, then allows 20 ms for
    // the node to enter its wait.
    std::thread canceller([&] {
      std::vector<std::string> ids;
      while ((ids = rt->in_flight_run_ids()).empty()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      if (drain) {
        // Draining starts before the cancel, so no new run can slip in between. The cancel then
        // reports how many runs it reached, here the single one.
        rt->start_draining();
        EXPECT_EQ(rt->cancel_in_flight_for_drain(), 1u);
      } else {
        EXPECT_TRUE(rt->cancel(ids.front()));
        EXPECT_FALSE(rt->cancel("no-such-run"));
      }
    });
    auto r = rt->execute_blocking(make(), {});
    // Joined before the first ASSERT, because a failed ASSERT returns from the function, and
    // destroying a thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), drain ? "workflow execution was cancelled: runtime drain timeout expired"
                                         : "workflow execution was cancelled");
    EXPECT_EQ(rt->metrics().nodes_failed(), 1u);
    EXPECT_EQ(rt->metrics().workflows_failed(), 1u);
    if (drain) {
      // A runtime that is draining stays closed after its last run has ended. The refusal happens
      // before the run is counted, so the started count is still 1.
      auto refused = rt->execute_blocking(make(), {});
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(),
                "internal runtime error: runtime is draining — not accepting new workflow executions");
      EXPECT_EQ(rt->metrics().workflows_started(), 1u);
    }
  }
  EXPECT_LT(elapsed(), 30s);  // no wait ran to the minute's limit
}

TEST_F(RuntimeTest, SoftLimitTokenFiresWhileTheRunIsStillInItsFirstLevel) {
  class SoftWatcher : public core::AsyncNode {
   public:
    explicit SoftWatcher(ValueMap) {}
    std::string_view type_name() const noexcept override { return "SoftWatcher"; }
    std::span<const ParamDef> input_params() const noexcept override { return {}; }
    std::span<const ParamDef> output_params() const noexcept override { return {}; }
    boost::asio::awaitable<std::expected<ValueMap, NodeError>> execute_async(
        const core::ExecutionContext& ctx, ValueMap) const override {
      // No token at all means that no soft limit was set, and the result false lets the test tell
      // this from a limit that did not fire, which gives true.
      if (!ctx.soft_time_limit) co_return ValueMap{{"soft", Value(false)}};
      // The soft limit does not interrupt the node; it must look at the token itself. 400 polls of
      // 5 ms give it at least 2 s, so a limit of 30 ms is due after roughly six polls, while a
      // token that stays silent ends the loop instead of hanging the test.
      for (int i = 0; i < 400; ++i) {
        if (ctx.soft_time_limit->is_cancelled()) co_return std::unexpected(NodeError::soft_time_limit_exceeded());
        co_await core::async::sleep_for(5ms);
      }
      co_return ValueMap{{"soft", Value(true)}};
    }
  };
  (void)registry->register_factory(std::make_unique<Factory<SoftWatcher>>("SoftWatcher"));
  core::WorkflowBuilder b;
  b.add_node("SoftWatcher", "s", {});
  auto wf = build(std::move(b));
  auto rt = runtime();
  auto none = rt->execute_blocking(wf, {}, ExecuteOpts{.soft_time_limit = core::Duration::zero()});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none->results.at("s").get("soft"), Value(false));  // zero means no token
  auto fired = rt->execute_blocking(wf, {}, ExecuteOpts{.soft_time_limit = core::Duration::from_millis(30)});
  ASSERT_FALSE(fired.has_value());
  EXPECT_EQ(fired.error().get_if<RuntimeError::NodeFailed>()->source.kind(),
            NodeError::Kind::SoftTimeLimitExceeded);
}

TEST_F(RuntimeTest, AdmissionRefusalsRecordNothing) {
  core::WorkflowBuilder big;
  // Eleven nodes against a maximum of ten, one over the limit. The started count of 0 shows that
  // the size is checked before the run is recorded.
  for (int i = 0; i < 11; ++i) big.add_node("Add", nid('n', i), {});
  RuntimeConfig c;
  c.max_nodes_per_workflow = 10;
  auto rt = runtime(c);
  auto r = rt->execute_blocking(build(std::move(big)), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "internal runtime error: workflow has 11 nodes, exceeding the maximum of 10");
  EXPECT_EQ(rt->metrics().workflows_started(), 0u);

  core::WorkflowBuilder cyc;
  cyc.add_node("Add", "a", {}).add_node("Add", "b", {}).connect("a", "out", "b", "in").connect("b", "out", "a", "in");
  // The workflow allows cycles but this runtime's configuration does not. Both must agree, and the
  // runtime's setting decides at admission.
  cyc.enable_cycles(true);
  auto refused = rt->execute_blocking(build(std::move(cyc)), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("enable_cycles is false"), std::string::npos);
  EXPECT_EQ(rt->metrics().workflows_started(), 0u);

  // The largest possible duration has no representable deadline once it is added to the current
  // time. The call is expected to report this as an error, not to wrap round to a moment in the
  // past.
  auto huge = rt->execute_blocking(build([] {
                                     core::WorkflowBuilder b;
                                     b.add_node("Add", "a", {});
                                     return b;
                                   }()),
                                   {}, ExecuteOpts{.time_limit = core::Duration::max()});
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().message().find("cannot be represented"), std::string::npos);
}

TEST_F(RuntimeTest, WorkflowPermitWaitIsBoundedByTheCallsTimeLimit) {
  RuntimeConfig c;
  c.max_concurrent_workflows = 1;
  auto rt = runtime(c);
  core::WorkflowBuilder b;
  // Long enough to hold the permit however late the second call comes.
  b.add_node("Wait", "w", {{"ms", Value(3000)}});
  auto wf = build(std::move(b));
  std::thread first([&] { EXPECT_TRUE(rt->execute_blocking(wf, {}).has_value()); });
  while (rt->in_flight_count() == 0) std::this_thread::sleep_for(1ms);
  // The only permit is held by the first run for 3 s, so these 30 ms pass entirely in the queue.
  // The limit therefore covers the wait for admission as well as the execution.
  auto second = rt->execute_blocking(wf, {}, ExecuteOpts{.time_limit = core::Duration::from_millis(30)});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "workflow execution timed out after 30ms");
  first.join();
  EXPECT_EQ(rt->metrics().workflows_started(), 1u);  // the refused run recorded nothing
}

TEST_F(RuntimeTest, NodeConcurrencyOfOneStillRunsAWholeLevel) {
  RuntimeConfig c;
  // With one node slot, four waiting nodes and four synchronous ones have to take turns in the
  // same level. A slot that was not given back would hang the run. The total is 1 + 4 + 4 = 9.
  c.max_concurrent_nodes = 1;
  auto rt = runtime(c);
  core::WorkflowBuilder b;
  b.add_node("Add", "src", {});
  for (int i = 0; i < 4; ++i) {
    b.add_node("Wait", nid('w', i), {{"ms", Value(5)}}).connect("src", "out", nid('w', i), "in");
    b.add_node("Add", nid('a', i), {}).connect("src", "out", nid('a', i), "in");
  }
  auto r = rt->execute_blocking(build(std::move(b)), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->metadata.nodes_executed, 9u);
}

TEST_F(RuntimeTest, CyclesRunTheirIterationsAndFeedBackEdges) {
  // start feeds a, a and b form the loop, and b also feeds end. The loop is allowed in the
  // workflow with or without a declaration; passing max adds one that names its members and its
  // number of iterations.
  auto make = [&](std::optional<std::uint32_t> max, std::optional<core::Duration> per_iteration) {
    core::WorkflowBuilder b;
    b.add_node("Add", "start", {{"add", Value(0)}})
        .add_node("Add", "a", {{"add", Value(1)}})
        .add_node("Add", "b", {{"add", Value(10)}})
        .add_node("Add", "end", {{"add", Value(0)}})
        .connect("start", "out", "a", "in")
        .connect("a", "out", "b", "in")
        .connect("b", "out", "a", "in")
        .connect("b", "out", "end", "in");
    b.enable_cycles(true);
    if (max) {
      core::CycleDeclaration d;
      d.node_ids = {"a", "b"};
      d.max_iterations = max;
      d.max_iteration_duration = per_iteration;
      b.add_cycle_declaration(std::move(d));
    }
    return build(std::move(b));
  };
  RuntimeConfig c;
  c.enable_cycles = true;
  auto rt = runtime(c);
  // Undeclared: a single pass.
  auto once = rt->execute_blocking(make(std::nullopt, std::nullopt), {});
  // In a single pass start gives 0, a makes it 1, b makes it 11 and end passes 11 on. The edge
  // from b back to a has no effect.
  ASSERT_TRUE(once.has_value()) << once.error().message();
  EXPECT_EQ(out_of(*once, "b"), 11);
  EXPECT_EQ(out_of(*once, "end"), 11);
  // Three iterations: from the second on, a takes only b's value.
  auto three = rt->execute_blocking(make(3, std::nullopt), {});
  // The value of b goes 11, 22, 33: each round adds 1 at a and 10 at b to what b gave before.
  // Nodes executed are start and end once each, plus two members in three rounds, eight in all.
  ASSERT_TRUE(three.has_value()) << three.error().message();
  EXPECT_EQ(out_of(*three, "b"), 33);
  EXPECT_EQ(three->metadata.nodes_executed, 2u + 6u);
}

TEST_F(RuntimeTest, CycleIterationOverrunReportsItsLimit) {
  // The first round cannot finish in time, as a alone waits 200 ms against a limit of 30 ms per
  // iteration. Iterations are numbered from 0, so the message speaks of iteration 0, and the
  // undeclared name of the cycle becomes 'cycle#0'.
  core::WorkflowBuilder b;
  b.add_node("Add", "start", {})
      .add_node("Wait", "a", {{"ms", Value(200)}})
      .add_node("Add", "b", {})
      .connect("start", "out", "a", "in")
      .connect("a", "out", "b", "in")
      .connect("b", "out", "a", "in");
  b.enable_cycles(true);
  core::CycleDeclaration d;
  d.node_ids = {"a", "b"};
  d.max_iterations = 3;
  d.max_iteration_duration = core::Duration::from_millis(30);
  b.add_cycle_declaration(std::move(d));
  RuntimeConfig c;
  c.enable_cycles = true;
  auto r = runtime(c)->execute_blocking(build(std::move(b)), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "cycle 'cycle#0' iteration 0 exceeded its per-iteration limit of 30ms; whether this "
            "iteration's work stopped is UNDETERMINED");
}

TEST_F(RuntimeTest, WorkflowHashIsStableAndFollowsConfiguration) {
  // Each call builds a separate workflow object, so equal hashes must come from the content and
  // not from the object's identity. Changing one configured number from 1 to 2 is enough to change
  // the hash.
  auto make = [&](int add) {
    core::WorkflowBuilder b;
    b.add_node("Add", "a", {{"add", Value(add)}});
    return build(std::move(b));
  };
  const std::string h1 = workflow_hash(*make(1));
  EXPECT_EQ(h1.size(), 16u);
  EXPECT_EQ(h1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h1, workflow_hash(*make(1)));
  EXPECT_NE(h1, workflow_hash(*make(2)));
}

TEST(RuntimeConstruction, SemaphoreLimitAndZeroPermits) {
  auto registry = std::make_shared<core::NodeRegistry>();
  RuntimeConfig over;
  // std::size_t{1} is needed because shifting a plain int by 61 is undefined. The value is
  // 2305843009213693952, the number in the message. kMaxPermits itself is still accepted below,
  // which pins the border from both sides.
  over.max_concurrent_nodes = std::size_t{1} << 61;
  auto refused = Runtime::create(over, registry);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "a semaphore may not have more than MAX_PERMITS permits (2305843009213693952)");
  RuntimeConfig edge;
  edge.max_concurrent_nodes = kMaxPermits;
  EXPECT_TRUE(Runtime::create(edge, registry).has_value());
  RuntimeConfig zero;
  // Zero does not mean "no nodes may run": it is replaced by the default, and the configuration
  // read back shows the replacement. Both settings take the same default, and the last check makes
  // sure that it is at least 1, as a runtime with no slots could not make progress.
  zero.max_concurrent_nodes = 0;
  zero.max_concurrent_workflows = 0;
  auto rt = Runtime::create(zero, registry);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->config().max_concurrent_nodes, default_max_concurrent_nodes());
  EXPECT_EQ((*rt)->config().max_concurrent_workflows, default_max_concurrent_nodes());
  EXPECT_GE(default_max_concurrent_nodes(), 1u);
}

}  // namespace
}  // namespace rudivir::runtime

namespace rudivir::runtime {
namespace {

TEST_F(RuntimeTest, LifecycleEventsReachTheBusInOrder) {
  auto bus = std::make_shared<events::InMemoryEventBus>();
  std::mutex mu;
  std::vector<std::string> seen;
  auto handler = events::make_event_handler([&](events::DomainEvent e) -> boost::asio::awaitable<void> {
    // The handler can run on another thread than the test's, so seen is guarded. The lock is not
    // held across a suspension, which matters because a coroutine may resume on a different thread
    // than the one that locked the mutex.
    std::lock_guard lock(mu);
    seen.push_back(e.topic);
    co_return;
  });
  auto rt = runtime();
  rt->set_event_bus(bus);
  for (const char* topic :
       {"workflow.started", "node.started", "node.completed", "node.failed", "workflow.completed"}) {
    // Two results are nested here: the outer one tells whether blocking on the host worked, the
    // inner one whether the bus accepted the subscription. Subscribing is finished before the
    // first run, so no early event is missed.
    auto subscribed = core::async::block_on(rt->host(), bus->subscribe(topic, handler));
    ASSERT_TRUE(subscribed.has_value() && subscribed->has_value());
  }
  core::WorkflowBuilder b;
  b.add_node("Add", "a", {}).add_node("Add", "b", {}).connect("a", "out", "b", "in");
  ASSERT_TRUE(rt->execute_blocking(build(std::move(b)), {}).has_value());
  core::WorkflowBuilder f;
  f.add_node("Add", "src", {}).add_node("Strict", "x", {{"mode", Value("fail")}}).connect("src", "out", "x", "in");
  ASSERT_FALSE(rt->execute_blocking(build(std::move(f)), {}).has_value());
  for (int i = 0; i < 200; ++i) {
    {
      // The inner block releases the mutex before the sleep, so the handler can append while the
      // test waits.
      std::lock_guard lock(mu);
      if (seen.size() >= 12) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  // The first run starts and completes two nodes. The second completes src and fails at x.
  // Together that is four node starts, three completions and one failure over two started
  // workflows.
  auto count = [&](std::string_view topic) { return std::count(seen.begin(), seen.end(), topic); };
  EXPECT_EQ(count("workflow.started"), 2);
  EXPECT_EQ(count("node.started"), 4);
  EXPECT_EQ(count("node.completed"), 3);
  EXPECT_EQ(count("node.failed"), 1);
  EXPECT_EQ(count("workflow.completed"), 1);  // a failed run sends none
}

}  // namespace
}  // namespace rudivir::runtime

namespace rudivir::runtime {
namespace {

TEST_F(RuntimeTest, CycleTerminationConditionEndsTheGroupOrExhaustsItsCap) {
  // start and b add 0 and a adds 1, so b's output equals the number of iterations performed. That
  // makes the comparison against stop_at easy to follow.
  auto make = [&](std::optional<std::uint32_t> max, std::int64_t stop_at) {
    core::WorkflowBuilder b;
    b.add_node("Add", "start", {{"add", Value(0)}})
        .add_node("Add", "a", {{"add", Value(1)}})
        .add_node("Add", "b", {{"add", Value(0)}})
        .connect("start", "out", "a", "in")
        .connect("a", "out", "b", "in")
        .connect("b", "out", "a", "in");
    b.enable_cycles(true);
    core::CycleDeclaration d;
    d.node_ids = {"a", "b"};
    d.max_iterations = max;
    d.termination = core::TerminationCondition::field_compare("b", "out", core::CompareOp::Ge, Value(stop_at));
    b.add_cycle_declaration(std::move(d));
    return build(std::move(b));
  };
  RuntimeConfig c;
  c.enable_cycles = true;
  auto rt = runtime(c);
  // b gives 1, 2, 3, 4, and the condition "at least 4" first holds after the fourth round, well
  // inside the cap of 10.
  auto stopped = rt->execute_blocking(make(10, 4), {});
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(out_of(*stopped, "b"), 4);  // four iterations, then the condition held

  // With a cap of 3, b reaches just 3 and never 100. A declared condition turns reaching the cap
  // into an error, whereas a cycle declared with a cap alone ends normally there.
  auto exhausted = rt->execute_blocking(make(3, 100), {});
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().message(),
            "cycle 'cycle#0' did not terminate within 3 iteration(s) after 3 performed (the limit "
            "declared for this cycle)");

  auto faulted = rt->execute_blocking(
      [&] {
        core::WorkflowBuilder b;
        b.add_node("Add", "start", {}).add_node("Add", "a", {}).add_node("Add", "b", {});
        b.connect("start", "out", "a", "in").connect("a", "out", "b", "in").connect("b", "out", "a", "in");
        b.enable_cycles(true);
        core::CycleDeclaration d;
        d.node_ids = {"a", "b"};
        d.max_iterations = 5;
        // The callback name is looked up when the condition is evaluated, not when the workflow is
        // built, so the fault shows up at iteration 0 of the run. An unknown callback ends the run
        // instead of counting as "not yet".
        d.termination = core::TerminationCondition::callback("nobody");
        b.add_cycle_declaration(std::move(d));
        return build(std::move(b));
      }(),
      {});
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error().message(),
            "cycle 'cycle#0' termination condition could not be evaluated at iteration 0: "
            "termination callback 'nobody' is not registered");
}

}  // namespace
}  // namespace rudivir::runtime

namespace rudivir::runtime {
namespace {

// Accepts reads, refuses every write.
class RefusingExecutionStore final : public stores::ExecutionStore {
 protected:
  Op<void> do_record(stores::ExecutionRecord) override {
    // The refusal is returned as a value and not thrown, so the runtime meets it as an ordinary
    // storage error.
    co_return std::unexpected(core::DurabilityError::storage("disk full"));
  }
  Op<std::optional<stores::ExecutionRecord>> do_get(std::string) override { co_return std::nullopt; }
  Op<std::vector<stores::ExecutionRecord>> do_search(stores::ExecutionQuery) override { co_return std::vector<stores::ExecutionRecord>{}; }
  Op<std::vector<stores::ExecutionRecord>> do_list_recent(std::size_t) override { co_return std::vector<stores::ExecutionRecord>{}; }
  Op<bool> do_delete(std::string) override { co_return false; }
};

TEST_F(RuntimeTest, TerminalTransitionWritesTheRecordAndDeadLettersFailures) {
  auto store = std::make_shared<stores::InMemoryExecutionStore>();
  auto dlq = std::make_shared<stores::InMemoryDlq>();
  auto rt = runtime();
  // The store and the queue are attached before the first run, so that run's ending is already
  // written to them.
  rt->set_execution_store(store);
  rt->set_dead_letter_queue(dlq);

  core::WorkflowBuilder ok;
  ok.add_node("Add", "a", {});
  auto done = rt->execute_blocking(build(std::move(ok)), {});
  ASSERT_TRUE(done.has_value());
  auto row = core::async::block_on(rt->host(), store->get(done->run_id));
  // Three layers are checked in turn: the blocking call, the store's own result, and the optional
  // row, which is empty when the id is unknown. record refers into row, so row has to stay alive
  // while it is used.
  ASSERT_TRUE(row.has_value() && row->has_value() && row->value().has_value());
  const stores::ExecutionRecord& record = *row->value();
  EXPECT_EQ(record.status, stores::ExecutionStatus::Completed);
  EXPECT_EQ(record.metadata.at("rudivir_terminal_outcome"), "completed");
  EXPECT_EQ(record.metadata.at("rudivir_checkpoint_purged"), "false");
  // Ten characters of date, a "T", eight of time and the "Z" make twenty; fractions of a second
  // would make it longer.
  EXPECT_EQ(record.started_at.size(), 20u);  // whole seconds, "Z"
  EXPECT_EQ(record.started_at.back(), 'Z');
  EXPECT_EQ(core::async::block_on(rt->host(), dlq->len())->value(), 0u);

  core::WorkflowBuilder bad;
  bad.add_node("Add", "src", {}).add_node("Strict", "x", {{"mode", Value("fail")}}).connect("src", "out", "x", "in");
  // The run is given an input on purpose. Without one, an empty inputs field in the queue entry
  // would not show that payloads are withheld.
  auto failed = rt->execute_blocking(build(std::move(bad)), ValueMap{{"secret", Value(1)}});
  ASSERT_FALSE(failed.has_value());
  auto entries = core::async::block_on(rt->host(), dlq->peek(10));
  ASSERT_TRUE(entries.has_value() && entries->has_value());
  ASSERT_EQ(entries->value().size(), 1u);
  const stores::DeadLetterEntry& entry = entries->value().front();
  EXPECT_EQ(entry.error, "node 'x' failed");
  EXPECT_TRUE(entry.inputs.empty());  // payloads are redacted by default
  EXPECT_TRUE(entry.partial_results.empty());

  // With a redaction policy the outputs go along, with the named keys hidden.
  rt->set_redaction_policy(RedactionPolicy{{"out"}, {}});
  // src outputs 0 + 7 = 7 under "out", the key named in the policy. The entry keeps the node and
  // the key but shows a placeholder for the value, so it can be seen which outputs existed.
  core::WorkflowBuilder bad2;
  bad2.add_node("Add", "src", {{"add", Value(7)}})
      .add_node("Strict", "x", {{"mode", Value("fail")}})
      .connect("src", "out", "x", "in");
  ASSERT_FALSE(rt->execute_blocking(build(std::move(bad2)), {}).has_value());
  auto redacted = core::async::block_on(rt->host(), dlq->peek(10));
  // The earlier entry is still there, because peek does not remove entries. The newest one is at
  // the back.
  ASSERT_EQ(redacted->value().size(), 2u);
  const auto& outputs = redacted->value().back().partial_results.at("src");
  EXPECT_EQ(*outputs.get("out"), Value("[REDACTED]"));
  EXPECT_TRUE(redacted->value().back().inputs.empty());

  // A refused terminal record is reported, carrying the run's own outcome.
  auto refusing = runtime();
  refusing->set_execution_store(std::make_shared<RefusingExecutionStore>());
  core::WorkflowBuilder again;
  again.add_node("Add", "a", {});
  // The work itself succeeds, yet the call returns an error, so a caller must not take that as a
  // failed run. The message states the real outcome, and the completed counter goes up all the
  // same.
  auto unrecorded = refusing->execute_blocking(build(std::move(again)), {});
  ASSERT_FALSE(unrecorded.has_value());
  ASSERT_EQ(unrecorded.error().kind(), RuntimeError::Kind::TerminalRecordNotWritten);
  EXPECT_NE(unrecorded.error().message().find(" ended completed but its terminal execution record was NOT written: "),
            std::string::npos)
      << unrecorded.error().message();
  EXPECT_EQ(refusing->metrics().workflows_completed(), 1u);
}

}  // namespace
}  // namespace rudivir::runtime

namespace rudivir::runtime {
namespace {

TEST_F(RuntimeTest, OperatorCancelWritesTheKillMarkerAndIsNotDeadLettered) {
  // Both settings must give the same status and outcome. They differ in the metadata alone: with
  // purging the record says "true" and has the kill time, without it the record says "false" and
  // has no such key.
  for (bool purge : {true, false}) {
    RuntimeConfig c;
    c.purge_checkpoint_on_cancel = purge;
    auto rt = runtime(c);
    auto store = std::make_shared<stores::InMemoryExecutionStore>();
    auto dlq = std::make_shared<stores::InMemoryDlq>();
    rt->set_execution_store(store);
    rt->set_dead_letter_queue(dlq);
    core::WorkflowBuilder b;
    b.add_node("Wait", "w", {});
    auto wf = build(std::move(b));
    std::string run_id;
    std::thread canceller([&] {
      std::vector<std::string> ids;
      while ((ids = rt->in_flight_run_ids()).empty()) std::this_thread::sleep_for(1ms);
      // The id is taken here because a failed call gives the test no result to read it from. The
      // string is written on this thread and read after the join, which provides the needed
      // ordering.
      run_id = ids.front();
      rt->cancel(run_id);
    });
    auto r = rt->execute_blocking(wf, {});
    canceller.join();
    ASSERT_FALSE(r.has_value());
    auto row = core::async::block_on(rt->host(), store->get(run_id));
    ASSERT_TRUE(row.has_value() && row->has_value() && row->value().has_value());
    const auto& metadata = row->value()->metadata;
    EXPECT_EQ(row->value()->status, stores::ExecutionStatus::Cancelled);
    EXPECT_EQ(metadata.at("rudivir_terminal_outcome"), "cancelled_by_request");
    EXPECT_EQ(metadata.at("rudivir_checkpoint_purged"), purge ? "true" : "false");
    EXPECT_EQ(metadata.contains("rudivir_run_killed_at"), purge);
    // Failed runs are put in the queue, as the previous test shows, but one stopped on request is
    // not, although the call returns an error in both cases.
    EXPECT_EQ(core::async::block_on(rt->host(), dlq->len())->value(), 0u);
  }
}

}  // namespace
}  // namespace rudivir::runtime

namespace rudivir::runtime {
namespace {

// A value a test keeps among the runtime's extensions.
struct Probe {
  std::string text;
};

// out = the runtime's Probe extension as the node's context carries it (null without one).
Value probe_of(const core::ExecutionContext& ctx) {
  // Extensions are looked up by type, so there is at most one Probe to find. The pointer is null
  // when none is set, and the function then gives a null value that can be told from an empty
  // text.
  auto probe = ctx.extension<Probe>();
  return probe ? Value(probe->text) : Value();
}

class ProbeNode : public core::Node {
 public:
  explicit ProbeNode(ValueMap) {}
  std::string_view type_name() const noexcept override { return "Probe"; }
  std::span<const ParamDef> input_params() const noexcept override { return params_with("in"); }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext& ctx, ValueMap) const override {
    return ValueMap{{"out", probe_of(ctx)}};
  }
};

// Reads the extension after a suspension, so the context must still carry it once the coroutine
// has resumed.
class AsyncProbeNode : public core::AsyncNode {
 public:
  explicit AsyncProbeNode(ValueMap) {}
  std::string_view type_name() const noexcept override { return "AsyncProbe"; }
  std::span<const ParamDef> input_params() const noexcept override { return params_with("in"); }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  boost::asio::awaitable<std::expected<ValueMap, NodeError>> execute_async(const core::ExecutionContext& ctx,
                                                                           ValueMap) const override {
    co_await core::async::sleep_for(1ms);
    co_return ValueMap{{"out", probe_of(ctx)}};
  }
};

// Every node, synchronous or not and on every level, sees the extensions the runtime holds as
// the run starts, however they were set.
TEST_F(RuntimeTest, NodesSeeTheRuntimeExtensionsAsTheRunStarted) {
  (void)registry->register_factory(std::make_unique<Factory<ProbeNode>>("Probe"));
  (void)registry->register_factory(std::make_unique<Factory<AsyncProbeNode>>("AsyncProbe"));
  // Two synchronous nodes share a level (the level's reused context) beside an async one,
  // and each kind again on the next level.
  core::WorkflowBuilder b;
  // s1, s2 and a1 have no incoming routes and form the first level; s3 and a2 follow on the
  // second. The wires set this order alone, as the probes ignore the values they receive.
  b.add_node("Probe", "s1", {})
      .add_node("Probe", "s2", {})
      .add_node("AsyncProbe", "a1", {})
      .add_node("Probe", "s3", {})
      .add_node("AsyncProbe", "a2", {})
      .connect("s1", "out", "s3", "in")
      .connect("a1", "out", "a2", "in");
  auto wf = build(std::move(b));
  const char* const nodes[] = {"s1", "s2", "a1", "s3", "a2"};

  // Each case holds a function and not a finished runtime, so its runtime is made inside the loop
  // and belongs to that case alone. The workflow is built once and shared by them all.
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Runtime>()> make;
    Value expected;
  };
  const Case cases[] = {
      {"none set", [&] { return runtime(); }, Value()},
      {"from the builder",
       [&] { return *Runtime::builder({}, registry).extension(Probe{"built"}).build(); }, Value("built")},
      {"set on the runtime",
       [&] {
         // A second value of the same type takes the place of the first, so the nodes must see
         // "replaced" and not "built". This also shows that the builder and the setter write to
         // the same place.
         auto rt = *Runtime::builder({}, registry).extension(Probe{"built"}).build();
         rt->set_extension(Probe{"replaced"});
         return rt;
       },
       Value("replaced")},
      {"removed again",
       [&] {
         auto rt = runtime();
         rt->set_extension(Probe{"gone"});
         rt->remove_extension<Probe>();
         return rt;
       },
       Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The runtime is a temporary that the statement may release at its end, so the result has to
    // remain usable without it.
    auto r = c.make()->execute_blocking(wf, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (const char* node : nodes) EXPECT_EQ(*r->results.at(node).get("out"), c.expected) << node;
  }
}

}  // namespace
}  // namespace rudivir::runtime
