/*
 * Tests a filter language written as JSON: parse_filter_expression turns an object into a
 * FilterExpression tree, and evaluate_filter_expression runs that tree against a record. Errors in
 * an expression's shape appear while parsing, but a bad regex pattern appears only when a
 * comparison is evaluated against text. The matching helpers join both steps, while other tests
 * call the lower pieces directly: value equality, path splitting, comparison numbering and regex
 * search. Compiled patterns are cached, so a pattern must give the same outcome on first and later
 * use.
 */
#include "nodes/transform/filter_expression.h"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "nodes/tests/json_fixture.h"
#include "nodes/transform/filter_evaluation.h"

namespace rudivir::nodes {
namespace {

using core::Value;

using testing::json;

// A parse failure is recorded as a test failure as well as returned. In a passing test an error
// from here therefore stems from evaluation, and tests that expect parse errors call the parser
// themselves.
std::expected<bool, core::NodeError> matches(std::string_view expression, std::string_view record) {
  auto parsed = parse_filter_expression(json(expression));
  EXPECT_TRUE(parsed.has_value()) << expression << ": " << (parsed ? "" : parsed.error().message());
  if (!parsed) return std::unexpected(parsed.error());
  return evaluate_filter_expression(*parsed, json(record));
}

// A regex comparison on field "a" holding `text`.
std::expected<bool, core::NodeError> matches_value(Value expression, std::string_view text) {
  // Unlike matches, a parse failure is passed on without being recorded, so the caller must check
  // for it.
  auto parsed = parse_filter_expression(expression);
  if (!parsed) return std::unexpected(parsed.error());
  return evaluate_filter_expression(*parsed, Value(core::ValueMap{{"a", Value(text)}}));
}

// Pins the results of evaluation, including the empty combinators: an empty "and" is true and an
// empty "or" is false. A missing field makes the comparison false even for not_equals, so {} does
// not satisfy address.city not_equals "Oslo".
TEST(FilterExpression, Evaluation) {
  struct Case {
    std::string_view expression;
    std::string_view record;
    bool result;
  };
  // Integers and floats are equal at the top level, so 1 matches 1.0, but inside arrays and
  // objects the types must agree, so [1] differs from [1.0]. "contains" and "in_list" compare each
  // element as a top-level value: 2 is found in [1, 2.0, 3], yet [2] is not found in [[2.0]].
  // Strings are not converted for ordering, so "7" is not greater than 5.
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
      {R"({"field": "a", "op": "equals", "value": {"x": 1, "y": 2}})", R"({"a": {"y": 2, "x": 1}})", true},
      {R"({"field": "a", "op": "equals", "value": {"x": 1, "y": 2}})", R"({"a": {"x": 1, "z": 2}})", false},
      {R"({"field": "a", "op": "equals", "value": {"x": 1}})", R"({"a": {"x": 1, "y": 2}})", false},
      {R"({"field": "a", "op": "equals", "value": {"x": 1, "y": 2}})", R"({"a": {"x": 1}})", false},
      {R"({"field": "a", "op": "equals", "value": {"x": {"y": 1}}})", R"({"a": {"x": {"y": 1.0}}})", false},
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
    // The streamed error() is evaluated only when the assertion fails, which is the one time an
    // error exists.
    ASSERT_TRUE(r.has_value()) << c.expression << ": " << r.error().message();
    EXPECT_EQ(*r, c.result) << c.expression << " on " << c.record;
  }
}

TEST(FilterExpression, NaNAndFloatEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Built directly rather than from JSON, which has no NaN literal.
  FilterExpression eq{FilterExpression::Comparison{"a", FilterOp::Equals, Value(nan)}};
  FilterExpression gt{FilterExpression::Comparison{"a", FilterOp::Gte, Value(0)}};
  core::ValueMap record{{"a", Value(nan)}};
  EXPECT_FALSE(*evaluate_filter_expression(eq, Value(record)));
  // NaN is unordered, so gte must be false here. Writing gte as "not less than" would turn this
  // into a match.
  EXPECT_FALSE(*evaluate_filter_expression(gt, Value(record)));
  EXPECT_TRUE(filter_values_equal(Value(1), Value(1.0)));
  // The same numbers that are equal on the line above differ once they sit inside arrays.
  EXPECT_FALSE(filter_values_equal(Value::array({Value(1)}), Value::array({Value(1.0)})));
  EXPECT_TRUE(filter_values_equal(Value::from_bytes("ab"), Value::from_bytes("ab")));
  // Bytes and text are different types, so equal contents do not make them equal.
  EXPECT_FALSE(filter_values_equal(Value::from_bytes("ab"), Value("ab")));
}

// A path with n dots has n + 1 segments, and empty ones are kept: ".a." gives "", "a" and "". An
// empty path is one empty segment, which is how the field "" reaches the key "" in the Evaluation
// table.
TEST(FilterExpression, FieldPathsSplitAtEveryDot) {
  struct Case {
    std::string_view field;
    std::vector<std::string_view> segments;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"address.city", {"address", "city"}},
      {"a..b", {"a", "", "b"}},
      {".a.", {"", "a", ""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    for (std::string_view segment : FieldPathSegments(c.field)) got.push_back(segment);
    EXPECT_EQ(got, c.segments) << c.field;
  }
}

// Numbers follow the order of the text, going into each child before its next sibling. The
// comparison on "b", under an "or" and a "not", gets 1, and "d", back at the outer level, gets 3.
TEST(FilterExpression, ComparisonsAreNumberedInPreOrder) {
  auto parsed = parse_filter_expression(json(R"({"and": [
      {"field": "a", "op": "equals", "value": 1},
      {"or": [{"not": {"field": "b", "op": "equals", "value": 1}}, {"field": "c", "op": "gt", "value": 1}]},
      {"field": "d", "op": "lt", "value": 1}]})"));
  ASSERT_TRUE(parsed.has_value());
  std::string order;
  std::vector<std::uint32_t> indexes;
  // Collects field and index together, to show that the visiting order and the stored numbers
  // agree.
  for_each_filter_comparison(*parsed, [&](const FilterExpression::Comparison& c) {
    order += c.field;
    indexes.push_back(c.index);
  });
  EXPECT_EQ(order, "abcd");
  EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // Only comparisons count; the and, or and not around them add nothing.
  EXPECT_EQ(filter_comparison_count(*parsed), 4u);
}

TEST(FilterExpression, PlainTextPatternsMatchAsTheEngineDoes) {
  // Plain text (perhaps anchored) is searched without the engine; the engine's own
  // answer on the same compiled pattern is the oracle.
  const std::string_view patterns[] = {"7$", "^a", "^$", "$", "^", "", "ab", "^ab$", "\xC3\xA9$", "^\xC3\xA9",
                                       "a b", "a-b,c#", "\n", "7\n$", "a.c", "(?i)AB", "^^a", "a$$", "\\$"};
  // Near misses for the anchors: "user7" against "user7\n" shows whether $ accepts a position
  // before a final newline. The last entries hold bytes that are not valid UTF-8. Their literals
  // are split because a hex escape takes in all hex digits after it, so "\xC3" followed directly
  // by "ab" would be read as one escape.
  const std::string_view texts[] = {"", "a", "ab", "xab", "abx", "ab\n", "7", "user7", "user7\n", "\xC3\xA9",
                                    "x\xC3\xA9", "\n", "a-b,c#", "A B", "abc", "7\n", "$", "\\",
                                    "\xFF" "7", "\xC3" "ab", "\xC3\xC3\xA9"};
  for (std::string_view pattern : patterns) {
    auto engine = cached_unicode_pattern(pattern);
    ASSERT_TRUE(engine.has_value()) << pattern;
    for (std::string_view text : texts) {
      // Each pattern meets each text, so a shortcut that is right for one anchor but wrong for
      // another shows up as a mismatch.
      auto ours = filter_regex_search(pattern, text);
      ASSERT_TRUE(ours.has_value());
      // PartialMatch searches anywhere in the text, so "7$" matches "user7". The explicit length
      // passes the text on without relying on a terminator.
      EXPECT_EQ(*ours, re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), **engine))
          << "pattern " << pattern << " on " << text;
    }
  }
}

// Fixes the exact messages. An object without and, or or not is read as a comparison, so {} is
// reported as a missing field name.
TEST(FilterExpression, ParseErrors) {
  struct Case {
    std::string_view expression;
    std::string_view message;
  };
  // Names in the messages do not show depth: a bad operator inside nested lists is still
  // 'expression.op'. Operator names must match exactly, and the given text is echoed, which is why
  // " equals" leaves two spaces after "got". A missing "value" is an error, although an explicit
  // null is allowed.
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
    // The record must hold a string here: a regex comparison on a field that is not text is simply
    // false and reports no pattern error.
    auto bad = matches(R"({"field": "a", "op": "regex", "value": "("})", R"({"a": "s"})");
    ASSERT_FALSE(bad.has_value());
    const auto* detail = bad.error().get_if<core::NodeError::InvalidInput>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->name, "expression.value");
    EXPECT_EQ(detail->expected, "valid regex pattern");
    EXPECT_TRUE(detail->got.starts_with("invalid regex: ")) << detail->got;
    // The engine words the reason, so the test asks only that some text follows the lead-in.
    EXPECT_GT(detail->got.size(), std::string_view("invalid regex: ").size());
  }
  // Back-references are outside the linear-time syntax.
  EXPECT_FALSE(matches(R"({"field": "a", "op": "regex", "value": "(a)\\1"})", R"({"a": "aa"})"));

  // The field is text, so the pattern's type now matters. The Evaluation table has the same
  // expression on {"a": 5}, where the result is false and no error is raised.
  auto not_text = matches(R"({"field": "a", "op": "regex", "value": 5})", R"({"a": "s"})");
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().message(),
            "invalid input 'expression.value': expected string regex pattern, got integer");
}

// \d, \w and \s are Unicode classes (the engine's own are ASCII); escapes, literal
// runs and bracket classes keep their meaning.
TEST(FilterExpression, RegexClassesAreUnicode) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool want;
  };
  // The negated classes must widen too: \D has to refuse an Arabic-Indic three. Whether \d is a
  // class depends on what stands before it. After an escaped backslash the d is a plain letter,
  // within \Q and \E both characters are literal, and in []\d] the first ] does not close the
  // class.
  const Case cases[] = {
      {R"(^\d+$)", "١٢٣", true},           // Arabic-Indic digits
      {R"(^\d$)", "x", false},
      {R"(^\D$)", "٣", false},
      {R"(^\w+$)", "straße_é", true},
      {R"(^\W$)", "é", false},
      {R"(^\s$)", "\u00A0", true},         // no-break space
      {R"(^\s$)", "\u3000", true},
      {R"(^\S$)", "\u2003", false},
      {R"(^[\d]+$)", "٣3", true},
      {R"(^[^\d]$)", "٣", false},
      {R"(^[x\s]+$)", "x\u2028x", true},
      {R"(^\\d$)", "\\d", true},           // an escaped backslash, then a plain d
      {R"(^\Q\d\E$)", "\\d", true},        // literal run
      {R"(^[]\d]+$)", "]٣", true},         // a leading ] is a member
      {R"(^[[:alpha:]\d]+$)", "a٣", true},
  };
  for (const Case& c : cases) {
    // Built as values rather than JSON text, so the backslashes in a pattern need no second round
    // of escaping.
    core::ValueMap expression{{"field", Value("a")}, {"op", Value("regex")}, {"value", Value(c.pattern)}};
    auto matched = matches_value(Value(std::move(expression)), c.text);
    ASSERT_TRUE(matched.has_value()) << c.pattern << ": " << matched.error().message();
    EXPECT_EQ(*matched, c.want) << c.pattern << " ~ " << c.text;
  }
}

TEST(FilterExpression, RegexLimits) {
  // Reduces an evaluation to one string. "<matched>" means only that no error came back; the
  // boolean result is not looked at, so it shows that a pattern compiled, not that it matched.
  const auto error_of = [](std::string pattern) -> std::string {
    core::ValueMap expression{{"field", Value("a")}, {"op", Value("regex")}, {"value", Value(pattern)}};
    auto matched = matches_value(Value(std::move(expression)), "x");
    return matched ? std::string("<matched>") : matched.error().message();
  };
  // 250 nested groups compile, 251 do not.
  EXPECT_EQ(error_of(std::string(250, '(') + "x" + std::string(250, ')')), "<matched>");
  // One group past the limit is refused with a fixed message, so the whole text can be compared.
  EXPECT_EQ(error_of(std::string(251, '(') + "x" + std::string(251, ')')),
            "invalid input 'expression.value': expected valid regex pattern, got invalid regex: pattern nesting "
            "exceeds the limit of 250");
  // A program larger than the 10 MiB budget is refused rather than built.
  EXPECT_THAT(error_of(R"(\w{1000}\w{1000}\w{1000})"), ::testing::StartsWith(
      "invalid input 'expression.value': expected valid regex pattern, got invalid regex: "));
}

// The cache is bounded; patterns keep working however many distinct ones were used.
TEST(FilterExpression, RegexCacheStaysUsableBeyondItsBound) {
  // Each round uses a new pattern, "^0$" to "^4999$", against its own number. With both anchors
  // "^12$" accepts "12" but not "123", so a pattern mixed up with another would fail to match.
  for (int i = 0; i < 5000; ++i) {
    const std::string number = std::to_string(i);
    std::string pattern = "^";
    pattern.append(number).push_back('$');
    core::ValueMap expression{{"field", Value("a")}, {"op", Value("regex")}, {"value", Value(pattern)}};
    auto matched = matches_value(Value(std::move(expression)), number);
    ASSERT_TRUE(matched.has_value() && *matched) << i;
  }
}

// Wraps a value in "not" objects, innermost first: two levels give {"not": {"not": inner}}. The
// loop avoids recursion, so depth costs no stack while building.
Value nest_not(Value inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    core::ValueMap wrapper;
    // Moving hands the nest built so far to the new wrapper instead of copying it at each level.
    // The moved-from variable is assigned again on the next line before it is used.
    wrapper.insert("not", std::move(inner));
    inner = Value(std::move(wrapper));
  }
  return inner;
}

// The same construction with one-element arrays: two levels around 1 give [[1]].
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
  // 511 is odd, so the negations amount to one. "a" is 2, the comparison with 1 is false, and the
  // outcome is true.
  EXPECT_TRUE(*evaluate_filter_expression(*deepest, json(R"({"a": 2})")));

  // 512 negations plus the comparison make 513 levels, the first depth refused. 20000 is far past
  // the limit and must give the same error rather than exhaust the stack.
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
  // Differs from the other two only in its innermost value. Nested 1 and 1.0 are unequal, so the
  // right answer is found only by walking all 50000 levels.
  Value c = nest_array(Value(1.0), 50000);
  EXPECT_TRUE(filter_values_equal(a, b));
  EXPECT_FALSE(filter_values_equal(a, c));
}

}  // namespace
}  // namespace rudivir::nodes
