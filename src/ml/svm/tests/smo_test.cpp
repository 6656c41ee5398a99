/*
 * Checks the pairwise solver on problems small enough to solve by hand. Smo::solve takes
 * parameters, rows, targets and a kernel, and returns coefficients, an intercept and an iteration
 * count, or a convergence error. The final selection that finds no pair to move counts as an
 * iteration, which explains the exact counts and the behaviour at the cap.
 */
#include <gtest/gtest.h>

#include "ml/svm/smo.h"

namespace rudivir::ml {
namespace {

// With one column, K(i, j) is just x_i · x_j, so the expected numbers can be worked out by hand.
const KernelFn kLinear = make_kernel(Kernel::Linear, 0, 0, 0);

TEST(Smo, TwoSeparablePointsBecomeEqualSupportVectors) {
  const Matrix x(2, 1, MatrixStorage{-1.0, 1.0});
  const std::vector<double> y{-1.0, 1.0};
  const auto s = Smo::solve(SmoParams{}, x, y, kLinear);
  ASSERT_TRUE(s) << s.error().to_string();
  // Both coefficients at 0.5 give the weight 0.5 · 1 + 0.5 · 1 = 1, which puts each point exactly
  // on its margin with intercept 0.
  EXPECT_DOUBLE_EQ(s->coefficients[0], 0.5);
  EXPECT_DOUBLE_EQ(s->coefficients[1], 0.5);
  EXPECT_NEAR(s->intercept, 0.0, 1e-12);
  EXPECT_EQ(s->iterations, 2u) << "one step, then a selection that finds no violating pair";
}

TEST(Smo, IterationCapTexts) {
  const Matrix x(2, 1, MatrixStorage{-1.0, 1.0});
  const std::vector<double> y{-1.0, 1.0};
  struct Case {
    std::uint64_t max_iter;
    bool regression;
    const char* text;
  };
  // The separable pair needs two iterations, so a cap of 1 stops it after its only useful step,
  // before the selection that would confirm the result.
  const Case cases[] = {
      {0, false, "convergence failed after 0 iterations: SMO did not converge in 0 iterations (tol=1.00e-3)"},
      {1, false, "convergence failed after 1 iterations: SMO did not converge in 1 iterations (tol=1.00e-3)"},
      {0, true, "convergence failed after 0 iterations: SMO (SVR) did not converge in 0 iterations (tol=1.00e-3)"},
  };
  for (const Case& c : cases) {
    const auto s = Smo::solve(SmoParams{.max_iter = c.max_iter, .epsilon = 0.0, .regression = c.regression}, x, y, kLinear);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), c.text);
    EXPECT_EQ(s.error().iterations(), c.max_iter);
  }
  // One class only: the first selection finds nothing to do, which succeeds even at the cap.
  const std::vector<double> same{1.0, 1.0};
  const auto one = Smo::solve(SmoParams{.max_iter = 1}, x, same, kLinear);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->iterations, 1u);
  EXPECT_EQ(one->intercept, 0.0);
}

TEST(Smo, RegressionInsideTheTubeStaysZero) {
  const Matrix x(3, 1, MatrixStorage{0.0, 1.0, 2.0});
  const std::vector<double> y{0.1, -0.2, 0.3};
  // The largest target is 0.3 in size, below epsilon = 0.5, so the zero function already fits and
  // the first selection ends the run.
  const auto s = Smo::solve(SmoParams{.epsilon = 0.5, .regression = true}, x, y, kLinear);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->iterations, 1u);
  EXPECT_EQ(s->intercept, 0.0);
  EXPECT_EQ(s->coefficients, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(Smo, AllAtBoundUsesTheUpperLowerRule) {
  // Overlapping classes with a tiny C: every alpha ends at C.
  const Matrix x(4, 1, MatrixStorage{0.0, 1.0, 0.1, 0.9});
  const std::vector<double> y{1.0, -1.0, -1.0, 1.0};
  const auto s = Smo::solve(SmoParams{.c = 1e-3}, x, y, kLinear);
  ASSERT_TRUE(s);
  for (const double a : s->coefficients) EXPECT_NEAR(a, 1e-3, 1e-12);
  // r_j = y_j - Σ alpha_k y_k x_k x_j with Σ alpha_k y_k x_k = 1e-3·(0 - 1 - 0.1 + 0.9) = -2e-4.
  const double upper = std::max(1.0 + 2e-4 * 0.0, 1.0 + 2e-4 * 0.9);
  const double lower = std::min(-1.0 + 2e-4 * 1.0, -1.0 + 2e-4 * 0.1);
  EXPECT_NEAR(s->intercept, (upper + lower) / 2, 1e-12);
}

}  // namespace
}  // namespace rudivir::ml
