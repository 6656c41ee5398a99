/*
 * Tests the support vector classifiers from outside, through fit() and the model it returns. Two
 * tables pin exact error texts, and some rows hold two faults at once to show which check comes
 * first. The other tests look at labels, the default gamma, the sign rule at zero, agreement with
 * a reference library and the voting of class pairs. Where a decision value must be exact, a
 * fitted model is copied and its fields overwritten, so the outcome does not hang on the solver.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ml/svm/svc.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using svm_testing::view;

// Ordered comparisons with NaN are false, so a range check written as C <= 0 would let it through;
// the tables feed it in to cover that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows with two faults fix the order: NaN in X is reported before C = -1, C = 0 before the single
// class, and the single class before gamma = -1.
TEST(Svc, ErrorTextsInCheckOrder) {
  const Matrix x(4, 2, MatrixStorage{0, 0, 1, 1, 2, 2, 3, 3});
  const std::vector<double> two{0, 0, 1, 1}, one{1, 1, 1, 1}, three{0, 1, 2, 2}, short_y{0, 1};
  Matrix nan_x = x;
  nan_x(1, 1) = kNaN;
  // Has four rows to match the labels, so the missing columns are the only fault.
  const Matrix no_cols(4, 0);
  struct Case {
    SVC config;
    const Matrix* x;
    const std::vector<double>* y;
    const char* text;
  };
  // The last two rows expect the same text for two and three classes: the iteration count stays 1
  // and is not summed over class pairs.
  const Case cases[] = {
      {SVC{}, &x, &short_y, "dimension mismatch: expected X has 4 samples, got y has 2 samples"},
      {SVC{.C = -1}, &nan_x, &two, "invalid input: input contains NaN \u2014 preprocess with imputation or removal"},
      {SVC{.C = 0}, &x, &one, "invalid parameter `C`: must be > 0"},
      {SVC{.C = kNaN}, &x, &two, "invalid parameter `C`: must be > 0"},
      {SVC{.gamma = -1.0}, &x, &one, "invalid input: SVC requires at least 2 classes"},
      {SVC{.gamma = -1.0}, &x, &two, "invalid parameter `gamma`: must be >= 0, got -1"},
      {SVC{.gamma = kNaN}, &x, &two, "invalid parameter `gamma`: must not be NaN"},
      {SVC{.gamma = kInf}, &x, &two, "invalid parameter `gamma`: must not be Inf"},
      {SVC{}, &no_cols, &two, "invalid input: X has 0 features"},
      {SVC{.max_iter = 1}, &x, &two, "convergence failed after 1 iterations: SMO did not converge in 1 iterations (tol=1.00e-3)"},
      {SVC{.max_iter = 1}, &x, &three, "convergence failed after 1 iterations: SMO did not converge in 1 iterations (tol=1.00e-3)"},
  };
  for (const Case& c : cases) {
    const auto m = fit(c.config, c.x->view(), view(*c.y));
    // Must be an ASSERT: error() may be read only from a failed fit.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().to_string(), c.text);
  }
  // gamma 0 stays legal; so does an explicit gamma on zero columns.
  EXPECT_TRUE(fit(SVC{.gamma = 0.0}, x.view(), view(two)));
  // Only an unset gamma needs columns, since it is derived from their number; a given value does
  // not.
  EXPECT_TRUE(fit(SVC{.gamma = 1.0}, no_cols.view(), view(two)));
}

TEST(Svc, NuSvcErrorTexts) {
  const Matrix x(10, 1, MatrixStorage{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The bound is 2·min(positives, negatives)/n, here 2·3/10 = 0.6.
  const std::vector<double> y{1, 0, 0, 1, 0, 0, 1, 0, 0, 0};  // 3 positives of 10: max nu 0.6
  const std::vector<double> three{0, 1, 2, 0, 1, 2, 0, 1, 2, 0}, one(10, 4.0);
  struct Case {
    NuSVC config;
    const std::vector<double>* y;
    const char* text;
  };
  // The last row has two faults and expects the gamma text, so feasibility of nu, which needs the
  // label counts, is judged after gamma.
  const Case cases[] = {
      {NuSVC{.nu = 0.0}, &y, "invalid parameter `nu`: must be in (0, 1]"},
      {NuSVC{.nu = 1.5}, &y, "invalid parameter `nu`: must be in (0, 1]"},
      {NuSVC{.nu = kNaN}, &y, "invalid parameter `nu`: must be in (0, 1]"},
      {NuSVC{}, &one, "invalid input: NuSVC requires at least 2 classes"},
      {NuSVC{}, &three,
       "invalid input: NuSVC supports binary classification only (found 3 classes). Use "
       "OneVsRestClassifier(NuSVC) for multi-class."},
      {NuSVC{.nu = 0.61}, &y, "invalid parameter `nu`: nu=0.61 is infeasible for this data (max feasible nu=0.6000)"},
      {NuSVC{.gamma = -2.0, .nu = 0.61}, &y, "invalid parameter `gamma`: must be >= 0, got -2"},
  };
  for (const Case& c : cases) {
    const auto m = fit(c.config, x.view(), view(*c.y));
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().to_string(), c.text);
  }
  // A nu equal to the bound is accepted, while 0.61 in the table is refused.
  EXPECT_TRUE(fit(NuSVC{.nu = 0.6}, x.view(), view(y)));
  // Five labels of each class raise the bound to 2·5/10 = 1, so nu = 1 is feasible and only the
  // range check is put to the test.
  const std::vector<double> even{0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_TRUE(fit(NuSVC{.nu = 1.0}, x.view(), view(even))) << "the interval is closed at 1";
}

TEST(Svc, LabelsTwoAndFiveAndDefaultGamma) {
  const Matrix x(4, 4, MatrixStorage{0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1});
  const std::vector<double> y{2, 2, 5, 5};
  const auto m = fit(SVC{}, x.view(), view(y));
  ASSERT_TRUE(m);
  // One over the four columns. A gamma also scaled by the variance of X would differ: 8 of the 16
  // entries are 1, the variance is 0.25, and 1/(4·0.25) = 1.
  EXPECT_EQ(m->kernel.gamma, 0.25);
  EXPECT_EQ(m->classes, (std::vector<double>{2, 5}));
  // A decision value of exactly 0 is the positive class.
  KernelSvmModel zero = *m;
  // Without support vectors the kernel sum is empty and each decision value is the intercept
  // alone. The empty matrix keeps four columns to match x.
  zero.support_vectors = Matrix(0, 4);
  zero.dual_coef.clear();
  zero.intercept = 0.0;
  EXPECT_EQ(*zero.predict(x.view()), (std::vector<double>{5, 5, 5, 5}));
  // Tiny but still below zero: a tolerance around zero in the sign test would wrongly give 5 here.
  zero.intercept = -1e-300;
  EXPECT_EQ(*zero.predict(x.view()), (std::vector<double>{2, 2, 2, 2}));
  EXPECT_EQ(*m->predict(x.view()), y);
  const Matrix narrow(1, 3);
  EXPECT_EQ(m->predict(narrow.view()).error().to_string(), "dimension mismatch: expected 4 features, got 3 features");
}

// Reference-library values: SVC(C=1, gamma=0.5, tol=1e-3) on svm_testing::wave(40),
// support, intercept and the decision values of the first three rows.
TEST(Svc, BinaryMatchesTheReferenceLibrary) {
  const auto w = svm_testing::wave();
  struct Case {
    Kernel kernel;
    double coef0;
    std::vector<std::size_t> support;
    double intercept;
    std::vector<double> decision;
  };
  const Case cases[] = {
      {Kernel::Rbf, 0.0, {0, 2, 3, 4, 9, 11, 13, 15, 20, 22, 24, 26, 28, 33, 37, 39}, 0.44361969873581647,
       {0.8756861835042196, 1.4480826003394176, -0.15127409623640792}},
      {Kernel::Linear, 0.0, {0, 2, 4, 9, 11, 13, 15, 22, 24, 26, 28, 33, 37, 39}, 0.3876745611202099,
       {1.0000000595825709, 2.0124493143667856, 0.06330685226125721}},
      {Kernel::Poly, 1.0, {0, 2, 4, 9, 11, 13, 15, 22, 24, 26, 33, 37, 39}, -0.03656774530271839,
       {0.9997676873748973, 2.2940241612617664, -0.23037294082009824}},
  };
  for (const Case& c : cases) {
    const auto m = fit(SVC{.gamma = 0.5, .coef0 = c.coef0, .kernel = c.kernel}, w.x.view(), view(w.labels));
    // The streamed message is evaluated only if the assertion fails, so error() is not touched on
    // a good fit.
    ASSERT_TRUE(m) << m.error().to_string();
    // The support indices must match exactly; the intercept and decision values depend on where
    // the solver stops within its tolerance, so they get a margin of 0.02.
    EXPECT_EQ(m->support, c.support) << kernel_name(c.kernel);
    EXPECT_NEAR(m->intercept, c.intercept, 0.02) << kernel_name(c.kernel);
    // Storage is row by row, so the first six values are three rows of two columns.
    const Matrix head(3, 2, MatrixStorage(w.x.data.begin(), w.x.data.begin() + 6));
    const auto d = *m->decision_function(head.view());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(d[i], c.decision[i], 0.02) << kernel_name(c.kernel);
    std::size_t neg = 0;
    // Adds a bool, counting the support vectors of label 0; n_support lists the counts in class
    // order, that class first.
    for (const std::size_t i : m->support) neg += w.labels[i] == 0.0;
    EXPECT_EQ(m->n_support, (std::vector<std::size_t>{neg, m->support.size() - neg}));
    // Every dual coefficient carries its sample's sign.
    for (std::size_t s = 0; s < m->support.size(); ++s)
      EXPECT_EQ(m->dual_coef[s] > 0, w.labels[m->support[s]] == 1.0);
  }
}

TEST(Svc, OneMachinePerClassPair) {
  const auto b = svm_testing::blobs(4, 15, 3);
  const auto m = fit(SVC{.gamma = 0.2}, b.x.view(), view(b.labels));
  ASSERT_TRUE(m) << m.error().to_string();
  // Four classes give 4·3/2 = 6 pairs. The ASSERT guards the indexing in the loop below.
  ASSERT_EQ(m->pairs.size(), 6u);
  // Counted per class, not per pair.
  EXPECT_EQ(m->n_support.size(), 4u);
  const std::pair<std::size_t, std::size_t> order[] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (std::size_t p = 0; p < 6; ++p) EXPECT_EQ(std::make_pair(m->pairs[p].a, m->pairs[p].b), order[p]);
  EXPECT_EQ(*m->predict(b.x.view()), b.labels);
  EXPECT_EQ(m->pair_decision_function(b.x.view())->cols, 6u);
  // Six values per row do not fit the single-value form, so a multi-class model must refuse it.
  EXPECT_EQ(m->decision_function(b.x.view()).error().kind(), MlError::Kind::Unsupported);
  // Votes tie 1-1-1 among three classes: the lowest class wins.
  KernelSvmModel tie = *m;
  tie.classes = {10, 20, 30};
  // With both lists empty, the last number alone decides each vote. Whichever side a positive
  // value favours, the classes get one vote each: 0, 2, 1 one way and 1, 0, 2 the other.
  tie.pairs = {{0, 1, {}, {}, 1.0}, {0, 2, {}, {}, -1.0}, {1, 2, {}, {}, 1.0}};
  EXPECT_EQ(*tie.predict(b.x.view()), std::vector<double>(b.x.rows, 10.0));
}

}  // namespace
}  // namespace rudivir::ml
