#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include <cmath>

#include "ml/core/parallel.h"
#include "ml/linalg/solvers.h"
#include "ml/misc/cross_decomposition.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::value_of;
using misc_testing::normal_matrix;
using misc_testing::view_of;

struct Data {
  Matrix x = normal_matrix(40, 4, 11);
  std::vector<double> y;
  Data() {
    ChaChaRng rng = seeded_rng(12);
    for (std::size_t i = 0; i < x.rows; ++i)
      y.push_back(2 * x(i, 0) - x(i, 1) + 0.5 * x(i, 2) * x(i, 3) + 0.1 * standard_normal(rng) + 3);
  }
};

TEST(CrossDecompositionTest, ParameterAndShapeErrors) {
  const Data d;
  const Matrix two = normal_matrix(10, 2, 1);
  const std::vector<double> y(10, 1.0);
  const struct {
    std::uint64_t k;
    const char* text;
  } cases[] = {
      {0, "invalid parameter `n_components`: must be >= 1"},
      {3, "invalid parameter `n_components`: must be <= n_features (2), got 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(fit_pls_regression({c.k}, two.view(), view_of(y))), c.text);
  auto fitted = fit_pls_regression({2}, two.view(), view_of(y));
  ASSERT_TRUE(fitted);
  EXPECT_EQ(error_text(fitted->predict(normal_matrix(3, 3, 2).view())),
            "dimension mismatch: expected 2 features, got 3 features");
  Matrix bad = two;
  bad(0, 0) = INFINITY;
  EXPECT_EQ(error_text(fitted->predict(bad.view())),
            "invalid input: input contains Inf — scale or clip extreme values (row 0)");
  EXPECT_EQ(error_text(fit_cca({}, bad.view(), view_of(y))),
            "invalid input: input contains Inf — scale or clip extreme values");
  // Six features (lanes and a tail): the first non-finite entry in row order is
  // reported wherever it sits, and before a wrong width.
  const Matrix six = normal_matrix(12, 6, 4);
  auto wide = fit_pls_regression({2}, six.view(), view_of(std::vector<double>(12, 1.0)));
  ASSERT_TRUE(wide);
  // predict names the row of the entry.
  const std::string nan_text = "invalid input: input contains NaN — preprocess with imputation or removal (row ";
  const std::string inf_text = "invalid input: input contains Inf — scale or clip extreme values (row ";
  const struct {
    std::size_t cols;
    std::vector<std::pair<std::size_t, double>> entries;  // (row-major position, value)
    std::string text;
  } non_finite[] = {{6, {{3 * 6 + 1, NAN}}, nan_text + "3)"},
               {6, {{11 * 6 + 5, -INFINITY}}, inf_text + "11)"},
               {6, {{2 * 6 + 4, INFINITY}, {5 * 6 + 1, NAN}}, inf_text + "2)"},
               {7, {{6, NAN}}, nan_text + "0)"}};
  for (const auto& c : non_finite) {
    Matrix x = normal_matrix(12, c.cols, 5);
    for (const auto& [at, value] : c.entries) x.data[at] = value;
    EXPECT_EQ(error_text(wide->predict(x.view())), c.text) << c.entries[0].first;
  }
}

// With as many components as features PLS regression spans the whole feature
// space, so its predictions are the least-squares ones: only the scores
// Xs·W·pinv(PᵀW) reproduce that beyond the first component.
TEST(CrossDecompositionTest, FullRankPlsRegressionIsLeastSquares) {
  const Data d;
  auto fitted = fit_pls_regression({4}, d.x.view(), view_of(d.y));
  ASSERT_TRUE(fitted);
  Matrix design(d.x.rows, 5);
  for (std::size_t i = 0; i < d.x.rows; ++i) {
    design(i, 0) = 1.0;
    for (std::size_t j = 0; j < 4; ++j) design(i, j + 1) = d.x(i, j);
  }
  const std::vector<double> coef = lstsq(design.view(), view_of(d.y));
  const std::vector<double> predicted = *fitted->predict(d.x.view());
  for (std::size_t i = 0; i < d.x.rows; ++i) {
    double ols = 0;
    for (std::size_t j = 0; j < 5; ++j) ols += design(i, j) * coef[j];
    EXPECT_NEAR(predicted[i], ols, 1e-9);
  }
  // Every iteration stops by its second step: u only repeats the first u_new.
  EXPECT_LE(fitted->n_iter, 2u);
  for (std::size_t c = 0; c < 4; ++c) EXPECT_TRUE(std::abs(fitted->y_weights[c]) == 1.0);
}

TEST(CrossDecompositionTest, LargeFitsRunByRowBlocksWithTheSameBitsAtAnyThreadCount) {
  // 20,001 rows of 64 values: four full blocks of 4096 rows and a ragged fifth.
  // The full-rank PLS regression is still the least-squares fit, and every
  // variant gives the same bits at one thread and at eight.
  constexpr std::size_t kWidth = 64;
  const Matrix x = normal_matrix(20001, kWidth, 21);
  std::vector<double> y;
  ChaChaRng rng = seeded_rng(22);
  for (std::size_t i = 0; i < x.rows; ++i) y.push_back(x(i, 0) - 3 * x(i, 2) + 0.2 * standard_normal(rng) + 1);
  auto same = [](const FittedCrossDecomposition& a, const FittedCrossDecomposition& b) {
    return a.x_weights == b.x_weights && a.x_loadings == b.x_loadings && a.y_weights == b.y_weights &&
           a.y_loadings == b.y_loadings && a.x_mean == b.x_mean && a.x_std == b.x_std && a.y_mean == b.y_mean &&
           a.y_std == b.y_std && a.n_iter == b.n_iter;
  };
  using Fit = std::expected<FittedCrossDecomposition, MlError> (*)(MatrixView, VectorView);
  const Fit fits[] = {
      [](MatrixView a, VectorView b) { return fit_pls_regression({3}, a, b); },
      [](MatrixView a, VectorView b) { return fit_pls_canonical({2}, a, b); },
      [](MatrixView a, VectorView b) { return fit_cca({2}, a, b); },
  };
  for (const Fit fit : fits) {
    std::optional<FittedCrossDecomposition> one, eight;
    parallel::run_with_threads(1, [&] { one = *fit(x.view(), view_of(y)); });
    parallel::run_with_threads(8, [&] { eight = *fit(x.view(), view_of(y)); });
    EXPECT_TRUE(same(*one, *eight));
  }
  const FittedCrossDecomposition pls = *fit_pls_regression({kWidth}, x.view(), view_of(y));
  Matrix design(x.rows, kWidth + 1);
  for (std::size_t i = 0; i < x.rows; ++i) {
    design(i, 0) = 1.0;
    for (std::size_t j = 0; j < kWidth; ++j) design(i, j + 1) = x(i, j);
  }
  const std::vector<double> coef = lstsq(design.view(), view_of(y));
  const std::vector<double> predicted = *pls.predict(x.view());
  for (std::size_t i = 0; i < x.rows; i += 97) {
    double ols = 0;
    for (std::size_t j = 0; j <= kWidth; ++j) ols += design(i, j) * coef[j];
    EXPECT_NEAR(predicted[i], ols, 1e-9);
  }
}

TEST(CrossDecompositionTest, DegenerateInputsNeverFail) {
  const Data d;
  // max_iter 0: each component straight from u = yr.
  auto direct = fit_pls_regression({2, 0}, d.x.view(), view_of(d.y));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->n_iter, 0u);
  auto iterated = fit_pls_regression({2}, d.x.view(), view_of(d.y));
  for (std::size_t e = 0; e < 8; ++e) EXPECT_NEAR(direct->x_weights.data[e], iterated->x_weights.data[e], 1e-12);

  // Constant targets with scaling: y_std 0 and every prediction is the constant.
  const std::vector<double> five(d.x.rows, 5.0);
  auto constant = fit_pls_regression({2}, d.x.view(), view_of(five));
  ASSERT_TRUE(constant);
  EXPECT_EQ(constant->y_std, 0.0);
  for (double v : value_of(constant->predict(normal_matrix(5, 4, 3).view()))) EXPECT_EQ(v, 5.0);

  // A constant column: scale 1 and no weight.
  Matrix flat = d.x;
  for (std::size_t i = 0; i < flat.rows; ++i) flat(i, 2) = 7.0;
  auto with_flat = fit_pls_regression({2}, flat.view(), view_of(d.y));
  EXPECT_EQ(with_flat->x_std[2], 1.0);
  EXPECT_EQ(with_flat->x_weights(2, 0), 0.0);
  EXPECT_EQ(with_flat->x_weights(2, 1), 0.0);

  // Canonical deflation removes a single target after one component: the rest
  // have zero weights, loadings and q, and drop out of the prediction.
  const std::pair<std::expected<FittedCrossDecomposition, MlError>, std::expected<FittedCrossDecomposition, MlError>>
      pairs[] = {{fit_pls_canonical({3}, d.x.view(), view_of(d.y)), fit_pls_canonical({1}, d.x.view(), view_of(d.y))},
                 {fit_cca({3}, d.x.view(), view_of(d.y)), fit_cca({1}, d.x.view(), view_of(d.y))}};
  for (const auto& [three, one] : pairs) {
    ASSERT_TRUE(three && one);
    for (std::size_t c = 1; c < 3; ++c) {
      EXPECT_EQ(three->y_loadings[c], 0.0);
      for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(three->x_loadings(j, c), 0.0);
        EXPECT_EQ(three->x_weights(j, c), 0.0);
      }
    }
    const std::vector<double> p3 = *three->predict(d.x.view());
    const std::vector<double> p1 = *one->predict(d.x.view());
    for (std::size_t i = 0; i < p3.size(); ++i) EXPECT_NEAR(p3[i], p1[i], 1e-9);
  }
}

}  // namespace
}  // namespace rudivir::ml
