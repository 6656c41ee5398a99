/*
 * Covers Gaussian process regression from its parts upwards: the kernel tree and its
 * hyper-parameter vector, the kernel values, the Cholesky factor with its triangular solves, and
 * then fitting, prediction and tuning. A kernel is turned into a flat vector of logarithms, which
 * the search changes and from which a kernel of the same shape is rebuilt. Fitting centres the
 * targets, factorises the kernel matrix and stores dual coefficients; prediction adds the training
 * mean back. Several tests use inputs for which the result reduces to a known constant.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ml/core/parallel.h"
#include "ml/misc/gaussian_process.h"
#include "ml/linalg/decomposition.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::value_of;
using misc_testing::normal_matrix;
using misc_testing::view_of;

TEST(GaussianProcessKernelTest, ThetaListsLeavesDepthFirstAndRebuildsTheSameShape) {
  // The leaves are read left to right, so the vector is ln 1 = 0, ln 2 and ln 0.5. Sum and product
  // nodes add no entries of their own.
  const Kernel k = Kernel::sum(RbfKernel{1.0}, Kernel::product(ConstantKernel{2.0}, WhiteKernel{0.5}));
  const std::vector<double> theta = k.log_hyperparameters();
  ASSERT_EQ(theta.size(), 3u);
  EXPECT_EQ(k.n_hyperparameters(), 3u);
  EXPECT_DOUBLE_EQ(theta[0], 0.0);
  EXPECT_DOUBLE_EQ(theta[1], std::log(2.0));
  EXPECT_DOUBLE_EQ(theta[2], std::log(0.5));
  // The entries are logarithms, so these rebuild the leaves with parameters 3, 1 and 1, in the
  // same order in which they were listed.
  const std::vector<double> next = {std::log(3.0), 0.0, 0.0};
  const Kernel rebuilt = k.with_log_hyperparameters(next);
  ASSERT_EQ(rebuilt.tag(), Kernel::Tag::Sum);
  EXPECT_DOUBLE_EQ(rebuilt.left().parameter(), 3.0);
  ASSERT_EQ(rebuilt.right().tag(), Kernel::Tag::Product);
  EXPECT_DOUBLE_EQ(rebuilt.right().left().parameter(), 1.0);
  EXPECT_DOUBLE_EQ(rebuilt.right().right().parameter(), 1.0);
  // The original tree is untouched.
  EXPECT_DOUBLE_EQ(k.right().left().parameter(), 2.0);
  // Matern keeps its nu.
  EXPECT_DOUBLE_EQ(Kernel(MaternKernel{1.0, 0.5}).with_log_hyperparameters(next).nu(), 0.5);
}

TEST(GaussianProcessKernelTest, LeafValues) {
  // The two rows of a lie at distances 0 and 1 from the single row of b, so entry (1, 0) is the
  // kernel value at distance 1.
  const Matrix a(2, 1, MatrixStorage{0.0, 1.0});
  const Matrix b(1, 1, MatrixStorage{0.0});
  EXPECT_NEAR(Kernel(RbfKernel{1.0}).evaluate(a.view(), b.view())(1, 0), std::exp(-0.5), 1e-15);
  const Matrix x = normal_matrix(6, 3, 1);
  const Matrix y = normal_matrix(4, 3, 2);
  // A nu of 7 must give the very bits of nu 2.5: both go through the same formula.
  EXPECT_EQ(Kernel(MaternKernel{0.7, 2.5}).evaluate(x.view(), y.view()),
            Kernel(MaternKernel{0.7, 7.0}).evaluate(x.view(), y.view()));
  // Distance 1 divided by the length scale 0.7, about 1.43. The closed forms for nu 0.5, 1.5 and
  // infinity are written in terms of this ratio, and the infinite case is the squared exponential.
  const double d = 1.0 / 0.7;
  EXPECT_NEAR(Kernel(MaternKernel{0.7, 0.5}).evaluate(a.view(), b.view())(1, 0), std::exp(-d), 1e-15);
  EXPECT_NEAR(Kernel(MaternKernel{0.7, 1.5}).evaluate(a.view(), b.view())(1, 0),
              (1 + std::sqrt(3.0) * d) * std::exp(-std::sqrt(3.0) * d), 1e-15);
  EXPECT_NEAR(Kernel(MaternKernel{0.7, INFINITY}).evaluate(a.view(), b.view())(1, 0), std::exp(-0.5 * d * d), 1e-15);
  // White: the identity on the very same matrix, zeros on an equal copy.
  const Matrix copy = x;
  // Sameness is decided by the matrix passed in and not by its values, so a caller that copies the
  // samples loses the noise term on the diagonal.
  const Matrix self = Kernel(WhiteKernel{0.3}).evaluate(x.view(), x.view());
  const Matrix other = Kernel(WhiteKernel{0.3}).evaluate(x.view(), copy.view());
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_EQ(self(i, j), i == j ? 0.3 : 0.0);
      EXPECT_EQ(other(i, j), 0.0);
    }
  // No features: every distance is 0.
  const Matrix empty(3, 0);
  for (double v : Kernel(RbfKernel{2.0}).evaluate(empty.view(), empty.view()).data) EXPECT_EQ(v, 1.0);
}

TEST(GaussianProcessTest, CholeskyFactorsAndRefusesWhatIsNotPositiveDefinite) {
  const Matrix a(3, 3, MatrixStorage{4, 2, 0.4, 2, 5, 1, 0.4, 1, 3});
  auto l = cholesky(a.view());
  ASSERT_TRUE(l);
  // Multiplying the factor by its own transpose must give back the input matrix. The strict upper
  // triangle has to be exactly 0, not merely small.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < 3; ++k) s += (*l)(i, k) * (*l)(j, k);
      EXPECT_NEAR(s, a(i, j), 1e-12);
      if (j > i) {
        EXPECT_EQ((*l)(i, j), 0.0);
      }
    }
  const std::vector<double> b = {1, 2, 3};
  // With A = L * Lᵀ, the forward step solves L * z = b and the backward step solves Lᵀ * x = z, so
  // the order cannot be swapped. The result is checked by multiplying it with the original matrix.
  const std::vector<double> solved = back_substitution(*l, forward_substitution(*l, b));
  for (std::size_t i = 0; i < 3; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < 3; ++j) s += a(i, j) * solved[j];
    EXPECT_NEAR(s, b[i], 1e-12);
  }
  // The first matrix fails at its second pivot, 1 - 2 * 2 = -3, and the second at a pivot of
  // exactly 0. The NaN case needs a pivot test that NaN cannot pass: asking whether the pivot is
  // <= 0 would be false for it.
  const struct {
    Matrix m;
    const char* text;
  } cases[] = {
      {Matrix(2, 2, MatrixStorage{1, 2, 2, 1}),
       "linear algebra error: Cholesky decomposition failed — matrix is not positive definite"},
      {Matrix(2, 2, MatrixStorage{0, 0, 0, 0}),
       "linear algebra error: Cholesky decomposition failed — matrix is not positive definite"},
      {Matrix(2, 2, MatrixStorage{NAN, 0, 0, 1}),
       "linear algebra error: Cholesky decomposition failed — matrix is not positive definite"},
      {Matrix(2, 3), "invalid input: Cholesky requires a square matrix"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(cholesky(c.m.view())), c.text);
}

TEST(GaussianProcessTest, FitChecksAndDegenerateTargets) {
  const Matrix x = normal_matrix(8, 3, 3);
  const std::vector<double> y(8, 5.0);
  GaussianProcessRegressor gp;
  gp.alpha = -1;
  EXPECT_EQ(error_text(gp.fit(x.view(), view_of(y))), "invalid parameter `alpha`: must be >= 0");
  // NaN compares false with everything, so a plain test for alpha < 0 would let it through; it
  // must be refused like a negative value.
  gp.alpha = NAN;
  EXPECT_EQ(error_text(gp.fit(x.view(), view_of(y))), "invalid parameter `alpha`: must be >= 0");
  gp.alpha = 0;
  // Tuning is switched off so that the kernel stays as configured and the checks below depend on
  // the data alone.
  gp.optimize_hyperparameters = false;
  auto constant = gp.fit(x.view(), view_of(y));
  ASSERT_TRUE(constant) << error_text(constant);
  // The mean of eight fives is exactly 5, so the centred targets are exactly 0, and so are the
  // coefficients. Every prediction is then the mean alone, which is why no tolerance is needed.
  for (double v : constant->dual_coef) EXPECT_EQ(v, 0.0);
  for (double v : value_of(constant->predict(normal_matrix(4, 3, 4).view()))) EXPECT_EQ(v, 5.0);
  EXPECT_EQ(error_text(constant->predict(normal_matrix(2, 2, 4).view())),
            "dimension mismatch: expected 3 features, got 2 features");

  Matrix bad = x;
  bad(2, 1) = NAN;
  EXPECT_EQ(error_text(gp.fit(bad.view(), view_of(y))),
            "invalid input: input contains NaN — preprocess with imputation or removal");
  // The seven targets are all finite, so only their number can be at fault.
  EXPECT_EQ(error_text(gp.fit(x.view(), view_of(std::vector<double>(7)))),
            "dimension mismatch: expected X has 8 samples, got y has 7 samples");
  // A kernel whose matrix is singular fails the fit with the factorisation's error.
  gp.kernel = ConstantKernel{1.0};
  // A constant kernel gives a matrix of ones, whose second pivot is 1 - 1 = 0. With alpha still 0
  // from above, nothing is added to the diagonal to rescue it.
  EXPECT_EQ(error_text(gp.fit(x.view(), view_of(y))),
            "linear algebra error: Cholesky decomposition failed — matrix is not positive definite");
}

TEST(GaussianProcessTest, WhiteKernelPredictsTheTrainingMean) {
  const Matrix x = normal_matrix(10, 2, 5);
  std::vector<double> y(10);
  for (std::size_t i = 0; i < 10; ++i) y[i] = static_cast<double>(i);
  GaussianProcessRegressor gp;
  // White noise has no covariance between separate matrices, so the dual coefficients are
  // multiplied by zeros and only the mean (0 + 1 + ... + 9) / 10 = 4.5 is left. This holds
  // whatever noise level the tuning settles on.
  gp.kernel = WhiteKernel{0.5};
  gp.random_state = 1;
  gp.n_restarts_optimizer = 1;
  auto fitted = gp.fit(x.view(), view_of(y));
  ASSERT_TRUE(fitted);
  // Even on the training rows themselves: they are a different matrix from the copy.
  for (double v : value_of(fitted->predict(x.view()))) EXPECT_DOUBLE_EQ(v, 4.5);
}

TEST(GaussianProcessTest, TuningIsSeededAndIndependentOfTheThreadCount) {
  const Matrix x = normal_matrix(30, 2, 6);
  std::vector<double> y(30);
  for (std::size_t i = 0; i < 30; ++i) y[i] = std::sin(2 * x(i, 0)) + 0.3 * x(i, 1);
  GaussianProcessRegressor gp;
  gp.kernel = Kernel::sum(RbfKernel{1.0}, WhiteKernel{0.1});
  gp.random_state = 42;
  gp.n_restarts_optimizer = 3;

  // An untuned copy gives the baseline: its theta must equal the configured logarithms exactly,
  // and its likelihood is the one the search has to beat.
  GaussianProcessRegressor fixed = gp;
  fixed.optimize_hyperparameters = false;
  auto untuned = fixed.fit(x.view(), view_of(y));
  ASSERT_TRUE(untuned);
  EXPECT_EQ(untuned->theta, gp.kernel.log_hyperparameters());

  std::optional<FittedGaussianProcess> one, eight;
  parallel::run_with_threads(1, [&] { one = *gp.fit(x.view(), view_of(y)); });
  parallel::run_with_threads(8, [&] { eight = *gp.fit(x.view(), view_of(y)); });
  // The restarts must draw their starting points and pick the winner in a way that does not depend
  // on which thread finishes first, or these bits would differ.
  EXPECT_EQ(one->theta, eight->theta);
  EXPECT_EQ(one->dual_coef, eight->dual_coef);
  // The search improves on the configured hyper-parameters.
  EXPECT_GT(one->log_marginal_likelihood, untuned->log_marginal_likelihood);
  auto again = gp.fit(x.view(), view_of(y));
  EXPECT_EQ(again->theta, one->theta);
  // Without restarts only the search from the configured values runs, so the seed
  // no longer matters.
  GaussianProcessRegressor single = gp;
  // One search from the configured kernel remains, with no random starting points, so the seeds 1
  // and 2 below must lead to the same theta.
  single.n_restarts_optimizer = 0;
  single.random_state = 1;
  auto a = single.fit(x.view(), view_of(y));
  single.random_state = 2;
  auto b = single.fit(x.view(), view_of(y));
  EXPECT_EQ(a->theta, b->theta);
  std::vector<double> yc = y;
  double sum = 0;
  for (double v : y) sum += v;
  for (double& v : yc) v -= sum / 30;
  // The search is called directly, without the centring that fit performs, so the targets are
  // centred by hand first. Passing y itself would search a different likelihood.
  const std::vector<double> searched = single.optimize_kernel(gp.kernel.log_hyperparameters(), x.view(), yc);
  ASSERT_EQ(a->theta.size(), searched.size());
  // Agreement to within 1e-12 shows that fit hands the same samples and centred targets to the
  // search. The comparison is not bit for bit, unlike the thread-count checks.
  for (std::size_t e = 0; e < searched.size(); ++e) EXPECT_NEAR(a->theta[e], searched[e], 1e-12);
}

}  // namespace
}  // namespace rudivir::ml
