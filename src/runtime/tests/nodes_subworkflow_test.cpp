/*
 * Runs whole workflows nested inside a single node and checks what crosses the border between
 * them. The inner workflow travels as JSON text in the node's "definition" setting and is parsed
 * and built when the outer workflow is built. At execution the node's inputs become the inner
 * workflow's inputs, and the inner results come back under "node.output" keys. Errors, time limits
 * and cancellation are followed across the same border. Two registries matter throughout: the
 * outer one knows SubworkflowNode, and the inner one decides which types a nested definition may
 * use.
 */
#include "runtime/nodes/subworkflow_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/nodes/async/registration.h"
#include "core/workflow_builder.h"
#include "runtime/runtime.h"

namespace rudivir::runtime::nodes {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The result is unwrapped without a check, so the literal must be valid JSON for a map.
ValueMap M(std::string_view json) { return core::read_json_value_map(json).value(); }

// Builds a new registry on each call. It does not contain SubworkflowNode, which with_subworkflow
// adds.
std::shared_ptr<const core::NodeRegistry> builtins() {
  auto r = std::make_shared<core::NodeRegistry>();
  EXPECT_TRUE(core::nodes::register_all_builtin_core_nodes(*r));
  return r;
}

// The built-in types plus SubworkflowNode resolving inner types in `inner`.
std::shared_ptr<const core::NodeRegistry> with_subworkflow(
    std::shared_ptr<const core::NodeRegistry> inner) {
  auto r = std::make_shared<core::NodeRegistry>();
  EXPECT_TRUE(core::nodes::register_all_builtin_core_nodes(*r));
  // The registration takes the inner registry along, so nested definitions are resolved there and
  // not in the registry being filled. A definition can nest further only if `inner` has the type
  // as well.
  EXPECT_TRUE(r->register_factory(subworkflow_node_registration(std::move(inner))));
  return r;
}

// Takes the builder by value, so callers move theirs in and must not use it afterwards.
std::string definition_of(core::WorkflowBuilder b) { return b.to_definition().to_json(); }

// Stores the text unchecked, which lets tests hand over broken definitions such as "{}".
ValueMap sub_config(const std::string& definition) {
  ValueMap config;
  config.insert(std::string_view("definition"), Value(definition));
  return config;
}

// One SubworkflowNode "sub" that receives the workflow inputs.
std::expected<core::WorkflowHandle, core::BuildError> outer_with(
    const core::NodeRegistry& registry, ValueMap config) {
  core::WorkflowBuilder b;
  b.add_node(kSubworkflowNodeType, "sub", std::move(config));
  // Nodes are created during this build, so a bad definition is reported here and not at
  // execution. The result goes back unchecked because some tests expect the failure.
  return std::move(b).build(registry);
}

// Supplies a fresh pair of registries for each test. `inner` must stay declared before `outer`,
// since members are initialised in that order and the second is built from the first.
class SubworkflowTest : public ::testing::Test {
 protected:
  std::shared_ptr<const core::NodeRegistry> inner = builtins();
  std::shared_ptr<const core::NodeRegistry> outer = with_subworkflow(inner);

  std::shared_ptr<Runtime> runtime(RuntimeConfig config = {}) {
    // The runtime gets the outer registry, the same one the outer workflows are built with.
    return Runtime::create(std::move(config), outer).value();
  }
};

TEST_F(SubworkflowTest, MetadataAndNodeObject) {
  const core::NodeMetadata* m = outer->get("SubworkflowNode");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->description, "Executes a nested sub-workflow as a single node");
  EXPECT_EQ(m->category, "system");
  ASSERT_EQ(m->inputs.size(), 2u);
  EXPECT_EQ(m->inputs[0].name, core::SharedText("data"));
  EXPECT_EQ(m->inputs[0].description, "Data forwarded to sub-workflow as workflow inputs");
  EXPECT_EQ(m->inputs[1].param_type, core::ParamType(core::ParamType::Kind::String));
  EXPECT_FALSE(m->inputs[1].required);
  ASSERT_EQ(m->outputs.size(), 1u);
  EXPECT_EQ(m->outputs[0].description, "Flattened outputs from all inner nodes");
  EXPECT_EQ(m->version, "0.1.0");
  EXPECT_EQ(m->author, "Rudivir Authors");
  EXPECT_EQ(m->tags, (std::vector<std::string>{"system", "subworkflow", "composition"}));
  // Registering the type in the outer registry must leave the inner one untouched; otherwise
  // nesting would not be limited to one level.
  EXPECT_FALSE(inner->contains("SubworkflowNode"));

  core::WorkflowBuilder b;
  b.add_node("NoOpNode", "a", {});
  auto node = outer->create("SubworkflowNode", sub_config(definition_of(std::move(b))));
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ((*node)->type_name(), "SubworkflowNode");
  EXPECT_EQ((*node)->input_params().size(), 2u);
  EXPECT_EQ((*node)->output_params()[0].name, core::SharedText("results"));
  EXPECT_NE((*node)->as_async(), nullptr);
  EXPECT_EQ((*node)->gate({}), core::GateVerdict::not_a_gate());
}

TEST_F(SubworkflowTest, ConfigurationErrorsFailTheOuterBuild) {
  core::WorkflowBuilder nested;
  // The definition "{}" is itself invalid, yet the expected error is the unknown type: the type
  // lookup fails before this setting is read.
  nested.add_node("SubworkflowNode", "deeper", sub_config("{}"));
  core::WorkflowBuilder unknown;
  unknown.add_node("NoSuchNode", "x", {});
  struct Case {
    ValueMap config;
    NodeError::Kind kind;
    std::string message;
  };
  // The cases follow the stages a definition goes through: present, a string, parseable,
  // buildable. The first three stages report an input error, and the last one an execution failure
  // that wraps the build error.
  const std::vector<Case> cases = {
      {M(R"({"other": 1})"), NodeError::Kind::MissingInput, "missing required input: definition"},
      {M(R"({"definition": 5})"), NodeError::Kind::InvalidInput,
       "invalid input 'definition': expected String, got Integer(5)"},
      {sub_config("{}"), NodeError::Kind::InvalidInput,
       "invalid input 'definition': expected valid WorkflowDefinition JSON, got JSON parse "
       "error: missing field `version` at line 1 column 2"},
      {sub_config("not json"), NodeError::Kind::InvalidInput, ""},
      {sub_config(definition_of(std::move(nested))), NodeError::Kind::ExecutionFailed,
       "node execution failed: failed to build sub-workflow: unknown node type: SubworkflowNode"},
      {sub_config(definition_of(std::move(unknown))), NodeError::Kind::ExecutionFailed,
       "node execution failed: failed to build sub-workflow: unknown node type: NoSuchNode"},
  };
  for (const Case& c : cases) {
    auto wf = outer_with(*outer, c.config);
    ASSERT_FALSE(wf);
    // The build error names the outer node and keeps the node's own error as its source, which is
    // where kind and text are compared.
    const auto* creation = wf.error().get_if<core::BuildError::NodeCreationFailed>();
    ASSERT_NE(creation, nullptr) << wf.error().message();
    EXPECT_EQ(creation->node_id, "sub");
    EXPECT_EQ(creation->source.kind(), c.kind) << creation->source.message();
    // An empty message leaves the parser's wording for "not json" open, so that case checks the
    // kind alone.
    if (!c.message.empty()) {
      EXPECT_EQ(creation->source.message(), c.message);
    }
  }
}

TEST_F(SubworkflowTest, ForwardsEveryInputAndFlattensEveryInnerOutput) {
  // a merges everything it receives (it has no connections, so it gets the workflow inputs);
  // r and b depend on it.
  core::WorkflowBuilder b;
  b.add_node("MergeNode", "a", {});
  b.add_node("RetryNode", "r", {});
  b.add_node("NoOpNode", "b", {});
  // Both edges start at the same output, so r and b each receive the complete merged map as their
  // data.
  b.connect("a", "merged", "r", "data");
  b.connect("a", "merged", "b", "data");
  const std::string definition = definition_of(std::move(b));
  auto wf = outer_with(*outer, sub_config(definition));
  ASSERT_TRUE(wf) << wf.error().message();

  auto r = runtime()->execute_blocking(*wf, M(R"({"data": [1], "x": "y"})"));
  ASSERT_TRUE(r) << r.error().message();
  const ValueMap& out = r->results.at("sub");
  std::vector<std::string> keys;
  // The keys are taken in the map's own order without sorting, so the expected list also fixes
  // that order.
  for (const auto& [key, value] : out) keys.emplace_back(key.view());
  EXPECT_EQ(keys, (std::vector<std::string>{"a.merged", "b.data", "r.attempts", "r.delay_ms",
                                            "r.result", "r.retry"}));
  // The node's whole input map went in: data, x and the definition merged in from its
  // configuration.
  const ValueMap& merged = *out.get("a.merged")->as_object();
  EXPECT_EQ(*merged.get("data"), core::Value::array({1}));
  EXPECT_EQ(*merged.get("x"), Value("y"));
  EXPECT_EQ(*merged.get("definition"), Value(definition));
  // The NoOpNode hands its data through unchanged, so its output must equal the map that a
  // produced.
  EXPECT_EQ(*out.get("b.data"), *out.get("a.merged"));
  // No error reaches r, so it reports the first attempt and passes its data on.
  EXPECT_EQ(*out.get("r.attempts"), Value(1));
}

TEST(SubworkflowResults, FlattenKeysAndReplaceLaterDuplicates) {
  runtime::NodeMap<ValueMap> results;
  results["a"] = M(R"({"out": 1, "n": 2, "b.c": "from a"})");
  // Node "a" with output "b.c" and node "a.b" with output "c" both flatten to "a.b.c". The value
  // from "a.b" has to win.
  results["a.b"] = M(R"({"c": "from a.b"})");
  // A node without outputs adds no key at all, so "empty" must not appear in the result.
  results["empty"] = {};
  const ValueMap flat = flatten_subworkflow_results(std::move(results));
  EXPECT_EQ(core::to_json(flat), R"({"a.b.c":"from a.b","a.n":2,"a.out":1})");
}

TEST_F(SubworkflowTest, InnerFailureBecomesTheNodesExecutionFailure) {
  core::WorkflowBuilder b;
  // With max_retries 0 the incoming error uses up the allowance at once, so the inner run fails
  // without any waiting.
  b.add_node("RetryNode", "r", M(R"({"max_retries": 0})"));
  auto wf = outer_with(*outer, sub_config(definition_of(std::move(b)))).value();
  auto r = runtime()->execute_blocking(wf, M(R"({"data": 1, "error": "e"})"));
  ASSERT_FALSE(r);
  const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
  ASSERT_NE(failed, nullptr) << r.error().message();
  EXPECT_EQ(failed->node_id, "sub");
  // The message stays short and names just the inner node that failed. The full inner error text
  // is kept apart in the source field, checked below.
  EXPECT_EQ(failed->source.message(),
            "node execution failed: sub-workflow execution failed: node 'r' failed");
  const auto* detail = failed->source.get_if<NodeError::ExecutionFailed>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->message, "sub-workflow execution failed: node 'r' failed");
  // The cause survives in the source text.
  EXPECT_EQ(detail->source,
            "node 'r' failed: node execution failed: max retries exceeded (0 attempts)");
}

TEST(SubworkflowNesting, TwoLevelsRunAndPropagateErrors) {
  // Each level's type resolves its inner workflows one level down.
  auto level0 = builtins();
  // The outer node "sub" comes from level2, "mid" is resolved in level1 and "leaf" in level0.
  // Passing level0 to the outer build would fail, since it lacks the subworkflow type.
  auto level1 = with_subworkflow(level0);
  auto level2 = with_subworkflow(level1);

  core::WorkflowBuilder innermost;
  innermost.add_node("NoOpNode", "leaf", {});
  core::WorkflowBuilder middle;
  // The innermost definition becomes a string inside the middle one, which in turn becomes a
  // string in the outer configuration.
  middle.add_node("SubworkflowNode", "mid", sub_config(definition_of(std::move(innermost))));
  auto wf = outer_with(*level2, sub_config(definition_of(std::move(middle))));
  ASSERT_TRUE(wf) << wf.error().message();
  auto rt = Runtime::create({}, level2).value();
  auto r = rt->execute_blocking(*wf, M(R"({"data": 42})"));
  ASSERT_TRUE(r) << r.error().message();
  // The leaf passes on what reached it: the data and the definition text that every level
  // forwards as one of its inputs.
  std::vector<std::string> keys;
  for (const auto& [key, value] : r->results.at("sub")) keys.emplace_back(key.view());
  // Each level puts its node id in front: "data" leaves the innermost run as "leaf.data" and the
  // middle run as "mid.leaf.data".
  EXPECT_EQ(keys, (std::vector<std::string>{"mid.leaf.data", "mid.leaf.definition"}));
  EXPECT_EQ(*r->results.at("sub").get("mid.leaf.data"), Value(42));

  core::WorkflowBuilder failing;
  failing.add_node("LoopNode", "loop", {});  // items is required and absent
  failing.add_node("NoOpNode", "first", {});
  // The edge supplies items, so the workflow builds. The failure comes at run time, when the
  // forwarded string turns out not to be an array.
  failing.connect("first", "data", "loop", "items");
  core::WorkflowBuilder middle2;
  middle2.add_node("SubworkflowNode", "mid", sub_config(definition_of(std::move(failing))));
  auto wf2 = outer_with(*level2, sub_config(definition_of(std::move(middle2)))).value();
  auto failed = rt->execute_blocking(wf2, M(R"({"data": "not an array"})"));
  ASSERT_FALSE(failed);
  const auto* node = failed.error().get_if<RuntimeError::NodeFailed>();
  ASSERT_NE(node, nullptr) << failed.error().message();
  const auto* detail = node->source.get_if<NodeError::ExecutionFailed>();
  ASSERT_NE(detail, nullptr);
  // The outer message names its direct child, "mid", although "loop" is what failed. The path down
  // to "loop" is found in the source text, which gains a prefix per level.
  EXPECT_EQ(detail->message, "sub-workflow execution failed: node 'mid' failed");
  EXPECT_EQ(detail->source,
            "node 'mid' failed: node execution failed: sub-workflow execution failed: node "
            "'loop' failed: node 'loop' failed: invalid input 'items': expected array, got \"not "
            "an array\"");
}

TEST_F(SubworkflowTest, BlockedInnerRunEndsPromptlyWithTheOuterNode) {
  core::WorkflowBuilder b;
  // The wait is 3600000 ms, one hour, so a run that returns within the bound below was ended from
  // outside.
  b.add_node("WaitNode", "w", M(R"({"duration_ms": 3600000})"));
  auto wf = outer_with(*outer, sub_config(definition_of(std::move(b)))).value();
  // Capturing starts before the first runtime exists, so events logged while the runtimes in the
  // blocks below are torn down are covered too.
  core::ScopedLogCapture logs;
  const auto start = Clock::now();
  {
    RuntimeConfig c;
    // The limit is keyed by the outer node's id. The inner node "w" has no limit of its own and
    // must end because "sub" does.
    c.node_timeouts.emplace("sub", core::Duration::from_millis(40));
    auto r = runtime(c)->execute_blocking(wf, {});
    ASSERT_FALSE(r);
    const auto* failed = r.error().get_if<RuntimeError::NodeFailed>();
    ASSERT_NE(failed, nullptr) << r.error().message();
    EXPECT_EQ(failed->source.message(), "node execution timed out after 40ms");
  }
  {
    // Here the limit covers the whole run, so the error is the run's own timeout and not a failure
    // of "sub".
    auto r = runtime()->execute_blocking(wf, {}, ExecuteOpts{.time_limit = core::Duration::from_millis(40)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "workflow execution timed out after 40ms");
  }
  {
    auto rt = runtime();
    // execute_blocking occupies the test thread, so the cancel has to come from another one. It
    // polls until the run's id is listed.
    std::thread canceller([&] {
      std::vector<std::string> ids;
      while ((ids = rt->in_flight_run_ids()).empty()) std::this_thread::sleep_for(1ms);
      // The pause gives the run time to get from being listed into the inner wait, so that the
      // cancel meets a blocked node.
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(rt->cancel(ids.front()));
    });
    auto r = rt->execute_blocking(wf, {});
    // The join must come before the assertion: leaving the block with a joinable std::thread would
    // terminate the process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "workflow execution was cancelled");
  }
  EXPECT_LT(Clock::now() - start, 5s);
  // The inner runs were stopped through their runtime and ended in their terminal transition,
  // not torn down half-way.
  for (const auto& event : logs.events()) {
    EXPECT_NE(event.level, core::LogLevel::Error) << event.target << ": " << event.event;
  }
}

}  // namespace
}  // namespace rudivir::runtime::nodes
