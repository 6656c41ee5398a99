#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/linear/ols.h"
#include "ml/linear/robust.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::problem;
using testing::rows;

TEST(Medians, UpperAndMiddle) {
  EXPECT_EQ(upper_median({4, 1, 3, 2}), 3.0);  // index 2 of 1 2 3 4
  EXPECT_EQ(median_of_sorted({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median_of_sorted({5, 1, 3}), 3.0);
  EXPECT_EQ(median_of_sorted({}), 0.0);
}

TEST(HuberRegressor, EpsilonAndScale) {
  const auto p = problem(20, 2);
  struct Case {
    double epsilon;
    bool ok;
  };
  const Case cases[] = {{1.0, false}, {0.5, false}, {std::numeric_limits<double>::quiet_NaN(), false},
                        {1.0000001, true}, {1.35, true}};
  for (const Case& c : cases) {
    auto model = fit(HuberRegressor{.epsilon = c.epsilon}, p.x.view(), p.yv());
    EXPECT_EQ(bool(model), c.ok) << c.epsilon;
    if (!c.ok) {
      EXPECT_EQ(model.error().to_string(), "invalid parameter `epsilon`: must be > 1.0");
    }
  }
  // max_iter 0: scale 1, the mean of y, outliers by that scale.
  auto none = fit(HuberRegressor{.max_iter = 0}, rows({{0}, {1}, {2}, {3}}).view(),
                  VectorView::of(std::vector<double>{1, 1, 1, 5}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scale, 1.0);
  EXPECT_EQ(none->intercept, 2.0);
  EXPECT_EQ(none->n_iter, 0u);
  EXPECT_EQ(none->outliers, (std::vector<bool>{false, false, false, true}));
}

TEST(HuberRegressor, ResistsAnOutlier) {
  // Noise large enough against the scale that the reweighting settles: the fit
  // converges well before max_iter, so its result does not hang on the rounding
  // of one iteration. Least squares on the same rows is pulled off by the outlier.
  auto p = problem(40, 2);
  for (std::size_t i = 0; i < 40; ++i) p.y[i] = 2 * p.x(i, 0) - p.x(i, 1) + 1 + 0.3 * std::cos(2.3 * static_cast<double>(i));
  p.y[7] += 50;
  auto huber = fit(HuberRegressor{}, p.x.view(), p.yv());
  ASSERT_TRUE(huber);
  EXPECT_LT(huber->n_iter, 30u);
  EXPECT_NEAR(huber->coef[0], 2.0, 0.05);
  EXPECT_NEAR(huber->coef[1], -1.0, 0.05);
  EXPECT_NEAR(huber->intercept, 1.0, 0.15);
  EXPECT_TRUE(huber->outliers[7]);
  auto ols = fit(LinearRegression{}, p.x.view(), p.yv());
  ASSERT_TRUE(ols);
  EXPECT_GT(std::abs(ols->intercept - 1.0), 0.5);

  // Exact data: every residual 0 after the first solve, scale 1e-10.
  const Matrix x = rows({{0}, {1}, {2}, {3}});
  auto exact = fit(HuberRegressor{.alpha = 0}, x.view(), VectorView::of(std::vector<double>{1, 3, 5, 7}));
  ASSERT_TRUE(exact);
  EXPECT_NEAR(exact->coef[0], 2.0, 1e-9);
}

// y = 2·x0 − x1 + 1 plus small noise, with every fifth row shifted up by 20 to 40:
// a fifth of the rows far off the line on one side only.
testing::Problem shifted_fifth(std::size_t n = 200) {
  testing::Problem p;
  p.x = Matrix(n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    p.x(i, 0) = 3 * std::sin(0.37 * (t + 1));
    p.x(i, 1) = 3 * std::cos(0.71 * (t + 1) + 0.5);
    double v = 2 * p.x(i, 0) - p.x(i, 1) + 1 + 0.1 * std::sin(2.3 * t);
    if (i % 5 == 0) v += 20 + 20 * (0.5 + 0.5 * std::sin(1.1 * t));
    p.y.push_back(v);
  }
  return p;
}

// The largest error of the two slopes and the intercept against the clean line.
double line_error(const std::vector<double>& coef, double intercept) {
  return std::max({std::abs(coef[0] - 2.0), std::abs(coef[1] + 1.0), std::abs(intercept - 1.0)});
}

TEST(RobustRegressors, IgnoreAShiftedFifthOfTheRows) {
  // The reference library's Huber fit is off by 0.03 here, least squares by
  // several units. The intercept, fitted from plain means of the weighted rows,
  // used to be pulled up by 2.4; RANSAC's threshold, three upper medians of the
  // deviations from the mean of y (23.8), used to take in the outliers that are
  // shifted less than that (an error of 5).
  const auto p = shifted_fifth();
  auto huber = fit(HuberRegressor{}, p.x.view(), p.yv());
  ASSERT_TRUE(huber);
  EXPECT_LT(line_error(huber->coef, huber->intercept), 0.06);
  for (std::size_t i = 0; i < p.y.size(); i += 5) EXPECT_TRUE(huber->outliers[i]) << i;
  auto ransac = fit(RANSACRegressor{}, p.x.view(), p.yv());
  ASSERT_TRUE(ransac);
  EXPECT_LT(line_error(ransac->coef, ransac->intercept), 0.05);
  for (std::size_t i = 0; i < p.y.size(); ++i) EXPECT_EQ(ransac->inlier_mask[i], i % 5 != 0) << i;
  auto ols = fit(LinearRegression{}, p.x.view(), p.yv());
  ASSERT_TRUE(ols);
  EXPECT_GT(line_error(ols->coef, ols->intercept), 2.0);
}

TEST(RANSACRegressor, ThresholdSubsetsAndFailures) {
  // y = 1, 1, 1, 100: the median is 1, the deviations from it 0, 0, 0, 99 and
  // their median 0, so the threshold is its floor 1e-10. One-row subsets
  // predict their own y: a 1 keeps the three 1s, the 100 keeps only itself.
  const Matrix x = rows({{0}, {1}, {2}, {3}});
  auto model =
      fit(RANSACRegressor{.min_samples = 1}, x.view(), VectorView::of(std::vector<double>{1, 1, 1, 100}));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->inlier_mask, (std::vector<bool>{true, true, true, false}));
  EXPECT_NEAR(model->coef[0], 0.0, 1e-12);
  EXPECT_NEAR(model->intercept, 1.0, 1e-12);
  EXPECT_EQ(model->n_trials, 100u);
  // Two-row subsets: only a line through two 1s is met by a third row (the
  // threshold of three upper medians of the deviations from the mean, 74.25,
  // took every row in for the line through the first and last rows).
  auto pairs = fit(RANSACRegressor{}, x.view(), VectorView::of(std::vector<double>{1, 1, 1, 100}));
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->inlier_mask, (std::vector<bool>{true, true, true, false}));
  EXPECT_NEAR(pairs->intercept, 1.0, 1e-12);
  // Deviations 1.5, 0.5, 0.5, 2.5 from the median 2.5 of y = 1, 2, 3, 5 (an even
  // count averages the middle two) have the median 1: a one-row subset of y = 2
  // keeps 1, 2 and 3, each within 1, and the refit is the line through them.
  auto averaged = fit(RANSACRegressor{.min_samples = 1}, x.view(), VectorView::of(std::vector<double>{1, 2, 3, 5}));
  ASSERT_TRUE(averaged);
  EXPECT_EQ(averaged->inlier_mask, (std::vector<bool>{true, true, true, false}));
  EXPECT_NEAR(averaged->coef[0], 1.0, 1e-12);
  // An explicit threshold of 99 takes the 100 in as well.
  auto wider = fit(RANSACRegressor{.min_samples = 1, .residual_threshold = 99.0}, x.view(),
                   VectorView::of(std::vector<double>{1, 1, 1, 100}));
  EXPECT_EQ(wider->inlier_mask, (std::vector<bool>(4, true)));

  EXPECT_EQ(fit(RANSACRegressor{.max_trials = 0}, x.view(), VectorView::of(std::vector<double>{1, 2, 3, 4}))
                .error()
                .to_string(),
            "convergence failed after 0 iterations: RANSAC could not find a valid consensus set");
  // A threshold nothing meets beyond the subset itself cannot reach m = n rows.
  RANSACRegressor strict{.min_samples = 10, .residual_threshold = -1.0, .max_trials = 3};
  EXPECT_EQ(fit(strict, x.view(), VectorView::of(std::vector<double>{1, 2, 3, 4})).error().to_string(),
            "convergence failed after 3 iterations: RANSAC could not find a valid consensus set");

  // Equal data and seed: equal models; the outlier is left out.
  auto p = problem(40, 2);
  for (std::size_t i = 0; i < 40; ++i) p.y[i] = p.x(i, 0) + 3 * p.x(i, 1) + 0.01 * std::sin(5.0 * i);
  p.y[0] = 1000;
  auto a = fit(RANSACRegressor{}, p.x.view(), p.yv());
  auto b = fit(RANSACRegressor{}, p.x.view(), p.yv());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->coef, b->coef);
  EXPECT_FALSE(a->inlier_mask[0]);
  EXPECT_NEAR(a->coef[1], 3.0, 0.05);
}

TEST(TheilSenRegressor, PairsSubsetsAndFailures) {
  EXPECT_EQ(fit(TheilSenRegressor{}, rows({{1}}).view(), VectorView::of(std::vector<double>{1})).error().to_string(),
            "invalid input: TheilSen requires at least 2 samples");
  EXPECT_EQ(fit(TheilSenRegressor{}, rows({{1}, {1}, {1}}).view(), VectorView::of(std::vector<double>{1, 2, 3}))
                .error()
                .to_string(),
            "convergence failed after 0 iterations: TheilSen could not compute any slopes");

  // Pair mode: slopes 1, 2 and 3 (pairs 01, 02, 12 of y = 0, 1, 4 at x = 0, 1, 2);
  // intercepts 0, 0, −2; medians 2 and 0.
  auto pairs = fit(TheilSenRegressor{}, rows({{0}, {1}, {2}}).view(), VectorView::of(std::vector<double>{0, 1, 4}));
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->coef, (std::vector<double>{2.0}));
  EXPECT_EQ(pairs->intercept, 0.0);
  // Four points: six candidates, an even count averages the middle two.
  auto even = fit(TheilSenRegressor{.fit_intercept = false}, rows({{1}, {2}, {3}, {4}}).view(),
                  VectorView::of(std::vector<double>{1, 2, 3, 5}));
  EXPECT_EQ(even->intercept, 0.0);

  // Two rows, three features: one pair, the minimum-norm solution.
  auto wide = fit(TheilSenRegressor{}, rows({{0, 0, 0}, {1, 2, 2}}).view(), VectorView::of(std::vector<double>{0, 9}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->coef, (std::vector<double>{1, 2, 2}));

  // 50 rows with one feature take every pair (no subsets needed); 51 switch to
  // seeded subsets, so with none allowed they find no slope.
  const TheilSenRegressor no_subsets{.max_subpopulation = 0};
  auto fifty = problem(50, 1);
  EXPECT_TRUE(fit(no_subsets, fifty.x.view(), fifty.yv()));
  auto fifty_one = problem(51, 1);
  EXPECT_EQ(fit(no_subsets, fifty_one.x.view(), fifty_one.yv()).error().to_string(),
            "convergence failed after 0 iterations: TheilSen could not compute any slopes");

  // The subsets are seeded: equal fits, and the outlier does not move the medians.
  auto p = problem(51, 1);
  for (std::size_t i = 0; i < 51; ++i) p.y[i] = 4 * p.x(i, 0) - 1;
  p.y[10] = 500;
  TheilSenRegressor small{.max_subpopulation = 500};
  auto a = fit(small, p.x.view(), p.yv());
  auto b = fit(small, p.x.view(), p.yv());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->coef, b->coef);
  EXPECT_NEAR(a->coef[0], 4.0, 1e-9);
  EXPECT_NEAR(a->intercept, -1.0, 1e-9);
}

}  // namespace
}  // namespace rudivir::ml
