#include <gtest/gtest.h>

#include <cmath>

#include "ml/linalg/solvers.h"
#include "ml/linear/elastic_net.h"
#include "ml/linear/internal/common.h"
#include "ml/linear/ols.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::max_rel_diff;
using testing::problem;

TEST(ElasticNet, MatchesTheReferenceWithItsAlphaScaledBySamples) {
  const auto p = problem();
  // The peer averages the squared errors, so its alpha is ours / n.
  struct Case {
    ElasticNet config;
    std::vector<double> expected;  // sklearn predictions of rows 0-4, tol 1e-10
  };
  const Case cases[] = {
      {lasso(0.5), {2.0576355234788863, 2.1391181874475254, 3.0775385177002432, 4.737813514685628, 6.2592615199174535}},
      {ElasticNet{2.0, 0.5, 1000, 1e-4, true},
       {2.1039828523111264, 2.196960036626721, 3.0862059535913478, 4.6263844569348525, 6.021014863514017}},
  };
  for (const Case& c : cases) {
    ElasticNet config = c.config;
    config.tol = 1e-12;
    config.max_iter = 100000;
    auto model = fit(config, p.x.view(), p.yv());
    ASSERT_TRUE(model);
    auto predicted = *model->predict(p.x.view());
    predicted.resize(5);
    EXPECT_LT(max_rel_diff(predicted, c.expected), 1e-3);
  }
}

TEST(ElasticNet, ParameterTexts) {
  const auto p = problem(6, 2);
  struct Case {
    ElasticNet config;
    const char* text;
  };
  const Case cases[] = {
      {{-1, 0.5, 10, 1e-4, true}, "invalid parameter `alpha`: must be >= 0, got -1"},
      {{1, 2, 10, 1e-4, true}, "invalid parameter `l1_ratio`: must be <= 1, got 2"},
      {{1, 1.5, 10, 1e-4, true}, "invalid parameter `l1_ratio`: must be <= 1, got 1.5"},
      {{1, -0.5, 10, 1e-4, true}, "invalid parameter `l1_ratio`: must be >= 0, got -0.5"},
      {{1, 0.5, 10, -1, true}, "invalid parameter `tol`: must be >= 0, got -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(fit(c.config, p.x.view(), p.yv()).error().to_string(), c.text);
}

TEST(ElasticNet, EdgeCases) {
  const auto p = problem();
  // A large alpha keeps every weight at 0: one sweep, the mean as intercept.
  auto flat = fit(lasso(1e6), p.x.view(), p.yv());
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->n_iter, 1u);
  EXPECT_EQ(flat->coef, (std::vector<double>{0, 0, 0}));
  double mean = 0;
  for (double v : p.y) mean += v;
  EXPECT_NEAR(flat->intercept, mean / 30, 1e-12);

  // No sweep at all.
  auto none = fit(ElasticNet{1, 0.5, 0, 1e-4, true}, p.x.view(), p.yv());
  EXPECT_EQ(none->n_iter, 0u);
  EXPECT_EQ(none->coef, (std::vector<double>{0, 0, 0}));

  // alpha 0 tends to least squares.
  auto free = fit(ElasticNet{0, 0.5, 100000, 1e-13, true}, p.x.view(), p.yv());
  auto ols = fit(LinearRegression{}, p.x.view(), p.yv());
  EXPECT_LT(max_rel_diff(free->coef, ols->coef), 1e-6);

  // The lasso is the elastic net at l1_ratio 1.
  auto a = fit(lasso(0.3), p.x.view(), p.yv());
  auto b = fit(ElasticNet{0.3, 1.0, 1000, 1e-4, true}, p.x.view(), p.yv());
  EXPECT_EQ(a->coef, b->coef);
  EXPECT_EQ(a->intercept, b->intercept);
}

TEST(ElasticNet, AConstantColumnKeepsAZeroWeight) {
  // 0.1 three times does not centre to exact zeros in floating point; the weight
  // must stay 0 rather than divide rounding noise by rounding noise.
  auto p = problem(9, 2);
  Matrix x(9, 3);
  for (std::size_t i = 0; i < 9; ++i) {
    x(i, 0) = p.x(i, 0);
    x(i, 1) = 0.1;
    x(i, 2) = p.x(i, 1);
  }
  for (const ElasticNet& config : {lasso(0.01), ElasticNet{0.0, 0.5, 1000, 1e-4, true}}) {
    auto model = fit(config, x.view(), p.yv());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->coef[1], 0.0);
    EXPECT_TRUE(std::isfinite(model->coef[0]) && std::isfinite(model->coef[2]) && std::isfinite(model->intercept));
  }
}

// A tall fit sums X'·X from x read through its centring; the coefficients are
// those of the solver run on the centred copy, bit for bit, with or without an
// intercept, on contiguous or strided input, with a constant column.
TEST(ElasticNet, TallFitsEqualTheSolverOnTheCentredCopy) {
  const auto p = problem(400, 3);
  Matrix x(p.x.rows, 4);
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t j = 0; j < 3; ++j) x(i, j) = 10 * p.x(i, j) + 3.0;
    x(i, 3) = 7.5;  // constant
  }
  std::vector<double> column_major(x.rows * x.cols);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) column_major[j * x.rows + i] = x(i, j);
  const MatrixView strided{column_major.data(), x.rows, x.cols, 1, static_cast<std::ptrdiff_t>(x.rows)};
  for (const bool intercept : {true, false}) {
    const ElasticNet config{.alpha = 2.0, .l1_ratio = 0.7, .fit_intercept = intercept};
    const linear_internal::PreparedRows prep =
        linear_internal::prepare_rows(x.view(), p.yv(), std::nullopt, intercept);
    auto direct = coordinate_descent(prep.view(), prep.target(), config.max_iter, std::nullopt, config.alpha,
                                     config.l1_ratio, config.tol);
    ASSERT_TRUE(direct);
    for (const MatrixView view : {x.view(), strided}) {
      auto model = fit(config, view, p.yv());
      ASSERT_TRUE(model);
      EXPECT_EQ(model->coef, direct->coef) << intercept;
      EXPECT_EQ(model->n_iter, direct->n_iter) << intercept;
      // Without an intercept the constant column stands in for one.
      if (intercept) {
        EXPECT_EQ(model->coef[3], 0.0);
      }
      EXPECT_EQ(model->intercept, intercept ? prep.y_mean - prep.mean_dot(model->coef) : 0.0);
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
