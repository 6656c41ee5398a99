/*
 * Holds the four-wide tanh to the C library's on chosen edge values and on a random sweep of about
 * −6 to 6, allowing a relative error of 8e-16. The array form is then compared bit for bit with
 * the scalar form and with one-element calls, since a result must not depend on a value's place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ml/core/random.h"
#include "ml/core/vector_tanh.h"

namespace rudivir::ml {
namespace {

TEST(VectorTanhTest, AgreesWithTheLibraryTangent) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto relative = [](double got, double want) { return want == 0.0 ? std::abs(got) : std::abs(got / want - 1.0); };
  // 0.34657 and 0.34658 lie on either side of ln 2 / 2, where the reduced remainder changes sign;
  // 19.999, 20.0 and 20.5 straddle the clamp at 20.
  std::vector<double> cases = {0.0, -0.0, 1e-300, 5e-324, 1e-12, 1e-8, 0.01, 0.17, 0.34657, 0.34658, 0.5,
                               1.0, 1.5, 3.0, 7.5, 19.06, 19.999, 20.0, 20.5, 300.0, inf, -inf};
  // The count is read once because the vector grows inside the loop: 22 values become 44.
  for (std::size_t i = 0, count = cases.size(); i < count; ++i) cases.push_back(-cases[i]);
  std::vector<double> v = cases;
  vector_tanh_in_place(v.data(), v.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_LE(relative(v[i], std::tanh(cases[i])), 8e-16) << cases[i];
    // EXPECT_EQ takes −0 and +0 as equal, so the sign of zero needs its own check.
    EXPECT_EQ(std::signbit(v[i]), std::signbit(cases[i])) << cases[i];
    EXPECT_EQ(v[i], vector_tanh(cases[i])) << cases[i];
  }
  std::vector<double> nan = {std::numeric_limits<double>::quiet_NaN(), 1.0, std::numeric_limits<double>::quiet_NaN()};
  vector_tanh_in_place(nan.data(), nan.size());
  EXPECT_TRUE(std::isnan(nan[0]));
  EXPECT_TRUE(std::isnan(nan[2]));
  EXPECT_TRUE(std::isnan(vector_tanh(std::numeric_limits<double>::quiet_NaN())));

  ChaChaRng rng = seeded_rng(5);
  double worst = 0.0;
  std::vector<double> sweep(100001);
  for (double& x : sweep) x = (uniform01(rng) - 0.5) * 12.0;
  std::vector<double> got = sweep;
  vector_tanh_in_place(got.data(), got.size());  // odd length: the last value alone
  for (std::size_t i = 0; i < sweep.size(); ++i) worst = std::fmax(worst, relative(got[i], std::tanh(sweep[i])));
  EXPECT_LE(worst, 8e-16);
  // A value's tangent does not depend on its place.
  for (std::size_t i = 0; i < sweep.size(); i += 997) EXPECT_EQ(vector_tanh(sweep[i]), got[i]) << i;
  for (std::size_t i = sweep.size() - 3; i < sweep.size(); ++i) {
    double one = sweep[i];
    vector_tanh_in_place(&one, 1);
    EXPECT_EQ(one, got[i]);
  }
}

}  // namespace
}  // namespace rudivir::ml
