/*
 * Checks the regression metrics against hand-worked values, their conventions for constant
 * targets, NaN and empty input, and views with a stride. The large cases recompute the result in
 * the test by a plain method, a full sort or a simple loop, and expect the same double. That makes
 * the order of additions and the form of each expression part of what is tested.
 */
#include "ml/metrics/regression.h"

#include <gtest/gtest.h>

#include "vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace rudivir::ml {
namespace {

using testing::Vec;

// The differences are 0.5, -0.5, 0 and -1, and the squared spread of t about its mean 2.875 is
// 29.1875, so r2 = 1 - 1.5 / 29.1875. Explained variance first removes the mean difference of
// -0.25, leaving 0.3125 against 7.296875, and so comes out higher.
TEST(RegressionMetrics, WorkedExample) {
  const Vec t{3, -0.5, 2, 7};
  const Vec p{2.5, 0.0, 2, 8};
  EXPECT_DOUBLE_EQ(*mean_squared_error(t, p), 0.375);
  EXPECT_DOUBLE_EQ(*mean_absolute_error(t, p), 0.5);
  EXPECT_DOUBLE_EQ(*median_absolute_error(t, p), 0.5);
  EXPECT_EQ(*r2_score(t, p), 0.9486081370449679);
  EXPECT_EQ(*explained_variance_score(t, p), 0.9571734475374732);
  EXPECT_EQ(*mean_squared_log_error(Vec{3, 5, 2.5, 7}, Vec{2.5, 5, 4, 8}), 0.03973012298459379);
}

TEST(RegressionMetrics, ConstantTargetsAndPerfectPredictions) {
  const Vec constant{2, 2, 2};
  // Even a perfect prediction scores 0 when the target is constant, since the spread being divided
  // by is zero. A single sample is such a case too.
  EXPECT_EQ(*r2_score(constant, constant), 0.0);
  EXPECT_EQ(*explained_variance_score(constant, Vec{1, 2, 3}), 0.0);
  EXPECT_EQ(*r2_score(Vec{5}, Vec{4}), 0.0);
  const Vec t{1, 2, 4};
  EXPECT_EQ(*r2_score(t, t), 1.0);
  EXPECT_EQ(*explained_variance_score(t, t), 1.0);
  EXPECT_EQ(*mean_squared_error(t, t), 0.0);
  EXPECT_EQ(*median_absolute_error(t, t), 0.0);
}

TEST(RegressionMetrics, MedianOfEvenOddAndNaN) {
  EXPECT_EQ(*median_absolute_error(Vec{0, 0}, Vec{1, 4}), 2.5);
  EXPECT_EQ(*median_absolute_error(Vec{0}, Vec{-3}), 3.0);
  EXPECT_EQ(*median_absolute_error(Vec{0, 0, 0, 0, 0}, Vec{5, 1, 4, 2, 3}), 3.0);
  // Six values sort to 1 to 6, and the median is the mean of the middle two, 3 and 4.
  EXPECT_EQ(*median_absolute_error(Vec{0, 0, 0, 0, 0, 0}, Vec{6, 1, 5, 2, 4, 3}), 3.5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN difference anywhere makes the median NaN, whatever its position.
  EXPECT_TRUE(std::isnan(*median_absolute_error(Vec{0, 0, 0}, Vec{nan, 2, 1})));
  EXPECT_TRUE(std::isnan(*median_absolute_error(Vec{0, 0, 0}, Vec{1, 2, nan})));
  EXPECT_TRUE(std::isnan(*median_absolute_error(Vec{0, 0}, Vec{nan, 1})));
}

TEST(RegressionMetrics, LengthAndEmptyErrors) {
  EXPECT_EQ(mean_squared_error(Vec{1, 2, 3}, Vec{1, 2}).error().to_string(),
            "dimension mismatch: expected y_true has 3 elements, got y_pred has 2 elements");
  EXPECT_EQ(r2_score(Vec{}, Vec{}).error().to_string(), "invalid input: y_true is empty");
  // The length check comes first.
  EXPECT_EQ(r2_score(Vec{}, Vec{1}).error().to_string(),
            "dimension mismatch: expected y_true has 0 elements, got y_pred has 1 elements");
}

// Index 0 decides in the first case, where only y_pred is negative, though y_true is negative
// later. When both are negative at the same index, y_true is the one named.
TEST(RegressionMetrics, SquaredLogErrorRefusesNegatives) {
  EXPECT_EQ(mean_squared_log_error(Vec{1, -1}, Vec{-1, 1}).error().to_string(),
            "invalid input: mean_squared_log_error requires non-negative y_pred values");
  EXPECT_EQ(mean_squared_log_error(Vec{-1}, Vec{-1}).error().to_string(),
            "invalid input: mean_squared_log_error requires non-negative y_true values");
  EXPECT_TRUE(mean_squared_log_error(Vec{-0.0}, Vec{0.0}).has_value());
}

TEST(RegressionMetrics, StridedViewsReadInPlace) {
  const Vec t{3, 99, -0.5, 99, 2, 99, 7};
  const Vec p{8, 2, 0.0, 2.5};
  // Every other element of t, and p read backwards.
  const VectorView tv{t.data(), 4, 2};
  // With a negative step the pointer must start at the last element; the view then reads 2.5, 0.0,
  // 2, 8.
  const VectorView pv{p.data() + 3, 4, -1};
  EXPECT_EQ(*r2_score(tv, pv), 0.9486081370449679);
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

// Large inputs take the histogram selection: it must agree with a full sort,
// NaN last, for odd and even lengths and medians that straddle two buckets.
TEST(RegressionMetrics, LargeMediansMatchASort) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::size_t n : {40001u, 40000u, 65536u}) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      Vec t(n, 0.0);
      Vec p(n);
      // Each pattern has its own fixed seed, so a failure can be reproduced from the printed n and
      // pattern.
      std::uint64_t state = 12345 + static_cast<std::uint64_t>(pattern);
      for (std::size_t i = 0; i < n; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits scaled by 2^-53 give a double in [0, 1) with no rounding.
        const double u = static_cast<double>(state >> 11) * 0x1.0p-53;
        switch (pattern) {
          case 0: p[i] = u * 2 - 1; break;                                 // spread
          // For even n, half the values are 0.5 and half are at least 1, so the median averages
          // across the gap. For 40001 the middle value is the smallest of the upper group.
          case 1: p[i] = i % 2 ? 0.5 : 1.0 + u * 1e-3; break;              // two exponents, the median between
          case 2: p[i] = i % 3 ? -std::ldexp(1.0, int(i % 40) - 20) : nan; break;  // NaN a third
          default: p[i] = i < n / 2 ? 0.0 : -0.0;                          // signed zeros only
        }
      }
      Vec a(n);
      for (std::size_t i = 0; i < n; ++i) a[i] = std::abs(t[i] - p[i]);
      // A plain < is not a valid ordering once NaN is present, and std::sort requires one. The
      // extra clause puts each NaN after all numbers.
      std::sort(a.begin(), a.end(), [](double x, double y) { return x < y || (y != y && x == x); });
      // Any NaN difference (a third of pattern 2) makes the median NaN.
      const bool any_nan = std::any_of(a.begin(), a.end(), [](double v) { return v != v; });
      // The sort is zero-based: n = 40001 takes a[20000], n = 40000 averages a[19999] and
      // a[20000].
      const double expected = any_nan ? nan : n % 2 ? a[n / 2] : (a[n / 2 - 1] + a[n / 2]) * 0.5;
      const double got = *median_absolute_error(t, p);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << n << " " << pattern;
      } else {
        EXPECT_EQ(got, expected) << n << " " << pattern;
      }
    }
  }
}

// Floating-point addition depends on order, so exact equality holds only if the metric adds the
// terms one by one from index 0 and uses log(x + 1). The periods 97 and 89 are coprime, so a pair
// of values recurs only after 8633 samples.
TEST(RegressionMetrics, LargeSquaredLogErrorSumsInIndexOrder) {
  const std::size_t n = 50000;
  Vec t(n);
  Vec p(n);
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = static_cast<double>(i % 97) * 0.37;
    p[i] = static_cast<double>(i % 89) * 0.41;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::log(t[i] + 1.0) - std::log(p[i] + 1.0);
    sum += d * d;
  }
  EXPECT_EQ(*mean_squared_log_error(t, p), sum / static_cast<double>(n));
}

TEST(RegressionMetrics, PercentageMaxAndRootErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A zero target adds nothing but still counts in the mean.
  EXPECT_EQ(*mean_absolute_percentage_error(Vec{0, 2}, Vec{1, 1}), 0.25);
  // 1e-16 lies below the 1e-15 cutoff and is treated as a zero target; the other term is 2 / |-4|
  // = 0.5.
  EXPECT_EQ(*mean_absolute_percentage_error(Vec{1e-16, -4}, Vec{5, -2}), 0.25);
  EXPECT_EQ(*max_error(Vec{1, 2}, Vec{1, 2}), 0.0);
  // A NaN difference in any lane, before or after the largest, gives NaN.
  EXPECT_TRUE(std::isnan(*max_error(Vec{1, nan, -3}, Vec{2, 0, 1})));
  EXPECT_TRUE(std::isnan(*max_error(Vec{nan}, Vec{1})));
  // Comparisons with NaN are false, so a running maximum built on them alone could lose the NaN.
  // These two cases place it before and after the 9.
  EXPECT_TRUE(std::isnan(*max_error(Vec{nan, 0, 0, 0, 9, 0}, Vec{0, 0, 0, 0, 0, 0})));
  EXPECT_TRUE(std::isnan(*max_error(Vec{9, 0, 0, 0, 0, 0}, Vec{0, 0, 0, 0, 0, nan})));
  EXPECT_EQ(*root_mean_squared_error(Vec{3, -0.5, 2, 7}, Vec{2.5, 0.0, 2, 8}), std::sqrt(0.375));
  // The loop works because the three functions share one signature, which lets auto* deduce a
  // single pointer type.
  for (auto* f : {&mean_absolute_percentage_error, &max_error, &root_mean_squared_error}) {
    EXPECT_EQ(f(Vec{1, 2, 3}, Vec{1, 2}).error().to_string(),
              "dimension mismatch: expected y_true has 3 elements, got y_pred has 2 elements");
    EXPECT_EQ(f(Vec{}, Vec{}).error().to_string(), "invalid input: y_true is empty");
  }
}

}  // namespace
}  // namespace rudivir::ml
