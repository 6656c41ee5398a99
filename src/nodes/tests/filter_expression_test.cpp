#include "nodes/transform/filter_expression.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes {
namespace {

using core::Value;

using testing::json;

std::expected<bool, core::NodeError> matches(std::string_view expression, std::string_view record) {
  auto parsed = parse_filter_expression(json(expression));
  EXPECT_TRUE(parsed.has_value()) << expression << ": " << (parsed ? "" : parsed.error().message());
  if (!parsed) return std::unexpected(parsed.error());
  return evaluate_filter_expression(*parsed, json(record));
}

TEST(FilterExpression, Evaluation) {
  struct Case {
    std::string_view expression;
    std::string_view record;
    bool result;
  };
  const Case cases[] = {
      {R"({"and": []})", R"({"a": 1})", true},
      {R"({"or": []})", R"({"a": 1})", false},
      {R"({"not": {"or": []}})", "3", true},
      {R"({"field": "address.city", "op": "equals", "value": "Oslo"})",
       R"({"address": {"city": "Oslo"}})", true},
      {R"({"field": "address.city", "op": "equals", "value": "Oslo"})", R"({"name": "x"})", false},
      {R"({"field": "address.city", "op": "equals", "value": "Oslo"})", R"({"address": "Oslo"})", false},
      {R"({"field": "address.city", "op": "not_equals", "value": "Oslo"})", R"({})", false},
      {R"({"field": "", "op": "equals", "value": 1})", R"({"": 1})", true},
      {R"({"field": "a", "op": "equals", "value": 1})", R"({"a": 1.0})", true},
      {R"({"field": "a", "op": "equals", "value": 1.0})", R"({"a": 1})", true},
      {R"({"field": "a", "op": "equals", "value": [1]})", R"({"a": [1.0]})", false},
      {R"({"field": "a", "op": "equals", "value": {"x": [1, "s"]}})", R"({"a": {"x": [1, "s"]}})", true},
      {R"({"field": "a", "op": "equals", "value": null})", R"({"a": null})", true},
      {R"({"field": "a", "op": "equals", "value": false})", R"({"a": 0})", false},
      {R"({"field": "a", "op": "gt", "value": 5})", R"({"a": "7"})", false},
      {R"({"field": "a", "op": "gt", "value": 5})", R"({"a": 7.5})", true},
      {R"({"field": "a", "op": "gte", "value": 5.0})", R"({"a": 5})", true},
      {R"({"field": "a", "op": "lt", "value": 5})", R"({"a": 5})", false},
      {R"({"field": "a", "op": "lte", "value": -1})", R"({"a": -2})", true},
      {R"({"field": "a", "op": "contains", "value": "ab"})", R"({"a": "cab"})", true},
      {R"({"field": "a", "op": "contains", "value": "ab"})", R"({"a": 7})", false},
      {R"({"field": "a", "op": "contains", "value": ""})", R"({"a": "x"})", true},
      {R"({"field": "a", "op": "contains", "value": 2})", R"({"a": [1, 2.0, 3]})", true},
      {R"({"field": "a", "op": "contains", "value": [2]})", R"({"a": [[2.0]]})", false},
      {R"({"field": "a", "op": "in_list", "value": ["a", "b"]})", R"({"a": "a"})", true},
      {R"({"field": "a", "op": "in_list", "value": "a"})", R"({"a": "a"})", false},
      {R"({"field": "a", "op": "in_list", "value": []})", R"({"a": "a"})", false},
      {R"({"field": "a", "op": "in_list", "value": [1.0]})", R"({"a": 1})", true},
      {R"({"field": "a", "op": "regex", "value": "^a"})", R"({"a": "banana"})", false},
      {R"({"field": "a", "op": "regex", "value": "^a"})", R"({"a": "apple"})", true},
      {R"({"field": "a", "op": "regex", "value": "n.n"})", R"({"a": "banana"})", true},
      {R"({"field": "a", "op": "regex", "value": "^\\p{Lu}"})", R"({"a": "Émile"})", true},
      {R"({"field": "a", "op": "regex", "value": 5})", R"({"a": 5})", false},
      // An And short-circuits before the failing Regex.
      {R"({"and": [{"field": "x", "op": "equals", "value": 1},
                   {"field": "a", "op": "regex", "value": "("}]})",
       R"({"x": 2, "a": "s"})", false},
      {R"({"or": [{"field": "x", "op": "equals", "value": 1},
                  {"field": "a", "op": "regex", "value": 5}]})",
       R"({"x": 1, "a": "s"})", true},
      // The first of and/or/not/field decides; the rest is ignored.
      {R"({"and": [], "field": "a", "op": "equals", "value": 9})", R"({"a": 1})", true},
      {R"({"or": [], "not": {"and": []}})", R"({})", false},
  };
  for (const Case& c : cases) {
    auto r = matches(c.expression, c.record);
    ASSERT_TRUE(r.has_value()) << c.expression << ": " << r.error().message();
    EXPECT_EQ(*r, c.result) << c.expression << " on " << c.record;
  }
}

TEST(FilterExpression, NaNAndFloatEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  FilterExpression eq{FilterExpression::Comparison{"a", FilterOp::Equals, Value(nan)}};
  FilterExpression gt{FilterExpression::Comparison{"a", FilterOp::Gte, Value(0)}};
  core::ValueMap record{{"a", Value(nan)}};
  EXPECT_FALSE(*evaluate_filter_expression(eq, Value(record)));
  EXPECT_FALSE(*evaluate_filter_expression(gt, Value(record)));
  EXPECT_TRUE(filter_values_equal(Value(1), Value(1.0)));
  EXPECT_FALSE(filter_values_equal(Value::array({Value(1)}), Value::array({Value(1.0)})));
  EXPECT_TRUE(filter_values_equal(Value::from_bytes("ab"), Value::from_bytes("ab")));
  EXPECT_FALSE(filter_values_equal(Value::from_bytes("ab"), Value("ab")));
}

TEST(FilterExpression, ParseErrors) {
  struct Case {
    std::string_view expression;
    std::string_view message;
  };
  const Case cases[] = {
      {R"("x")", "invalid input 'expression': expected object with filter expression, got string"},
      {R"({})", "invalid input 'expression.field': expected string field name, got missing"},
      {R"({"field": 3, "op": "equals", "value": 1})",
       "invalid input 'expression.field': expected string field name, got integer"},
      {R"({"and": {"field": "a"}})",
       "invalid input 'expression.and': expected array of filter expressions, got object"},
      {R"({"or": null})", "invalid input 'expression.or': expected array of filter expressions, got null"},
      {R"({"field": "a", "value": 1})", "invalid input 'expression.op': expected string operator name, got missing"},
      {R"({"field": "a", "op": 1, "value": 1})",
       "invalid input 'expression.op': expected string operator name, got integer"},
      {R"({"field": "a", "op": "EQUALS", "value": 1})",
       "invalid input 'expression.op': expected one of: equals, not_equals, contains, gt, gte, lt, "
       "lte, regex, in_list, got EQUALS"},
      {R"({"field": "a", "op": " equals", "value": 1})",
       "invalid input 'expression.op': expected one of: equals, not_equals, contains, gt, gte, lt, "
       "lte, regex, in_list, got  equals"},
      {R"({"field": "a", "op": "equals"})", "missing required input: expression.value"},
      // Errors deep inside pass up unchanged, first failing element first.
      {R"({"and": [{"and": []}, {"not": {"or": [{"field": "a", "op": "between", "value": 1}]}},
                   {"field": 1}]})",
       "invalid input 'expression.op': expected one of: equals, not_equals, contains, gt, gte, lt, "
       "lte, regex, in_list, got between"},
      {R"({"not": 4})", "invalid input 'expression': expected object with filter expression, got integer"},
  };
  for (const Case& c : cases) {
    auto r = parse_filter_expression(json(c.expression));
    ASSERT_FALSE(r.has_value()) << c.expression;
    EXPECT_EQ(r.error().message(), c.message) << c.expression;
  }
}

TEST(FilterExpression, RegexPatternErrors) {
  for (int round = 0; round < 2; ++round) {  // the second round is served by the cache
    auto bad = matches(R"({"field": "a", "op": "regex", "value": "("})", R"({"a": "s"})");
    ASSERT_FALSE(bad.has_value());
    const auto* detail = bad.error().get_if<core::NodeError::InvalidInput>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->name, "expression.value");
    EXPECT_EQ(detail->expected, "valid regex pattern");
    EXPECT_TRUE(detail->got.starts_with("invalid regex: ")) << detail->got;
    EXPECT_GT(detail->got.size(), std::string_view("invalid regex: ").size());
  }
  // Back-references are outside the linear-time syntax.
  EXPECT_FALSE(matches(R"({"field": "a", "op": "regex", "value": "(a)\\1"})", R"({"a": "aa"})"));

  auto not_text = matches(R"({"field": "a", "op": "regex", "value": 5})", R"({"a": "s"})");
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().message(),
            "invalid input 'expression.value': expected string regex pattern, got integer");
}

Value nest_not(Value inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    core::ValueMap wrapper;
    wrapper.insert("not", std::move(inner));
    inner = Value(std::move(wrapper));
  }
  return inner;
}

Value nest_array(Value inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    core::ValueArray wrapper;
    wrapper.push_back(std::move(inner));
    inner = Value(std::move(wrapper));
  }
  return inner;
}

TEST(FilterExpression, DeepInputIsRefusedOrWalkedWithoutRecursion) {
  const Value leaf = json(R"({"field": "a", "op": "equals", "value": 1})");
  // 511 negations around the comparison: 512 levels, the most accepted.
  auto deepest = parse_filter_expression(nest_not(leaf, 511));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_TRUE(*evaluate_filter_expression(*deepest, json(R"({"a": 2})")));

  for (int levels : {512, 20000}) {
    auto deep = parse_filter_expression(nest_not(leaf, levels));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(),
              "invalid input 'expression': expected a filter expression nested at most 512 levels "
              "deep, got deeper nesting");
  }

  // Deeply nested values compare without exhausting the stack.
  Value a = nest_array(Value(1), 50000);
  Value b = nest_array(Value(1), 50000);
  Value c = nest_array(Value(1.0), 50000);
  EXPECT_TRUE(filter_values_equal(a, b));
  EXPECT_FALSE(filter_values_equal(a, c));
}

}  // namespace
}  // namespace rudivir::nodes
