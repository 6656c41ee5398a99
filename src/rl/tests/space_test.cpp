/*
 * Pins the exact text of RL error messages, spaces and space values, and checks that the discrete
 * accessors return the number or a space error quoting what they found instead.
 */
#include "rl/space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rl/rl_error.h"

namespace rudivir::rl {
namespace {

TEST(RlErrorTest, RendersKindPrefixThenText) {
  struct Case {
    RlError error;
    const char* message;
  };
  const std::vector<Case> cases = {
      {RlError::environment("e"), "environment error: e"}, {RlError::space("s"), "space error: s"},
      {RlError::buffer("abc"), "buffer error: abc"},       {RlError::algorithm("a"), "algorithm error: a"},
      {RlError::backend("b"), "backend error: b"},         {RlError::serialization("j"), "serialization error: j"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(SpaceTest, TextForms) {
  EXPECT_EQ(Space::discrete(4).text(), "Discrete(4)");
  EXPECT_EQ(Space{Space::MultiBinary{3}}.text(), "MultiBinary(3)");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Space{Space::MultiDiscrete{{2, 3}}}.text()), "MultiDiscrete([2, 3])");
  EXPECT_EQ((Space{Space::Box{FloatArray::vector({0.0, 1.0}), FloatArray::vector({1.0, 2.5})}}.text()),
            "Box { low: [0.0, 1.0], high: [1.0, 2.5] }");
  EXPECT_EQ((Space{Space::Tuple{{Space::discrete(2), Space{Space::MultiBinary{1}}}}}.text()),
            "Tuple([Discrete(2), MultiBinary(1)])");
  EXPECT_EQ((Space{Space::Dict{{"a"}, {Space::discrete(2)}}}.text()), "Dict({\"a\": Discrete(2)})");

  EXPECT_EQ(SpaceValue::discrete(7).text(), "Discrete(7)");
  EXPECT_EQ(SpaceValue::box({1.0, 2.5}).text(), "Box([1.0, 2.5])");
  EXPECT_EQ((SpaceValue{SpaceValue::MultiBinary{{0, 1}}}.text()), "MultiBinary([0, 1])");
  // Shape first, then the values row by row; the text nests one bracket level per dimension. A
  // named variable also keeps these commas out of the macro below.
  FloatArray matrix{{2, 2}, {1.0, 2.0, 3.0, 4.0}};
  EXPECT_EQ(SpaceValue{SpaceValue::Box{matrix}}.text(), "Box([[1.0, 2.0], [3.0, 4.0]])");
}

TEST(SpaceTest, DiscreteViews) {
  // A space of size zero is a valid answer, not an error.
  EXPECT_EQ(discrete_count(Space::discrete(0)).value(), 0u);
  auto count = discrete_count(Space{Space::MultiBinary{3}});
  // Stops here if a value came back, since error() may only be read from an expected that holds
  // none.
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), RlError::space("expected Discrete space, found MultiBinary(3)"));

  EXPECT_EQ(discrete_index(SpaceValue::discrete(9)).value(), 9u);
  auto index = discrete_index(SpaceValue::box({0.5}));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "space error: expected Discrete value, found Box([0.5])");
}

}  // namespace
}  // namespace rudivir::rl
