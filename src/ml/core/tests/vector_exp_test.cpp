#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ml/core/vector_exp.h"

namespace rudivir::ml {
namespace {

// The exponential against the C library's across the whole finite range, with
// its end cases exact.
TEST(VectorExp, WithinOneUlpOfTheLibrary) {
  for (double x = -745.0; x <= 709.0; x += 0.0137) {
    const double want = std::exp(x);
    const double got = vector_exp(x);
    if (want < 0x1p-1022) {
      ASSERT_NEAR(got, want, 0x1p-1074) << x;  // subnormal: absolute, one unit
    } else {
      ASSERT_LE(std::abs(got - want), std::ldexp(1.0, std::ilogb(want) - 52)) << x;
    }
  }
  struct Case {
    double x, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{0.0, 1.0}, {-0.0, 1.0}, {-746.0, 0.0}, {-1e300, 0.0}, {-inf, 0.0},
                        {709.9, inf}, {1e300, inf}, {inf, inf}, {1.0, std::exp(1.0)}, {-1.0, std::exp(-1.0)}};
  for (const Case& c : cases) {
    if (c.want == 0.0 || c.want == 1.0 || c.want == inf)
      EXPECT_EQ(vector_exp(c.x), c.want) << c.x;
    else
      EXPECT_NEAR(vector_exp(c.x), c.want, c.want * 2.3e-16) << c.x;
  }
  EXPECT_TRUE(std::isnan(vector_exp(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_GT(vector_exp(-709.0), 0.0);
  EXPECT_LT(vector_exp(709.7), inf);
  // A row of values gives each value's bits, whatever its position.
  std::vector<double> row(11);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = 0.5 * static_cast<double>(j) - 3.3;
  row[4] = std::numeric_limits<double>::quiet_NaN();
  row[6] = -800.0;
  std::vector<double> done = row;
  vector_exp_in_place(done.data(), done.size());
  for (std::size_t j = 0; j < row.size(); ++j) {
    if (j == 4)
      EXPECT_TRUE(std::isnan(done[j]));
    else
      EXPECT_EQ(done[j], vector_exp(row[j])) << j;
  }
}

}  // namespace
}  // namespace rudivir::ml
