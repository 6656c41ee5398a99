/*
 * Checks the one-class machine from its error texts to the share of rows it flags. fit turns rows
 * and nu into support vectors, dual coefficients and rho; decision_function gives the kernel sum
 * minus rho, and predict reads its sign as inside or outside. The tests rest on two properties of
 * the dual: the coefficients sum to 1, and each is at most 1 / (nu · n).
 */
#include <gtest/gtest.h>

#include <limits>

#include "ml/core/random.h"
#include "ml/svm/one_class.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

TEST(OneClass, ErrorTexts) {
  const Matrix x(4, 1, MatrixStorage{0, 1, 2, 3});
  Matrix inf_x = x;
  inf_x(2, 0) = std::numeric_limits<double>::infinity();
  struct Case {
    OneClassSVM config;
    const Matrix* x;
    const char* text;
  };
  const Matrix empty(0, 2);
  // The order of the checks matters: the first two cases also have nu = 0, yet the data is what
  // must be reported. NaN fails each comparison, so nu has to be tested for being inside the
  // range, not for being outside it.
  const Case cases[] = {
      {OneClassSVM{.nu = 0}, &inf_x, "invalid input: input contains Inf \u2014 scale or clip extreme values"},
      {OneClassSVM{.nu = 0}, &empty, "invalid input: OneClassSVM requires at least 1 sample"},
      {OneClassSVM{.nu = 0}, &x, "invalid parameter `nu`: must be in (0.0, 1.0]"},
      {OneClassSVM{.nu = 1.01}, &x, "invalid parameter `nu`: must be in (0.0, 1.0]"},
      {OneClassSVM{.nu = std::numeric_limits<double>::quiet_NaN()}, &x, "invalid parameter `nu`: must be in (0.0, 1.0]"},
      {OneClassSVM{.gamma = -0.5}, &x, "invalid parameter `gamma`: must be >= 0, got -0.5"},
      {OneClassSVM{.max_iter = 0}, &x,
       "convergence failed after 0 iterations: OneClassSVM did not converge in 0 iterations (tol=1.00e-3)"},
  };
  for (const Case& c : cases) {
    const auto m = fit(c.config, c.x->view());
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().to_string(), c.text);
  }
}

TEST(OneClass, EdgeCases) {
  const Matrix four(4, 2, MatrixStorage{0, 0, 1, 0, 0, 1, 5, 5});
  // With nu = 1 the bound is 1/4 for four rows, and a sum of 1 then leaves no choice but 0.25 for
  // each row, the far one included.
  const auto all = fit(OneClassSVM{.nu = 1.0}, four.view());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->support, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(all->dual_coef, std::vector<double>(4, 0.25));

  const Matrix single(1, 3, MatrixStorage{1, 2, 3});
  // The bound 1 / 0.3 is above 1 here, so the sum alone fixes the single coefficient at 1.
  const auto one = fit(OneClassSVM{.nu = 0.3}, single.view());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->dual_coef, std::vector<double>{1.0});

  const Matrix no_cols(3, 0);
  const auto wide = fit(OneClassSVM{}, no_cols.view());
  ASSERT_TRUE(wide);
  // With no columns to derive a gamma from, the default setting comes out as 1.
  EXPECT_EQ(wide->kernel.gamma, 1.0);

  // A decision value of exactly 0 is inside.
  OneClassSvmModel zero = *all;
  // Without support vectors the decision value is just -rho, which lets rho set it exactly: 0
  // gives the label 1, and rho = 2 gives -2 everywhere.
  zero.support_vectors = Matrix(0, 2);
  zero.dual_coef.clear();
  zero.rho = 0.0;
  EXPECT_EQ(*zero.predict(four.view()), std::vector<double>(4, 1.0));
  zero.rho = 2.0;
  EXPECT_EQ(*zero.decision_function(four.view()), std::vector<double>(4, -2.0));
  EXPECT_EQ(all->predict(Matrix(1, 3).view()).error().to_string(), "dimension mismatch: expected 2 features, got 3 features");
}

TEST(OneClass, FreeSupportVectorsSitOnTheBoundary) {
  const auto w = svm_testing::wave(60);
  const auto m = fit(OneClassSVM{.gamma = 0.5, .nu = 0.3}, w.x.view());
  ASSERT_TRUE(m) << m.error().to_string();
  double sum = 0;
  for (const double a : m->dual_coef) sum += a;
  EXPECT_NEAR(sum, 1.0, 1e-9);
  // The upper bound of a coefficient, 1/18 or about 0.056. A support vector clearly below it is
  // free and must have a decision value near 0; one at the bound may lie outside, so it is not
  // checked.
  const double u = 1.0 / (0.3 * 60);
  const auto d = *m->decision_function(m->support_vectors.view());
  for (std::size_t s = 0; s < m->support.size(); ++s) {
    if (m->dual_coef[s] < u - 1e-7) {
      EXPECT_NEAR(d[s], 0.0, 2e-3);
    }
  }
  const auto labels = *m->predict(w.x.view());
  std::size_t outside = 0;
  for (const double l : labels) outside += l < 0;
  // nu bounds the share of rows outside: 18 of 60, with one more allowed because the solver stops
  // at a tolerance.
  EXPECT_LE(outside, 60u * 3 / 10 + 1);
}

// Normal rows in two columns: about a share nu of them fall outside the support,
// also where many coefficients must move (2000 rows at nu 0.2 and gamma 2, which
// the smallest-gradient partner did not finish in 10000 pair steps).
TEST(OneClass, FlagsAboutAShareNu) {
  struct Case {
    std::size_t n;
    double nu, gamma;
  };
  const Case cases[] = {{200, 0.1, 0.5}, {500, 0.2, 2.0}, {2000, 0.2, 2.0}};
  for (const Case& c : cases) {
    // Seeding with the row count gives each case its own rows, the same ones on every run.
    ChaChaRng rng = seeded_rng(c.n);
    Matrix x(c.n, 2);
    for (double& v : x.data) v = standard_normal(rng);
    const auto m = fit(OneClassSVM{.gamma = c.gamma, .nu = c.nu}, x.view());
    ASSERT_TRUE(m) << c.n << " " << m.error().to_string();
    const auto labels = m->predict(x.view());
    ASSERT_TRUE(labels);
    std::size_t outside = 0;
    for (const double l : *labels) outside += l < 0;
    const double share = static_cast<double>(outside) / static_cast<double>(c.n);
    // The allowance grows with nu: 0.04 at nu = 0.1, and 0.07 at 0.2, so 13 to 27 percent may be
    // flagged there.
    EXPECT_NEAR(share, c.nu, 0.3 * c.nu + 0.01) << c.n << " " << c.nu;
  }
}

}  // namespace
}  // namespace rudivir::ml
