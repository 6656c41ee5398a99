/*
 * Fits the linear and the quadratic discriminant models to small synthetic samples and checks the
 * fitted parameters, the predicted labels, the class probabilities and the error texts. Each test
 * builds a matrix with one label per row, calls fit, and reads the model only once the returned
 * result is known to hold one. Where a value can be worked out by hand it is compared with that
 * value; the quadratic probabilities are recomputed from the fitted means, precisions and log
 * determinants. Thread count and batch size are held to exact equality, while the recomputed
 * figures are allowed a small tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ml/core/parallel.h"
#include "ml/misc/discriminant.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::normal_matrix;
using misc_testing::view_of;

TEST(DiscriminantTest, LabelsAreTruncatedIntoClasses) {
  const misc_testing::Blobs b = misc_testing::blobs(60, 2, 3, 51);
  // The second set tells truncation from rounding: 0.4, 1.6 and 2.2 truncate to 0, 1 and 2,
  // whereas rounding would turn 1.6 into 2 and leave only two classes.
  const struct {
    std::vector<double> labels;
  } cases[] = {{{0.0, 1.0, 2.0}}, {{0.4, 1.6, 2.2}}};
  for (const auto& c : cases) {
    std::vector<double> y(60);
    for (std::size_t i = 0; i < 60; ++i) y[i] = c.labels[i % 3];
    auto lda = LinearDiscriminantAnalysis{}.fit(b.x.view(), view_of(y));
    auto qda = QuadraticDiscriminantAnalysis{}.fit(b.x.view(), view_of(y));
    ASSERT_TRUE(lda && qda);
    EXPECT_EQ(lda->classes, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(qda->classes, (std::vector<std::int64_t>{0, 1, 2}));
    // Predictions are the truncated class labels, not the raw ones passed to fit, so both label
    // sets must give back the same vector.
    EXPECT_EQ(*lda->predict(b.x.view()), b.y);
    EXPECT_EQ(*qda->predict(b.x.view()), b.y);
    const Matrix p = *qda->predict_proba(b.x.view());
    for (std::size_t i = 0; i < 60; ++i) EXPECT_NEAR(p(i, 0) + p(i, 1) + p(i, 2), 1.0, 1e-12);
    // Three classes and two features allow at most min(3 - 1, 2) = 2 discriminant directions, one
    // per row of scalings.
    EXPECT_EQ(lda->scalings.rows, 2u);
  }
}

TEST(DiscriminantTest, LinearModelDetails) {
  const misc_testing::Blobs b = misc_testing::blobs(60, 3, 3, 52);
  // With three classes and three features the limit is min(3 - 1, 3) = 2. No request means the
  // limit, a request of 7 is cut down to it without an error, and 0 is accepted and keeps no
  // direction.
  const struct {
    std::optional<std::uint64_t> n_components;
    std::size_t kept;
  } cases[] = {{std::nullopt, 2}, {7, 2}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    auto fitted = LinearDiscriminantAnalysis{c.n_components, std::nullopt}.fit(b.x.view(), view_of(b.y));
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->scalings.rows, c.kept);
  }
  // Shrinkage towards the scaled identity changes the model but not these labels.
  auto shrunk = LinearDiscriminantAnalysis{std::nullopt, 0.5}.fit(b.x.view(), view_of(b.y));
  auto plain = LinearDiscriminantAnalysis{}.fit(b.x.view(), view_of(b.y));
  EXPECT_NE(shrunk->coef, plain->coef);
  EXPECT_EQ(*shrunk->predict(b.x.view()), b.y);
  // Equal scores go to the higher label: a point midway between two mirrored classes.
  const Matrix x(4, 1, MatrixStorage{-1, -2, 1, 2});
  // The class means are -1.5 and 1.5 with equal priors and equal spread, so the point 0 scores the
  // same for both classes and the tie rule alone decides on label 1.
  const std::vector<double> y = {0, 0, 1, 1};
  auto mirrored = LinearDiscriminantAnalysis{}.fit(x.view(), view_of(y));
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(*mirrored->predict(Matrix(1, 1, MatrixStorage{0.0}).view()), std::vector<double>{1.0});
  EXPECT_EQ(error_text(mirrored->predict(Matrix(1, 2).view())),
            "dimension mismatch: expected 1 features, got 2 features");
}

TEST(DiscriminantTest, QuadraticCovariancesAndSingularClasses) {
  // Class 0 is constant in feature 1 and class 1 has a single sample.
  const Matrix x(5, 2, MatrixStorage{0, 1, 1, 1, 2, 1, 5, 5, 6, 7});
  // Class 0 holds (0,1), (1,1) and (2,1): variance (1 + 0 + 1) / 2 = 1 in feature 0 and 0 in
  // feature 1. The determinant is 0, so its logarithm is minus infinity, and fit still returns a
  // model.
  const std::vector<double> y = {0, 0, 0, 1, 2};
  auto plain = QuadraticDiscriminantAnalysis{0.0}.fit(x.view(), view_of(y));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(std::isinf(plain->log_dets[0]) && plain->log_dets[0] < 0);
  EXPECT_EQ(plain->covariances[1], Matrix(2, 2));  // one sample, divisor 1
  EXPECT_NEAR(plain->covariances[0](0, 0), 1.0, 1e-15);  // divisor n_k − 1 = 2
  const Matrix probabilities = *plain->predict_proba(x.view());
  // The infinite log determinant carries through to the probabilities, so a singular class shows
  // up as a non-finite value and not as an error from predict_proba.
  EXPECT_FALSE(std::isfinite(probabilities(0, 0)));
  // reg_param lifts the diagonal where the trace is positive.
  auto lifted = QuadraticDiscriminantAnalysis{0.1}.fit(x.view(), view_of(y));
  EXPECT_TRUE(std::isfinite(lifted->log_dets[0]));
  // The trace of the class 0 covariance is 1 over 2 features, so reg_param 0.1 adds 0.1 * 1 / 2 =
  // 0.05 to an entry that was 0. That makes the determinant positive and its logarithm finite.
  EXPECT_NEAR(lifted->covariances[0](1, 1), 0.1 * 1.0 / 2, 1e-15);
}

TEST(DiscriminantTest, QuadraticProbabilitiesFollowTheClassGaussians) {
  const misc_testing::Blobs b = misc_testing::blobs(700, 5, 3, 54);
  auto fitted = QuadraticDiscriminantAnalysis{0.05}.fit(b.x.view(), view_of(b.y));
  ASSERT_TRUE(fitted);
  Matrix one, eight;
  parallel::run_with_threads(1, [&] { one = *fitted->predict_proba(b.x.view()); });
  parallel::run_with_threads(8, [&] { eight = *fitted->predict_proba(b.x.view()); });
  EXPECT_EQ(one, eight);
  const double ln_2pi = std::log(2.0 * 3.141592653589793);
  // The step of 37 samples 19 of the 700 rows, at varying places in the batch.
  for (std::size_t i = 0; i < b.x.rows; i += 37) {
    // ln prior − (d·ln 2π + δᵀPδ + ln det)/2 per class, then normalised.
    std::vector<double> log_p(3);
    for (std::size_t c = 0; c < 3; ++c) {
      double q = 0.0;
      for (std::size_t a = 0; a < 5; ++a)
        for (std::size_t e = 0; e < 5; ++e)
          q += (b.x(i, a) - fitted->means(c, a)) * fitted->precisions[c](a, e) * (b.x(i, e) - fitted->means(c, e));
      log_p[c] = std::log(fitted->priors[c]) - 0.5 * (5 * ln_2pi + q + fitted->log_dets[c]);
    }
    // Subtracting the largest log score first makes the largest exponential exactly 1, so the
    // total cannot underflow to 0. The shift cancels in the division, as does the 5 * ln_2pi term
    // shared by the three classes.
    const double top = *std::max_element(log_p.begin(), log_p.end());
    double total = 0.0;
    for (double v : log_p) total += std::exp(v - top);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(one(i, c), std::exp(log_p[c] - top) / total, 1e-12) << i;
    // A row alone gets the bits it gets within the batch.
    const Matrix row(1, 5, MatrixStorage(b.x.data.begin() + i * 5, b.x.data.begin() + i * 5 + 5));
    const Matrix alone = *fitted->predict_proba(row.view());
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(alone(0, c), one(i, c)) << i;
  }
}

TEST(DiscriminantTest, FitErrors) {
  const Matrix x = normal_matrix(4, 2, 53);
  // These four labels differ as numbers but all truncate to 1, so the class count has to be taken
  // after truncation for the errors below to appear.
  const std::vector<double> one_class = {1.2, 1.7, 1.0, 1.9};
  EXPECT_EQ(error_text(LinearDiscriminantAnalysis{}.fit(x.view(), view_of(one_class))),
            "invalid input: LDA requires at least 2 classes");
  EXPECT_EQ(error_text(QuadraticDiscriminantAnalysis{}.fit(x.view(), view_of(one_class))),
            "invalid input: QDA requires at least 2 classes");
  // The two labels name two classes, so the class count is fine and only the length differs from
  // the 4 rows.
  EXPECT_EQ(error_text(QuadraticDiscriminantAnalysis{}.fit(x.view(), view_of(std::vector<double>{0, 1}))),
            "dimension mismatch: expected X has 4 samples, got y has 2 samples");
  // One sample per class leaves the pooled covariance without degrees of freedom.
  auto per_class = LinearDiscriminantAnalysis{}.fit(x.view(), view_of(std::vector<double>{0, 1, 2, 3}));
  // Four samples minus four classes leaves a divisor of 0. The failure is matched by kind only,
  // not by its text.
  ASSERT_FALSE(per_class);
  EXPECT_EQ(per_class.error().kind(), MlError::Kind::LinearAlgebra);
}

}  // namespace
}  // namespace rudivir::ml
