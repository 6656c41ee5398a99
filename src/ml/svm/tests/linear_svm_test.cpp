#include <gtest/gtest.h>

#include "ml/svm/linear_svm.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using svm_testing::view;

TEST(LinearSvm, ErrorTexts) {
  const Matrix x(3, 1, MatrixStorage{0, 1, 2});
  const std::vector<double> y{0, 1, 1}, one{3, 3, 3}, short_y{1};
  EXPECT_EQ(fit(LinearSVC{.C = 0}, x.view(), view(y)).error().to_string(), "invalid parameter `C`: must be > 0");
  EXPECT_EQ(fit(LinearSVC{}, x.view(), view(one)).error().to_string(), "invalid input: LinearSVC requires at least 2 classes");
  EXPECT_EQ(fit(LinearSVC{}, x.view(), view(short_y)).error().to_string(),
            "dimension mismatch: expected X has 3 samples, got y has 1 samples");
  EXPECT_EQ(fit(LinearSVR{.C = -1, .epsilon = -1}, x.view(), view(y)).error().to_string(), "invalid parameter `C`: must be > 0");
  EXPECT_EQ(fit(LinearSVR{.epsilon = -1}, x.view(), view(y)).error().to_string(), "invalid parameter `epsilon`: must be >= 0");
  const auto m = fit(LinearSVR{}, x.view(), view(y));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->predict(Matrix(1, 2).view()).error().to_string(), "dimension mismatch: expected 1 features, got 2 features");
}

TEST(LinearSvm, ZeroPassesAndStepSizes) {
  const Matrix x(4, 1, MatrixStorage{-2, -1, 1, 2});
  const std::vector<double> y{7, 7, 9, 9}, three{1, 2, 3, 3};
  // No pass: zero weights, every sample gets the last class.
  EXPECT_EQ(*(*fit(LinearSVC{.max_iter = 0}, x.view(), view(y))).predict(x.view()), (std::vector<double>(4, 9)));
  EXPECT_EQ(*(*fit(LinearSVC{.max_iter = 0}, x.view(), view(three))).predict(x.view()), (std::vector<double>(4, 3)));
  // One pass with C = 0.5: w = eta·Σ t_i x_i / n with eta = 1/(0.5·4 + 1).
  const auto svc = *fit(LinearSVC{.C = 0.5, .max_iter = 1}, x.view(), view(y));
  EXPECT_DOUBLE_EQ(svc.coef(0, 0), (1.0 / 3.0) * (6.0 / 4.0));
  EXPECT_DOUBLE_EQ(svc.intercept[0], 0.0);
  // LinearSVR's step is 1/(1/C + n) = 1/6: residuals y - 0 all above epsilon.
  const std::vector<double> r{1, 1, 1, 1};
  const auto svr = *fit(LinearSVR{.C = 0.5, .max_iter = 1}, x.view(), view(r));
  EXPECT_DOUBLE_EQ(svr.intercept, 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(svr.coef[0], 0.0);
  // Inside the tube everywhere: the first subgradient is zero.
  const auto flat = *fit(LinearSVR{.epsilon = 5}, x.view(), view(r));
  EXPECT_EQ(flat.coef[0], 0.0);
  EXPECT_EQ(flat.intercept, 0.0);
}

TEST(LinearSvm, MarginSampleAddsNothing) {
  // With w = 0 and b = 0 nothing is on the margin; after fitting a separable
  // pair the fitted line classifies both.
  const Matrix x(2, 1, MatrixStorage{-1, 1});
  const std::vector<double> y{0, 1};
  const auto m = *fit(LinearSVC{.C = 10, .max_iter = 5000}, x.view(), view(y));
  EXPECT_EQ(*m.predict(x.view()), y);
  EXPECT_GT(m.coef(0, 0), 0.0);
}

TEST(LinearSvm, OneVersusRest) {
  const auto b = svm_testing::blobs(3, 20, 2);
  const auto m = fit(LinearSVC{.max_iter = 3000}, b.x.view(), view(b.labels));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->coef.rows, 3u);
  const auto p = *m->predict(b.x.view());
  std::size_t right = 0;
  for (std::size_t i = 0; i < p.size(); ++i) right += p[i] == b.labels[i];
  EXPECT_GE(right, 57u);
  // Equal scores go to the later class.
  LinearSvcModel tie = *m;
  tie.coef = Matrix(3, 2);
  tie.intercept = {1.0, 1.0, 0.5};
  EXPECT_EQ((*tie.predict(b.x.view()))[0], 1.0);
}

}  // namespace
}  // namespace rudivir::ml
