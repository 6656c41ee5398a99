/*
 * Compares ridge coefficients with the closed formula evaluated from a decomposition, over designs
 * from well conditioned to nearly collinear, and then across thread counts. design() builds a
 * deterministic matrix and target, and both the fit and decomposition_coef read that same pair.
 * The first test runs without an intercept because the formula does no centring.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/linalg/solvers.h"
#include "ml/linear/ridge.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::max_rel_diff;

// V·diag(s·c / (alpha + s²)) straight from the decomposition, the ridge formula
// the fit must reproduce (no intercept, so the prepared X is X).
std::vector<double> decomposition_coef(const Matrix& x, const std::vector<double>& y, double alpha) {
  const SvdProjection p = svd_project(x.view(), VectorView::of(y));
  std::vector<double> coef(x.cols, 0.0);
  for (std::size_t i = 0; i < p.s.size(); ++i) {
    // With alpha 0 the factor reduces to p.c / p.s, so a zero p.s would give NaN; the alpha 0 case
    // below therefore uses a full-rank design.
    const double z = p.s[i] * p.c[i] / (alpha + p.s[i] * p.s[i]);
    for (std::size_t j = 0; j < x.cols; ++j) coef[j] += p.vt(i, j) * z;
  }
  return coef;
}

struct Design {
  Matrix x;
  std::vector<double> y;
};

// n×d with column j scaled by scale^(j / (d-1)); `collinear` makes the last
// column the first plus a tiny wobble.
Design design(std::size_t n, std::size_t d, double scale, double collinear) {
  Design out{Matrix(n, d), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    double target = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
      // Runs from 0 for the first column to 1 for the last; a single column takes 0 to avoid 0 /
      // 0. With scale 1e8 and d = 9, column 4 gets 1e8^0.5 = 1e4.
      const double e = d > 1 ? static_cast<double>(j) / static_cast<double>(d - 1) : 0.0;
      const double v = std::sin(0.61 * static_cast<double>(i + 1) * static_cast<double>(j + 1) + 0.3 * static_cast<double>(j)) *
                       std::pow(scale, e);
      out.x(i, j) = v;
      // Divides the scale out again and alternates the sign, so each column contributes at the
      // same size: for d = 3 the target is v0 - v1 + v2 in unscaled values.
      target += (j % 2 ? -1.0 : 1.0) * v / std::pow(scale, e);
    }
    // Overwrites the last column after the target was summed, so y still holds the contribution of
    // the original column.
    if (collinear > 0.0) out.x(i, d - 1) = out.x(i, 0) + collinear * std::cos(1.7 * static_cast<double>(i));
    out.y[i] = target + 0.05 * std::cos(0.9 * static_cast<double>(i));
  }
  return out;
}

TEST(Ridge, SolvesAsTheDecompositionDoesAtEveryConditioning) {
  struct Case {
    const char* name;
    std::size_t n, d;
    double scale, collinear, alpha, tolerance;
  };
  // In the collinear case the diagonal of XᵀX is near 200, where neighbouring doubles lie about
  // 2.8e-14 apart. An alpha of 1e-12 is then only some 35 steps, close to accumulated rounding,
  // hence the looser tolerance.
  const Case cases[] = {
      {"tall, many row blocks", 5000, 20, 1.0, 0.0, 1.0, 1e-11},
      {"columns scaled 1e-4 to 1e4", 800, 9, 1e8, 0.0, 1e-3, 1e-10},
      {"alpha 0, well conditioned", 400, 6, 1.0, 0.0, 0.0, 1e-11},
      {"nearly collinear, tiny alpha", 400, 6, 1.0, 1e-9, 1e-12, 1e-9},
      {"wider than tall", 10, 40, 1.0, 0.0, 0.5, 1e-11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Design dsg = design(c.n, c.d, c.scale, c.collinear);
    auto model = fit(Ridge{.alpha = c.alpha, .fit_intercept = false}, dsg.x.view(), VectorView::of(dsg.y));
    ASSERT_TRUE(model);
    EXPECT_LT(max_rel_diff(model->coef, decomposition_coef(dsg.x, dsg.y, c.alpha)), c.tolerance);
  }
}

TEST(Ridge, SameCoefficientsOnAnyThreadCount) {
  const Design dsg = design(9000, 12, 10.0, 0.0);
  std::vector<double> one, eight;
  parallel::run_with_threads(1, [&] { one = fit(Ridge{}, dsg.x.view(), VectorView::of(dsg.y))->coef; });
  parallel::run_with_threads(8, [&] { eight = fit(Ridge{}, dsg.x.view(), VectorView::of(dsg.y))->coef; });
  // Floating-point addition is not associative, so exact equality requires partial sums to be
  // split and combined the same way on 1 and 8 threads.
  EXPECT_EQ(one, eight);
}

}  // namespace
}  // namespace rudivir::ml
