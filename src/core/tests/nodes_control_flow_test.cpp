/*
 * Runs the switch, conditional, merge and parallel nodes and compares the whole output map, or the
 * error text, with an expected string. Nearly every case goes through run_node, which takes the
 * node type, the inputs and then an optional config, and out_text folds the outcome into one
 * string so that success and failure can share a table. The last parallel case builds its factory
 * by hand, because default branches are a constructor argument there and not config.
 */
#include "core/nodes/control_flow/control_flow_nodes.h"
#include "core/tests/nodes_test_support.h"

namespace rudivir::core::nodes {
namespace {

using testing::J;
using testing::M;
using testing::run_node;

// Serialises the whole map, so an extra or lost output key fails a comparison too.
std::string out_text(const std::expected<ValueMap, NodeError>& out) {
  return out ? to_json(*out) : "ERR: " + out.error().message();
}

// The condition is matched by its text: 1 and "1" both find key "1", true finds "true", null finds
// "null" and 1.0 finds "1.0". A null condition is therefore legal, while an absent one is an
// error; absent data merely comes out as null.
TEST(SwitchNode, MatchesByTextOrDisplayForm) {
  struct Case {
    const char* config;
    const char* inputs;
    const char* expected;
  };
  // An empty string is a usable default branch, but the non-string 5 counts as none configured.
  // Leaving out cases acts like an empty table, whereas a null or an array there is refused.
  const Case cases[] = {
      {R"({"cases": {"1": "one"}})", R"({"condition": 1})", R"({"data":null,"matched":"one"})"},
      {R"({"cases": {"1": "one"}})", R"({"condition": "1", "data": 5, "x": 1})",
       R"({"data":5,"matched":"one"})"},
      {R"({"cases": {"true": "yes", "null": "none"}})", R"({"condition": true})",
       R"({"data":null,"matched":"yes"})"},
      {R"({"cases": {"true": "yes", "null": "none"}})", R"({"condition": null})",
       R"({"data":null,"matched":"none"})"},
      {R"({"cases": {"1.0": "float"}})", R"({"condition": 1.0})", R"({"data":null,"matched":"float"})"},
      {R"({"cases": {"a": {"x": 1}}})", R"({"condition": "a"})",
       R"({"data":null,"matched":{"x":1}})"},
      {R"({"cases": {"a": 1}, "default_branch": "fallback"})", R"({"condition": "b"})",
       R"({"data":null,"matched":"fallback"})"},
      {R"({"cases": {}, "default_branch": ""})", R"({"condition": 3})", R"({"data":null,"matched":""})"},
      {R"({"cases": {"a": 1}, "default_branch": 5})", R"({"condition": "b"})",
       "ERR: node execution failed: no matching case for condition 'b' and no default branch "
       "configured"},
      {R"({"cases": {"a": 1}})", R"({"data": 1})", "ERR: missing required input: condition"},
      {R"({"cases": [], "default_branch": "x"})", R"({"condition": 1})",
       "ERR: invalid input 'cases': expected object, got non-object"},
      {R"({"cases": null})", R"({"condition": 1})",
       "ERR: invalid input 'cases': expected object, got non-object"},
      {R"({"foo": 1})", R"({"condition": 1})",
       "ERR: node execution failed: no matching case for condition '1' and no default branch "
       "configured"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out_text(run_node("SwitchNode", M(c.inputs), M(c.config))), c.expected) << c.config;
  }
}

// In the first case the empty string is falsy and no else_value is given, so the chosen side is
// null. [0] is truthy because the array is not empty, whatever it holds.
TEST(ConditionalNode, PicksByTruthiness) {
  EXPECT_EQ(out_text(run_node("ConditionalNode", M(R"({"condition": "", "if_value": 1})"))),
            R"({"result":null})");
  EXPECT_EQ(out_text(run_node("ConditionalNode", M(R"({"condition": [0], "if_value": 1, "else_value": 2})"))),
            R"({"result":1})");
  EXPECT_EQ(out_text(run_node("ConditionalNode", M(R"({"condition": 0, "if_value": 1, "else_value": 2})"))),
            R"({"result":2})");
  EXPECT_EQ(out_text(run_node("ConditionalNode", M(R"({"if_value": 1})"))),
            "ERR: missing required input: condition");
}

// Input b disappears because it is null, not because of its name, and the config key has no
// effect. No inputs at all give an empty object and no error.
TEST(MergeNode, KeepsNonNullInputs) {
  EXPECT_EQ(out_text(run_node("MergeNode", M(R"({"a": 1, "b": null, "c": "x"})"), M(R"({"junk": 1})"))),
            R"({"merged":{"a":1,"c":"x"}})");
  EXPECT_EQ(out_text(run_node("MergeNode", {})), R"({"merged":{}})");
}

TEST(ParallelNode, CopiesDataPerBranch) {
  EXPECT_EQ(out_text(run_node("ParallelNode", M(R"({"data": 7})"), M(R"({"branches": ["a", "b", "a"]})"))),
            R"({"results":{"a":7,"b":7}})");
  EXPECT_EQ(out_text(run_node("ParallelNode", M(R"({"data": 7})"))), R"({"results":{}})");
  EXPECT_EQ(out_text(run_node("ParallelNode", M("{}"), M(R"({"branches": ["a"]})"))),
            "ERR: missing required input: data");
  EXPECT_EQ(out_text(run_node("ParallelNode", M(R"({"data": 7})"), M(R"({"branches": ["a", 2]})"))),
            "ERR: invalid input 'branches': expected array of strings, got array containing 2");
  EXPECT_EQ(out_text(run_node("ParallelNode", M(R"({"data": 7})"), M(R"({"branches": ["a", 2.0]})"))),
            "ERR: invalid input 'branches': expected array of strings, got array containing 2.0");
  EXPECT_EQ(out_text(run_node("ParallelNode", M(R"({"data": 7})"), M(R"({"branches": null})"))),
            "ERR: invalid input 'branches': expected array, got non-array");

  // An empty config leaves the constructor's branch list in force, hence the single entry "x".
  ParallelNodeFactory with_defaults({SharedText("x")});
  auto node = with_defaults.create({});
  ASSERT_TRUE(node);
  auto out = (*node)->execute(ExecutionContext{}, M(R"({"data": 1})"));
  EXPECT_EQ(out_text(out), R"({"results":{"x":1}})");
}

}  // namespace
}  // namespace rudivir::core::nodes
