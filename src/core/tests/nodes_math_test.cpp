/*
 * Runs the math node on JSON inputs through run_node, then checks the helper math_result alone at
 * the edges of the 64-bit range. One rule shapes the expected values: the arithmetic is done in
 * double, and a whole result that fits a signed 64-bit integer comes back as an integer, while
 * others stay floats. Cases with NaN or infinity build or compare Value objects directly, since
 * JSON can express neither.
 */
#include <cmath>

#include "core/nodes/transform/math_operations_node.h"
#include "core/tests/nodes_test_support.h"

namespace rudivir::core::nodes {
namespace {

using testing::M;
using testing::result_text;
using testing::run_node;

// The text also shows the kind of number: an integer prints as 3, where a float of the same size
// would print as 3.0.
struct Case {
  const char* inputs;
  const char* expected;  // JSON of "result", or "ERR: " and the message
};

// 2.5 + 0.5 gives the integer 3, and ceil of -0.5 is negative zero, which becomes 0. Modulo takes
// the sign of the dividend, so -7 and 3 give -1, and round moves halves away from zero. 2 to the
// 63rd is one more than the largest int64 and stays a float. 9007199254740993 is 2^53 + 1, which
// no double can hold, so adding 0 returns 9007199254740992.
TEST(MathOperationsNode, TableOfCases) {
  // Only the operands an operation uses are checked: abs accepts a string as b, and add accepts a
  // bad array. Count does check its elements, although it needs only their number. An empty array
  // has a sum and a count of 0, but no average, min or max. Operation names must match exactly; in
  // the last case the double space after "got" is the input's own leading blank.
  const Case cases[] = {
      {R"({"operation": "add", "a": 2, "b": 3})", "5"},
      {R"({"operation": "add", "a": 2.5, "b": 0.5})", "3"},
      {R"({"operation": "divide", "a": 7, "b": 2})", "3.5"},
      {R"({"operation": "divide", "a": 6, "b": 3})", "2"},
      {R"({"operation": "divide", "a": 6, "b": -0.0})", "ERR: node execution failed: division by zero"},
      {R"({"operation": "divide", "a": 6})", "ERR: missing required input: b"},
      {R"({"operation": "modulo", "a": -7, "b": 3})", "-1"},
      {R"({"operation": "modulo", "a": 7.5, "b": 2})", "1.5"},
      {R"({"operation": "modulo", "a": 7, "b": 0})", "ERR: node execution failed: division by zero"},
      {R"({"operation": "power", "a": 2, "b": 10})", "1024"},
      {R"({"operation": "power", "a": 2, "b": 0.5})", "1.4142135623730951"},
      {R"({"operation": "power", "a": 2, "b": 63})", "9.223372036854776e+18"},
      {R"({"operation": "power", "a": 2, "b": 64})", "1.8446744073709552e+19"},
      {R"({"operation": "round", "a": 2.5})", "3"},
      {R"({"operation": "round", "a": -2.5})", "-3"},
      {R"({"operation": "ceil", "a": -0.5})", "0"},
      {R"({"operation": "floor", "a": 1e300})", "1e+300"},
      {R"({"operation": "negate", "a": 5})", "-5"},
      {R"({"operation": "abs", "a": -0.0})", "0"},
      {R"({"operation": "abs", "a": -3, "b": "ignored"})", "3"},
      {R"({"operation": "add", "a": 9007199254740993, "b": 0})", "9007199254740992"},
      {R"({"operation": "sum", "array": []})", "0"},
      {R"({"operation": "count", "array": []})", "0"},
      {R"({"operation": "average", "array": []})",
       "ERR: node execution failed: cannot compute average of empty array"},
      {R"({"operation": "min", "array": []})",
       "ERR: node execution failed: cannot compute min of empty array"},
      {R"({"operation": "max", "array": []})",
       "ERR: node execution failed: cannot compute max of empty array"},
      {R"({"operation": "average", "array": [1, 2]})", "1.5"},
      {R"({"operation": "min", "array": [3, 1.5]})", "1.5"},
      {R"({"operation": "max", "array": [2, 2.0]})", "2"},
      {R"({"operation": "sum", "array": [0.1, 0.2]})", "0.30000000000000004"},
      {R"({"operation": "count", "array": [1, "x"]})",
       "ERR: invalid input 'array[1]': expected number, got string"},
      {R"({"operation": "add", "a": true, "b": 1})",
       "ERR: invalid input 'a': expected number, got bool"},
      {R"({"operation": "add", "a": "5", "b": 1})",
       "ERR: invalid input 'a': expected number, got string"},
      {R"({"operation": "sum", "array": 5})", "ERR: invalid input 'array': expected array, got integer"},
      {R"({"operation": "add", "a": 1, "b": 2, "array": "bad"})", "3"},
      {R"({"a": 1})", "ERR: missing required input: operation"},
      {R"({"operation": 3})", "ERR: invalid input 'operation': expected string, got integer"},
      {R"({"operation": "Add", "a": 1, "b": 2})",
       "ERR: invalid input 'operation': expected one of: add, subtract, multiply, divide, modulo, "
       "power, abs, ceil, floor, round, negate, sum, average, min, max, count, got Add"},
      {R"({"operation": " add", "a": 1, "b": 2})",
       "ERR: invalid input 'operation': expected one of: add, subtract, multiply, divide, modulo, "
       "power, abs, ceil, floor, round, negate, sum, average, min, max, count, got  add"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_text(run_node("MathOperationsNode", M(c.inputs))), c.expected) << c.inputs;
  }
}

TEST(MathOperationsNode, NonFiniteResultsStayFloats) {
  // A NaN element is passed over when another number is there to win.
  const auto nan_min = run_node("MathOperationsNode", ValueMap{{"operation", Value("min")},
                                                               {"array", Value::array({NAN, 4})}});
  ASSERT_TRUE(nan_min);
  EXPECT_EQ(*nan_min->get("result"), Value(4));

  // With no number left to compare, min gives plus infinity and max minus infinity, the neutral
  // values of the two operations. An empty array, by contrast, is an error.
  const auto only_nan_min = run_node(
      "MathOperationsNode", ValueMap{{"operation", Value("min")}, {"array", Value::array({NAN})}});
  EXPECT_EQ(*only_nan_min->get("result"), Value(INFINITY));
  const auto only_nan_max = run_node(
      "MathOperationsNode", ValueMap{{"operation", Value("max")}, {"array", Value::array({NAN})}});
  EXPECT_EQ(*only_nan_max->get("result"), Value(-INFINITY));

  // Sum lets NaN spread. NaN never equals itself, so isnan is needed in place of a comparison.
  const auto nan_sum = run_node("MathOperationsNode", ValueMap{{"operation", Value("sum")},
                                                               {"array", Value::array({1, NAN})}});
  EXPECT_TRUE(std::isnan(*nan_sum->get("result")->as_float()));

  // 1.0 / 3 is not exactly one third, and a negative base with a fractional exponent has no real
  // power, so the result is NaN and not -2.
  const auto cube_root = run_node(
      "MathOperationsNode", ValueMap{{"operation", Value("power")}, {"a", Value(-8)}, {"b", Value(1.0 / 3)}});
  EXPECT_TRUE(std::isnan(*cube_root->get("result")->as_float()));

  EXPECT_EQ(result_text(run_node("MathOperationsNode", M(R"({"operation": "multiply", "a": 1e308, "b": 10})"))),
            "null");  // infinity, a Float
  // A zero base with a negative exponent gives infinity, not the division by zero error of divide.
  // Comparing the Value matters because the JSON text would be null, as for NaN.
  const auto inf = run_node("MathOperationsNode", M(R"({"operation": "power", "a": 0, "b": -1})"));
  EXPECT_EQ(*inf->get("result"), Value(INFINITY));
}

// The unused input c must not be echoed in the output map.
TEST(MathOperationsNode, OutputHoldsOnlyResult) {
  const auto out = run_node("MathOperationsNode", M(R"({"operation": "add", "a": 1, "b": 2, "c": 9})"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, ValueMap({{"result", Value(3)}}));
}

// Casting a double outside the int64 range is undefined behaviour in C++, so the limits need exact
// tests. The lower one, -2^63, is itself a double and is included. The upper one is not: INT64_MAX
// rounds up to 2^63 as a double, so the largest value that may become an integer is 2^63 - 1024,
// or 9223372036854774784.
TEST(MathResult, IntegerOnlyWithinRange) {
  EXPECT_EQ(math_result(-9223372036854775808.0), Value(INT64_MIN));
  EXPECT_EQ(math_result(9223372036854774784.0), Value(INT64_C(9223372036854774784)));
  EXPECT_TRUE(math_result(9223372036854775808.0).is_float());
  EXPECT_TRUE(math_result(-18446744073709551616.0).is_float());
  EXPECT_EQ(math_result(-0.0), Value(0));
  EXPECT_TRUE(math_result(0.5).is_float());
}

}  // namespace
}  // namespace rudivir::core::nodes
