#include "rl/tabular_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace rudivir::rl {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMissing = -12345.0;  // marks an action without an entry in the cases below

TabularValueTable table_for(std::uint64_t state, const std::vector<double>& values) {
  TabularValueTable table;
  for (std::uint64_t a = 0; a < values.size(); ++a) {
    if (values[a] != kMissing) table[{state, a}] = values[a];
  }
  // Another state's values must not leak into this one.
  table[{state + 1, 0}] = 1e9;
  return table;
}

TEST(TabularValuesTest, LookupDefaultsToZero) {
  TabularValueTable table = table_for(3, {kMissing, -2.5});
  EXPECT_EQ(tabular_value(table, 3, 0), 0.0);
  EXPECT_EQ(tabular_value(table, 3, 1), -2.5);
  EXPECT_EQ(tabular_value(table, 99, 1), 0.0);
}

TEST(TabularValuesTest, GreedyChoice) {
  struct Case {
    std::vector<double> values;
    std::uint64_t n;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},                                        // no actions
      {{5.0}, 1, 0},                                     // one action
      {{}, 4, 3},                                        // all missing: ties at 0.0 go to the last
      {{1.0, 3.0, 3.0}, 3, 2},                           // ties go to the highest index
      {{3.0, 1.0, 2.0}, 3, 0},                           // strictly greater keeps the first
      {{-1.0, kMissing, -3.0}, 3, 1},                    // a missing pair counts as 0.0
      {{5.0, kNaN, 1.0}, 3, 2},                          // NaN takes the choice, then loses it to 1.0
      {{5.0, 1.0, kNaN}, 3, 2},                          // a comparison with NaN moves to the later index
      {{kNaN, 1.0}, 2, 1},
      {{-0.0, 0.0}, 2, 1},                               // equal zeros tie
      {{2.0, 9.0, 1.0}, 2, 1},                           // only the first n actions count
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(tabular_greedy_action(table_for(7, c.values), 7, c.n), c.expected) << "case " << i;
  }
}

}  // namespace
}  // namespace rudivir::rl
