#include <gtest/gtest.h>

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

TEST(RANSACRegressor, ThresholdSubsetsAndFailures) {
  // y = 1, 1, 1, 100: deviations from the mean 25.75, upper median 24.75, so the
  // derived threshold is 74.25. One-row subsets predict their own y: a 1 keeps
  // the three 1s (99 > 74.25 leaves out the 100), the 100 keeps only itself.
  const Matrix x = rows({{0}, {1}, {2}, {3}});
  auto model =
      fit(RANSACRegressor{.min_samples = 1}, x.view(), VectorView::of(std::vector<double>{1, 1, 1, 100}));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->inlier_mask, (std::vector<bool>{true, true, true, false}));
  EXPECT_NEAR(model->coef[0], 0.0, 1e-12);
  EXPECT_NEAR(model->intercept, 1.0, 1e-12);
  EXPECT_EQ(model->n_trials, 100u);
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
