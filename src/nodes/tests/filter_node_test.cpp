/*
 * Runs FilterNode on JSON fixtures: a node is built from a config map, executed on an input map,
 * and its output map or error text is compared with the expected one. The filter expression can
 * come from the config or from the inputs, and the cases settle which one wins, what happens when
 * neither is there, and how malformed ones are reported at creation and at execution. The last
 * test goes through the node registry instead and compares the registered metadata with what a
 * created node reports. Messages are compared as text, so rewording one in the node breaks tests
 * here.
 */
#include "nodes/transform/filter_node.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "nodes/tests/json_fixture.h"
#include "core/node_registry.h"
#include "nodes/registration.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;

using testing::json;
using testing::json_map;

const core::ExecutionContext kCtx{"run", "filter", {}, std::nullopt};

// Meant for configs that must be accepted: a refusal is recorded as a failure with its message and
// null is returned, because EXPECT_TRUE does not end the test. Refused configs are tested by
// calling FilterNode::create directly.
std::unique_ptr<core::Node> make_node(std::string_view config_json) {
  auto node = FilterNode::create(json_map(config_json));
  EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().message());
  return node ? std::move(*node) : nullptr;
}

TEST(FilterNode, FiltersAndCounts) {
  auto node = make_node(R"({"expression": {"field": "a", "op": "gt", "value": 1}})");
  // The comparison is strict, so a = 1 fails gt 1, and the bare 3 has no field to compare. Both
  // are dropped, giving count 1 and dropped_count 2, while the kept element keeps its nested list
  // and null.
  auto out = node->execute(kCtx, json_map(R"({"data": [{"a": 1}, {"a": 2, "n": {"l": [1, {"x": null}]}}, 3]})"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, json_map(R"({"filtered": [{"a": 2, "n": {"l": [1, {"x": null}]}}], "count": 1,
                               "dropped_count": 2})"));

  auto empty = node->execute(kCtx, json_map(R"({"data": []})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, json_map(R"({"filtered": [], "count": 0, "dropped_count": 0})"));
}

TEST(FilterNode, InputExpressionOverridesForOneExecution) {
  auto node = make_node(R"({"expression": {"field": "status", "op": "equals", "value": "active"}})");
  const std::string_view data = R"([{"status": "active", "i": 1}, {"status": "done", "i": 2}])";
  ValueMap with_input{{"data", json(data)},
                      {"expression", json(R"({"field": "status", "op": "equals", "value": "done"})")}};
  auto first = node->execute(kCtx, with_input);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->get("filtered"), json(R"([{"status": "done", "i": 2}])"));

  // Running the same node again without the input shows that the override was not stored: the
  // config expression selects the active row as before.
  auto second = node->execute(kCtx, ValueMap{{"data", json(data)}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second->get("filtered"), json(R"([{"status": "active", "i": 1}])"));

  // Elements that are not objects are kept only by field-free expressions.
  auto not_objects = node->execute(
      kCtx, ValueMap{{"data", json(R"([1, "s", {"status": 1}])")},
                     {"expression", json(R"({"not": {"field": "status", "op": "equals", "value": 1}})")}});
  ASSERT_TRUE(not_objects.has_value());
  // The inner comparison is false for 1 and "s", which have no status field, so the negation keeps
  // them. The object matches inside and is therefore dropped.
  EXPECT_EQ(*not_objects->get("filtered"), json(R"([1, "s"])"));
}

TEST(FilterNode, ExecutionErrors) {
  auto with_static = make_node(R"({"expression": {"and": []}})");
  // Creation accepts a config without an expression; its absence is reported only at execution,
  // when the inputs bring none either.
  auto without_static = make_node(R"({"unrelated": 1})");
  struct Case {
    const core::Node* node;
    std::string_view inputs;
    std::string_view message;
  };
  // An explicit null expression is an error and does not fall back to the config's one. Empty data
  // does not excuse a missing expression.
  const Case cases[] = {
      {with_static.get(), R"({})", "missing required input: data"},
      {with_static.get(), R"({"data": "abc"})", "invalid input 'data': expected array, got string"},
      {with_static.get(), R"({"data": null})", "invalid input 'data': expected array, got null"},
      {without_static.get(), R"({"data": []})", "missing required input: expression"},
      {with_static.get(), R"({"data": [], "expression": null})",
       "invalid input 'expression': expected object with filter expression, got null"},
      {with_static.get(), R"({"data": [{"a": 1}, {"a": "s"}],
                              "expression": {"field": "a", "op": "regex", "value": "["}})",
       ""},  // regex compile error: checked by prefix below
  };
  for (const Case& c : cases) {
    auto out = c.node->execute(kCtx, json_map(c.inputs));
    ASSERT_FALSE(out.has_value()) << c.inputs;
    if (c.message.empty()) {
      EXPECT_TRUE(out.error().message().starts_with(
          "invalid input 'expression.value': expected valid regex pattern, got invalid regex: "))
          << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.message);
    }
  }
}

TEST(FilterNode, CreateRefusesMalformedExpression) {
  // Both rows name std::pair because the element type of the braced list is deduced from them, and
  // plain nested braces would not compile.
  for (const auto& [config, message] : {
           std::pair{R"({"expression": {"field": "a", "op": "between", "value": 1}})",
                     "invalid input 'expression.op': expected one of: equals, not_equals, contains, "
                     "gt, gte, lt, lte, regex, in_list, got between"},
           std::pair{R"({"expression": null})",
                     "invalid input 'expression': expected object with filter expression, got null"},
       }) {
    auto node = FilterNode::create(json_map(config));
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message(), message);
  }
}

TEST(NodeLibraryRegistration, FilterNodeMetadataAndParams) {
  core::NodeRegistry registry;
  register_all_nodes(registry);
  const core::NodeMetadata* m = registry.get("FilterNode");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->description, "Expression-based data filtering with logical combinators");
  EXPECT_EQ(m->category, "transform");
  EXPECT_EQ(m->version, "0.1.0");
  EXPECT_EQ(m->author, "Rudivir Authors");
  EXPECT_EQ(m->tags, (std::vector<std::string>{"transform", "filter", "data", "query"}));

  // Collects names in declaration order, so reordering the parameters fails the comparisons below.
  // It also checks in passing that no parameter has a default.
  auto names = [](const std::vector<core::ParamDef>& params) {
    std::vector<std::string> out;
    for (const auto& p : params) {
      EXPECT_FALSE(p.default_value.has_value()) << p.name.view();
      out.push_back(p.name.str());
    }
    return out;
  };
  EXPECT_EQ(names(m->inputs), (std::vector<std::string>{"data", "expression"}));
  EXPECT_EQ(names(m->outputs), (std::vector<std::string>{"filtered", "count", "dropped_count"}));
  EXPECT_TRUE(m->inputs[0].required);
  EXPECT_FALSE(m->inputs[1].required);
  EXPECT_EQ(m->inputs[0].param_type, core::ParamType::array_of(core::ParamType::Kind::Object));

  auto node = registry.create("FilterNode", ValueMap{});
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ((*node)->type_name(), "FilterNode");
  EXPECT_TRUE(std::ranges::equal((*node)->input_params(), m->inputs));
  EXPECT_TRUE(std::ranges::equal((*node)->output_params(), m->outputs));
  EXPECT_EQ((*node)->gate(ValueMap{}), core::GateVerdict::not_a_gate());

  // A second pass offers only taken names: every one is refused and the first stays.
  const core::NodeMetadata* before = registry.get("FilterNode");
  std::size_t size = registry.size();
  register_all_nodes(registry);
  EXPECT_EQ(registry.size(), size);
  // Compares addresses, not contents, so an equal entry put in place of the first would still
  // fail.
  EXPECT_EQ(registry.get("FilterNode"), before);
}

}  // namespace
}  // namespace rudivir::nodes
