// The stream-processing nodes: batching, reductions and transforms of input arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/execution_context.h"
#include "nodes/data/stream_nodes.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::data {
namespace {

using testing::json;
using testing::json_map;

struct Case {
  std::string_view config, inputs, out;
};

// Each case's output (compared with the JSON text `out`) or error message.
template <class NodeT, std::size_t N>
void check_all(const Case (&cases)[N], std::string_view output) {
  for (const Case& c : cases) {
    auto node = NodeT::create(json_map(c.config));
    ASSERT_TRUE(node);
    core::ExecutionContext ctx;
    auto r = (*node)->execute(ctx, json_map(c.inputs));
    if (!r) {
      EXPECT_EQ(r.error().message(), c.out) << c.config << c.inputs;
      continue;
    }
    const core::Value* v = r->get(output);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, json(c.out)) << c.config << c.inputs << " gave " << v->debug();
  }
}

TEST(StreamNodes, Producer) {
  const Case cases[] = {
      {"{}", R"({"data": [1, 2, 3, 4, 5], "batch_size": 2})", "[[1, 2], [3, 4], [5]]"},
      {"{}", R"({"data": [1, 2, 3, 4, 5]})", "[1, 2, 3, 4, 5]"},
      {R"({"batch_size": 3})", R"({"data": [1, 2, 3, 4], "batch_size": "two"})", "[[1, 2, 3], [4]]"},
      {"{}", R"({"data": [], "batch_size": 4})", "[]"},
      {"{}", R"({"data": [1], "batch_size": 0})", "invalid input 'batch_size': expected positive integer, got 0"},
      {"{}", R"({"data": {"a": 1}})", "missing required input: data"},
  };
  check_all<StreamProducerNode>(cases, "items");
  auto node = StreamProducerNode::create(json_map("{}"));
  core::ExecutionContext ctx;
  auto r = (*node)->execute(ctx, json_map(R"({"data": [1, 2, 3, 4, 5], "batch_size": 2})"));
  EXPECT_EQ(*r->get("batch_count"), core::Value(3));
  EXPECT_EQ(*r->get("total_count"), core::Value(5));
}

TEST(StreamNodes, Consumer) {
  const Case cases[] = {
      {"{}", R"({"items": [1, 2, 3], "operation": "sum"})", "6"},
      {"{}", R"({"items": [1, 2, 3], "operation": "count"})", "3"},
      {"{}", R"({"items": [1, 2, 3], "operation": "first"})", "1"},
      {"{}", R"({"items": [1, 2, 3], "operation": "last"})", "3"},
      {"{}", R"({"items": [1, 2.5], "operation": "sum"})", "3.5"},
      {"{}", R"({"items": [], "operation": "sum"})", "0"},
      {"{}", R"({"items": [], "operation": "first"})", "null"},
      {"{}", R"({"items": [9223372036854775807, 1], "operation": "sum"})", "-9223372036854775808"},
      {"{}", R"({"items": [[1, 2], 3, [[4]]], "operation": "flatten"})", "[1, 2, 3, [4]]"},
      {"{}", R"({"items": [1, "a"], "operation": "sum"})",
       R"(invalid input 'items[1]': expected numeric (Integer or Float), got String("a"))"},
      {"{}", R"({"items": [1], "operation": "Sum"})",
       "invalid input 'operation': expected one of: collect, count, first, last, sum, flatten, got Sum"},
      {"{}", R"({"items": [1]})", "missing required input: operation"},
  };
  check_all<StreamConsumerNode>(cases, "result");
}

TEST(StreamNodes, Transform) {
  const Case cases[] = {
      {R"({"field": "name"})", R"({"items": [{"name": "a"}, {"other": 1}, 5], "operation": "map_field"})",
       R"(["a", null, null])"},
      {R"({"expression": "n"})", R"({"items": [{"n": 1}], "operation": "map_field"})", "[1]"},
      {"{}", R"({"items": [], "operation": "map_field"})", "invalid input 'field': expected field name in config, got none"},
      {R"({"field": "x", "value": 1})", R"({"items": [{"x": 1}, {"x": 1.0}, {"x": 2}], "operation": "filter_field"})",
       R"([{"x": 1}])"},
      {R"({"field": "x", "value": null})", R"({"items": [{"x": null}, {"y": 1}, 3], "operation": "filter_field"})",
       R"([{"x": null}, {"y": 1}, 3])"},
      {R"({"field": "x"})", R"({"items": [], "operation": "filter_field"})",
       "invalid input 'value': expected filter value in config, got none"},
      {R"({"count": 2})", R"({"items": [1, 2, 3], "operation": "take"})", "[1, 2]"},
      {R"({"count": 2})", R"({"items": [1, 2, 3], "operation": "skip"})", "[3]"},
      {R"({"count": 5})", R"({"items": [1, 2, 3], "operation": "skip"})", "[]"},
      {R"({"count": -1})", R"({"items": [1], "operation": "take"})", "invalid input 'count': expected count in config, got none"},
      {"{}", R"({"items": [1, 2, 3], "operation": "reverse"})", "[3, 2, 1]"},
      {"{}", R"({"items": [1, 1.0, "1", 1, [1], [1]], "operation": "unique"})", R"([1, 1.0, "1", [1]])"},
      {"{}", R"({"items": ["b", 2, true, null, 1.5, "a"], "operation": "sort"})", R"([null, true, 1.5, 2, "a", "b"])"},
      {R"({"ascending": false})", R"({"items": ["b", 2, true, null, 1.5, "a"], "operation": "sort"})",
       R"(["b", "a", 2, 1.5, true, null])"},
      {R"({"field": "age"})", R"({"items": [{"age": 30}, {}, {"age": 20}], "operation": "sort"})",
       R"([{}, {"age": 20}, {"age": 30}])"},
      // Equal keys keep their input order in both directions.
      {R"({"field": "k", "ascending": false})", R"({"items": [{"k": 1, "i": 0}, {"k": 2}, {"k": 1, "i": 1}], "operation": "sort"})",
       R"([{"k": 2}, {"k": 1, "i": 0}, {"k": 1, "i": 1}])"},
      {"{}", R"({"items": [1], "operation": "Sort"})",
       "invalid input 'operation': expected one of: map_field, filter_field, take, skip, reverse, unique, sort, got Sort"},
  };
  check_all<StreamTransformNode>(cases, "items");
}

TEST(StreamNodes, SortWithNanIsStableAndDeterministic) {
  core::ValueArray items{core::Value(2.0), core::Value(std::nan("")), core::Value(1), core::Value(std::nan("")), core::Value(0.5)};
  auto node = StreamTransformNode::create(json_map("{}"));
  core::ExecutionContext ctx;
  core::ValueMap in;
  in.insert("items", core::Value(items));
  in.insert("operation", core::Value("sort"));
  auto r = (*node)->execute(ctx, std::move(in));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("items")->debug(), "Array([Float(0.5), Integer(1), Float(2.0), Float(NaN), Float(NaN)])");
}

}  // namespace
}  // namespace rudivir::nodes::data
