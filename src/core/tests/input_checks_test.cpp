/*
 * Checks the helpers that read typed operands from an input map, down to their exact error texts.
 * A reader returns either the value or an error, and the cases compare whichever side is expected.
 * Numbers may be integers or floats, but strings and booleans are not converted. The gate helpers
 * build errors with a common prefix, and read_gate_input must report the same texts as the
 * functions that build them.
 */
#include "core/input_checks.h"

#include <string>

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

TEST(InputChecks, NumericOperands) {
  struct Case {
    ValueMap inputs;
    std::optional<double> value;
    std::string error;
  };
  // An integer is widened, so 3 reads as 3.0. A null entry is present with the wrong type, while
  // an absent one gets the separate "missing required input" text.
  const Case cases[] = {
      {ValueMap{{"a", Value(3)}}, 3.0, ""},
      {ValueMap{{"a", Value(-2.5)}}, -2.5, ""},
      {ValueMap{{"a", Value("3")}}, std::nullopt, "invalid input 'a': expected number, got string"},
      {ValueMap{{"a", Value(true)}}, std::nullopt, "invalid input 'a': expected number, got bool"},
      {ValueMap{{"a", Value()}}, std::nullopt, "invalid input 'a': expected number, got null"},
      {ValueMap{{"b", Value(1)}}, std::nullopt, "missing required input: a"},
  };
  for (const auto& c : cases) {
    const auto got = read_number_operand(c.inputs, "a");
    if (c.value) {
      // The ASSERT ends the test before the next line could read a value out of an error.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(InputChecks, OperandList) {
  struct Case {
    Value array;
    std::vector<double> numbers;
    std::string error;
  };
  // One element that is not a number fails the whole list, and the error gives its zero-based
  // index: [1, 2.5, true] reports array[2]. An empty array is a valid empty list, but an empty
  // object is not accepted as one.
  const Case cases[] = {
      {Value::array({Value(1), Value(2.5)}), {1.0, 2.5}, ""},
      {Value::empty_array(), {}, ""},
      {Value::array({Value(1), Value(2.5), Value(true)}), {},
       "invalid input 'array[2]': expected number, got bool"},
      {Value::array({Value("x")}), {}, "invalid input 'array[0]': expected number, got string"},
      {Value::empty_object(), {}, "invalid input 'array': expected array, got object"},
      {Value(5), {}, "invalid input 'array': expected array, got integer"},
  };
  for (const auto& c : cases) {
    ValueMap inputs;
    inputs.insert("array", c.array);
    const auto got = read_number_list(inputs);
    // Success is marked by the empty error text, because an empty number list can be a correct
    // result.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.numbers);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().kind(), NodeError::Kind::InvalidInput);
    }
  }
  const auto missing = read_number_list(ValueMap());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing required input: array");
}

TEST(InputChecks, GatePredicateErrors) {
  const std::string prefix =
      "invalid input 'when': expected a gate predicate in the closed `when` grammar, got ";
  EXPECT_EQ(gate_input_missing().message(), prefix + "'input' is missing");
  EXPECT_EQ(gate_input_not_string(Value(3)).message(),
            prefix + "'input' must be a string, got integer");
  EXPECT_EQ(gate_empty_quantifier("all").message(),
            prefix +
                "'all' over an empty list is refused: a quantifier over nothing answers without "
                "deciding, which is the vacuous pass this gate exists to prevent");
  const auto any = gate_empty_quantifier("any");
  // The error also keeps its parts: got holds what follows the common prefix, so its text starts
  // directly with the quantifier.
  ASSERT_NE(any.get_if<NodeError::InvalidInput>(), nullptr);
  EXPECT_TRUE(any.get_if<NodeError::InvalidInput>()->got.starts_with("'any' over an empty list"));

  const auto input = read_gate_input(ValueMap{{"input", Value("status")}});
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(*input, "status");
  // An empty string is a valid input at this point; absence and a wrong type are what the reader
  // refuses.
  EXPECT_EQ(read_gate_input(ValueMap{{"input", Value("")}}).value(), "");
  EXPECT_EQ(read_gate_input(ValueMap()).error().message(), prefix + "'input' is missing");
  EXPECT_EQ(read_gate_input(ValueMap{{"input", Value::empty_array()}}).error().message(),
            prefix + "'input' must be a string, got array");
}

}  // namespace
}  // namespace rudivir::core
