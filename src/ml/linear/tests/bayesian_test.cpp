/*
 * Tests the two Bayesian linear regressors on small generated problems. BayesianRidge is compared
 * with stored reference predictions, then run at its iteration limits and without an intercept.
 * ARDRegression is given a target that ignores one feature, to show that the feature's weight ends
 * at exactly zero. Both then have to reject non-finite targets with the same messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/linear/bayesian.h"
#include "ml/linear/ols.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::max_rel_diff;
using testing::problem;
using testing::rows;

TEST(BayesianRidge, MatchesTheReference) {
  const auto p = problem();
  BayesianRidge config;
  config.tol = 1e-8;
  auto model = fit(config, p.x.view(), p.yv());
  ASSERT_TRUE(model);
  auto predicted = *model->predict(p.x.view());
  // The stored reference covers just the first five rows, so the rest of the predictions are cut
  // off before comparing.
  predicted.resize(5);
  // sklearn BayesianRidge(tol=1e-8).predict(X)[:5].
  const std::vector<double> expected{2.0722743113810744, 2.133410407517213, 3.063529361017525, 4.751280461361665,
                                     6.319325713834554};
  EXPECT_LT(max_rel_diff(predicted, expected), 1e-6);
  EXPECT_EQ(model->sigma.rows, 3u);
  config.record_scores = true;
  auto scored = fit(config, p.x.view(), p.yv());
  // With record_scores on, one score is kept per iteration, with no extra entry for the start or
  // the end.
  EXPECT_EQ(scored->scores.size(), scored->n_iter);
}

TEST(BayesianRidge, EdgeCases) {
  const auto p = problem(10, 2);
  // max_iter 0: zero coefficients, the mean of y.
  BayesianRidge none;
  none.max_iter = 0;
  auto z = fit(none, p.x.view(), p.yv());
  ASSERT_TRUE(z);
  EXPECT_EQ(z->n_iter, 0u);
  EXPECT_EQ(z->coef, (std::vector<double>{0, 0}));
  double mean = 0;
  for (double v : p.y) mean += v;
  // With zero coefficients the feature means drop out of the intercept, leaving the mean of the
  // ten targets.
  EXPECT_NEAR(z->intercept, mean / 10, 1e-12);

  // Constant y: the starting noise precision is 1 / 1e-10.
  BayesianRidge one;
  one.max_iter = 1;
  // The target has zero variance, so a plain reciprocal would divide by zero; the added 1e-10
  // makes the start 1e10 instead.
  auto constant = fit(one, p.x.view(), VectorView::of(std::vector<double>(10, 2.0)));
  ASSERT_TRUE(constant);
  EXPECT_EQ(constant->n_iter, 1u);

  // Without intercept: no centring, intercept 0.
  BayesianRidge origin;
  origin.fit_intercept = false;
  EXPECT_EQ(fit(origin, p.x.view(), p.yv())->intercept, 0.0);
  EXPECT_EQ(fit(origin, p.x.view(), p.yv())->predict(rows({{1, 2, 3}}).view()).error().to_string(),
            "dimension mismatch: expected 2 features, got 3 features");
}

TEST(ARDRegression, PrunesIrrelevantFeaturesAtTheEnd) {
  // Feature 1 is noise the target never sees.
  auto p = problem(40, 3);
  for (std::size_t i = 0; i < 40; ++i) p.y[i] = 2.0 * p.x(i, 0) - 1.0 * p.x(i, 2) + 0.5 + 1e-3 * std::cos(3.1 * i);
  ARDRegression config;
  // lambda holds one precision per feature. A weight whose precision ends above this threshold is
  // set to exactly 0, hence the strict equality on coef[1] below.
  config.lambda_threshold = 1e4;
  auto model = fit(config, p.x.view(), p.yv());
  ASSERT_TRUE(model);
  EXPECT_GT(model->lambda[1], 1e4);
  EXPECT_EQ(model->coef[1], 0.0);
  EXPECT_NEAR(model->coef[0], 2.0, 1e-2);
  EXPECT_NEAR(model->coef[2], -1.0, 1e-2);
  // The pruned feature adds nothing to the intercept.
  double mx0 = 0, mx2 = 0, my = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    mx0 += p.x(i, 0) / 40;
    mx2 += p.x(i, 2) / 40;
    my += p.y[i] / 40;
  }
  // The intercept is the target mean less each feature mean times its weight. Feature 1 has weight
  // 0, so its mean can be left out; the result lies near the 0.5 used to build y.
  EXPECT_NEAR(model->intercept, my - mx0 * model->coef[0] - mx2 * model->coef[2], 1e-12);

  ARDRegression none;
  none.max_iter = 0;
  auto z = fit(none, p.x.view(), p.yv());
  EXPECT_EQ(z->n_iter, 0u);
  EXPECT_EQ(z->coef, (std::vector<double>{0, 0, 0}));
}

// A NaN or an infinity in y is refused before the fit, with the target's own text.
TEST(BayesianRegressors, RefuseATargetThatIsNotFinite) {
  const auto p = problem(30, 3);
  const struct {
    double bad;
    const char* text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(),
       "invalid input: target contains NaN \u2014 preprocess with imputation or removal"},
      {std::numeric_limits<double>::infinity(), "invalid input: target contains Inf \u2014 scale or clip extreme values"},
      {-std::numeric_limits<double>::infinity(), "invalid input: target contains Inf \u2014 scale or clip extreme values"},
  };
  for (const auto& c : cases) {
    std::vector<double> y = p.y;
    y[4] = c.bad;
    // Centring would spread one bad value over the whole target, while a fit without an intercept
    // skips that step, so both paths are checked.
    for (const bool intercept : {true, false}) {
      BayesianRidge ridge;
      ridge.fit_intercept = intercept;
      auto br = fit(ridge, p.x.view(), VectorView::of(y));
      // This must stop the test on failure, since error() is read next and a successful result has
      // none.
      ASSERT_FALSE(br) << c.bad;
      EXPECT_EQ(br.error().to_string(), c.text);
      ARDRegression ard;
      ard.fit_intercept = intercept;
      auto a = fit(ard, p.x.view(), VectorView::of(y));
      ASSERT_FALSE(a) << c.bad;
      EXPECT_EQ(a.error().to_string(), c.text);
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
