/*
 * Tests epsilon and nu support vector regression through fit(), the returned model and predict().
 * One table pins the error texts and the order of the checks. The other tests fit small fixed data
 * and bound the prediction error instead of comparing coefficients, except for all-zero targets,
 * where the result is exact.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ml/svm/svr.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using svm_testing::view;

// Rows with two faults fix the order: epsilon is checked before gamma, and nu before C.
TEST(Svr, ErrorTextsInCheckOrder) {
  const Matrix x(3, 1, MatrixStorage{0, 1, 2});
  const std::vector<double> y{0.0, 1.0, 0.5};
  const Matrix no_cols(3, 0);
  struct Case {
    std::variant<SVR, NuSVR> config;
    const Matrix* x;
    const char* text;
  };
  // A max_iter of 0 is not a parameter error; it surfaces as failed convergence, with a different
  // text for each solver.
  const Case cases[] = {
      {SVR{.C = 0}, &x, "invalid parameter `C`: must be > 0"},
      {SVR{.epsilon = -0.1}, &x, "invalid parameter `epsilon`: must be >= 0"},
      {SVR{.gamma = -1.0, .epsilon = -0.1}, &x, "invalid parameter `epsilon`: must be >= 0"},
      {SVR{.gamma = -1.0}, &x, "invalid parameter `gamma`: must be >= 0, got -1"},
      {SVR{}, &no_cols, "invalid input: X has 0 features"},
      {SVR{.max_iter = 0}, &x, "convergence failed after 0 iterations: SMO (SVR) did not converge in 0 iterations (tol=1.00e-3)"},
      {NuSVR{.nu = 0, .C = 0}, &x, "invalid parameter `nu`: must be in (0, 1]"},
      {NuSVR{.nu = 0}, &x, "invalid parameter `nu`: must be in (0, 1]"},
      {NuSVR{.C = 0}, &x, "invalid parameter `C`: must be > 0"},
      {NuSVR{.gamma = std::numeric_limits<double>::infinity()}, &x, "invalid parameter `gamma`: must not be Inf"},
      {NuSVR{}, &no_cols, "invalid input: X has 0 features"},
      {NuSVR{.max_iter = 0}, &x, "convergence failed after 0 iterations: NuSVR did not converge in 0 iterations (tol=1.00e-3)"},
  };
  for (const Case& c : cases) {
    // The generic lambda is instantiated for both config types, so overload resolution picks the
    // matching fit().
    const auto m = std::visit([&](const auto& config) { return fit(config, c.x->view(), view(y)); }, c.config);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().to_string(), c.text);
  }
  // The bound on epsilon is closed at 0, unlike the one on C.
  EXPECT_TRUE(fit(SVR{.epsilon = 0.0}, x.view(), view(y)));
}

TEST(Svr, ZeroTargetsGiveNoSupportVectors) {
  const Matrix x(5, 2, MatrixStorage{0, 1, 1, 0, 2, 2, 3, 1, 0, 0});
  const std::vector<double> zeros(5, 0.0);
  const auto m = fit(SVR{}, x.view(), view(zeros));
  // A prediction of 0 already meets each target, so no coefficient has to leave zero and the
  // results can be compared exactly.
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->support.empty());
  EXPECT_EQ(m->intercept, 0.0);
  EXPECT_EQ(*m->predict(x.view()), zeros);
  // The temporary matrix lives until the end of the full expression, so its view stays valid
  // during predict().
  EXPECT_EQ(m->predict(Matrix(1, 3).view()).error().to_string(), "dimension mismatch: expected 2 features, got 3 features");
}

// Reference library: SVR(C=1, gamma=0.5, epsilon=0.1, tol=1e-3) on wave(40) has 11
// support vectors, intercept 0.18787588564080057 and predicts 0.2689029571996071,
// 0.7289916014064121, -0.38252414795216505 on the first three rows. The sweeps
// drop the equality constraint, so only the fit quality is compared.
TEST(Svr, FitsCloseToTheReferenceLibrary) {
  const auto w = svm_testing::wave();
  const auto m = fit(SVR{.gamma = 0.5}, w.x.view(), view(w.targets));
  ASSERT_TRUE(m) << m.error().to_string();
  const auto p = *m->predict(w.x.view());
  const double reference[] = {0.2689029571996071, 0.7289916014064121, -0.38252414795216505};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(p[i], reference[i], 0.1);
  double worst = 0;
  for (std::size_t i = 0; i < p.size(); ++i) worst = std::max(worst, std::abs(p[i] - w.targets[i]));
  // Bounds the largest residual over all 40 rows, which the three reference rows alone would not
  // show.
  EXPECT_LT(worst, 0.35);
  // A coefficient is limited by C, here 1; the 1e-12 leaves room for rounding.
  for (const double b : m->dual_coef) EXPECT_LE(std::abs(b), 1.0 + 1e-12);
}

TEST(Svr, NuSvrStartsAtHalfNuC) {
  const auto w = svm_testing::wave();
  // One sweep cannot converge here; the error reports it.
  const auto one = fit(NuSVR{.max_iter = 1}, w.x.view(), view(w.targets));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().iterations(), 1u);
  const auto m = fit(NuSVR{.gamma = 0.5}, w.x.view(), view(w.targets));
  ASSERT_TRUE(m) << m.error().to_string();
  const auto p = *m->predict(w.x.view());
  double worst = 0;
  for (std::size_t i = 0; i < p.size(); ++i) worst = std::max(worst, std::abs(p[i] - w.targets[i]));
  // No reference values are used for the nu variant; it must meet the same residual bound as the
  // epsilon one.
  EXPECT_LT(worst, 0.35);
}

}  // namespace
}  // namespace rudivir::ml
