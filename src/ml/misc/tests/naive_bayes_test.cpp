#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ml/core/parallel.h"
#include "ml/misc/naive_bayes.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::view_of;

TEST(NaiveBayesTest, GaussianClassesAndFloor) {
  const Matrix x(5, 1, {1, 2, 3, 10, 10});
  const std::vector<double> y{1.0, 1.7, 1.2, -0.5, 2.9};
  auto fit = GaussianNB{}.fit(x.view(), view_of(y));
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->classes, (std::vector<std::int64_t>{0, 1, 2}));
  // Single-sample classes keep only the floor: 1e-9 × the largest variance (2/3).
  EXPECT_DOUBLE_EQ(fit->variances(0, 0), 1e-9 * (2.0 / 3.0));
  EXPECT_DOUBLE_EQ(fit->variances(1, 0), 2.0 / 3.0 + 1e-9 * (2.0 / 3.0));
  EXPECT_DOUBLE_EQ(fit->log_priors[1], std::log(0.6));
  EXPECT_EQ(*fit->predict(Matrix(2, 1, {2.0, 10.0}).view()), (std::vector<double>{1.0, 0.0}));
  // All variances zero: the floor is var_smoothing × 1e-300.
  auto flat = GaussianNB{}.fit(Matrix(2, 1, {4, 4}).view(), view_of({0, 2}));
  EXPECT_EQ(flat->variances(0, 0), 1e-9 * 1e-300);
  // Equal scores: the smaller label; classes predict as floats.
  auto tie = GaussianNB{}.fit(Matrix(4, 1, {-1, 1, -1, 1}).view(), view_of({2, 2, 0, 0}));
  EXPECT_EQ(*tie->predict(Matrix(1, 1, {0.0}).view()), (std::vector<double>{0.0}));
  EXPECT_EQ(error_text(fit->predict(Matrix(1, 4).view())), "dimension mismatch: expected 1 features, got 4 features");
}

// Rows of interleaved classes (runs, alternation, negative and fractional labels)
// give each class the model of its own rows alone, in any layout of X.
TEST(NaiveBayesTest, GaussianClassesKeepTheirOwnRows) {
  ChaChaRng rng = seeded_rng(17);
  const std::size_t n = 3001, p = 11;
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double draw = uniform01(rng);
    y[i] = i % 500 < 40 ? 7.9 : (draw < 0.3 ? -2.5 : (draw < 0.7 ? 1.0 : 3.2));
  }
  Matrix x(n, p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t f = 0; f < p; ++f) x(i, f) = uniform01(rng) * (1.0 + static_cast<double>(f)) + y[i];
  const FittedGaussianNB all = *GaussianNB{}.fit(x.view(), view_of(y));
  EXPECT_EQ(all.classes, (std::vector<std::int64_t>{-2, 1, 3, 7}));
  // The same rows, column-major and seen through a transpose.
  Matrix columns(p, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t f = 0; f < p; ++f) columns(f, i) = x(i, f);
  const FittedGaussianNB strided = *GaussianNB{}.fit(columns.view().transposed(), view_of(y));
  EXPECT_EQ(strided.means.data, all.means.data);
  EXPECT_EQ(strided.variances.data, all.variances.data);
  // Each class alone, without the shared floor: the bits of the whole fit, and
  // close to the two-pass mean and variance.
  const FittedGaussianNB raw = *GaussianNB{0.0}.fit(x.view(), view_of(y));
  for (std::size_t c = 0; c < all.classes.size(); ++c) {
    MatrixStorage rows;
    for (std::size_t i = 0; i < n; ++i)
      if (static_cast<std::int64_t>(y[i]) == all.classes[c]) rows.insert(rows.end(), &x(i, 0), &x(i, 0) + p);
    const Matrix own(rows.size() / p, p, rows);
    const FittedGaussianNB alone =
        *GaussianNB{0.0}.fit(own.view(), view_of(std::vector<double>(own.rows, static_cast<double>(all.classes[c]))));
    for (std::size_t f = 0; f < p; ++f) {
      EXPECT_EQ(raw.means(c, f), alone.means(0, f));
      EXPECT_EQ(raw.variances(c, f), alone.variances(0, f));
      double mean = 0.0;
      for (std::size_t r = 0; r < own.rows; ++r) mean += own(r, f);
      mean /= static_cast<double>(own.rows);
      double squares = 0.0;
      for (std::size_t r = 0; r < own.rows; ++r) squares += (own(r, f) - mean) * (own(r, f) - mean);
      EXPECT_NEAR(alone.variances(0, f), squares / static_cast<double>(own.rows), 1e-12);
    }
  }
}

TEST(NaiveBayesTest, MultinomialAndBernoulliProbabilities) {
  auto m = MultinomialNB{}.fit(Matrix(2, 2, {2, 1, 1, 0}).view(), view_of({3, 3}));
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->feature_log_probs(0, 0), std::log(4.0 / 6.0));
  EXPECT_DOUBLE_EQ(m->feature_log_probs(0, 1), std::log(2.0 / 6.0));
  // Threshold 0: zero and negative values are absent, 1e-12 present, NaN absent.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto b = BernoulliNB{}.fit(Matrix(4, 1, {0.0, -3.0, 1e-12, nan}).view(), view_of({0, 0, 0, 0}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->feature_counts(0, 0), 1.0);
  auto b2 = BernoulliNB{}.fit(Matrix(4, 1, {1, 1, 0, 0}).view(), view_of({0, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(b2->feature_log_probs(0, 0), std::log(3.0 / 6.0));
  // Uniform priors.
  auto u = MultinomialNB{.learn_class_prior = false}.fit(Matrix(4, 1, {1, 1, 1, 1}).view(), view_of({0, 0, 1, 2}));
  for (double lp : u->log_priors) EXPECT_DOUBLE_EQ(lp, -std::log(3.0));
  // alpha 0: a never-present feature gives NaN scores; all NaN predicts 0.
  auto zero = BernoulliNB{.alpha = 0.0}.fit(Matrix(2, 1, {0, 0}).view(), view_of({4, 5}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero->predict(Matrix(1, 1, {0.0}).view()), (std::vector<double>{0.0}));
  // Ties go to the smaller label.
  auto tie = MultinomialNB{}.fit(Matrix(2, 1, {1, 1}).view(), view_of({5, 2}));
  EXPECT_EQ(*tie->predict(Matrix(1, 1, {1.0}).view()), (std::vector<double>{2.0}));
  auto tie_b = BernoulliNB{}.fit(Matrix(2, 1, {1, 1}).view(), view_of({5, 2}));
  EXPECT_EQ(*tie_b->predict(Matrix(1, 1, {1.0}).view()), (std::vector<double>{2.0}));
}

// Labels of a large batch under 1 and 8 threads, and of each row on its own.
template <typename Fitted>
void expect_batch_labels_are_row_labels(const Fitted& model, const Matrix& x) {
  std::vector<double> one, eight;
  parallel::run_with_threads(1, [&] { one = *model.predict(x.view()); });
  parallel::run_with_threads(8, [&] { eight = *model.predict(x.view()); });
  EXPECT_EQ(one, eight);
  for (std::size_t i = 0; i < x.rows; i += 97) {
    const Matrix row(1, x.cols, MatrixStorage(x.data.begin() + i * x.cols, x.data.begin() + (i + 1) * x.cols));
    EXPECT_EQ(*model.predict(row.view()), std::vector<double>{one[i]}) << "row " << i;
  }
}

TEST(NaiveBayesTest, BatchesPredictRowByRow) {
  const misc_testing::Blobs b = misc_testing::blobs(6000, 4, 3, 71, 2.0);
  Matrix counts = b.x;
  for (double& v : counts.data) v = std::floor(std::abs(v));
  expect_batch_labels_are_row_labels(*GaussianNB{}.fit(b.x.view(), view_of(b.y)), b.x);
  expect_batch_labels_are_row_labels(*MultinomialNB{}.fit(counts.view(), view_of(b.y)), counts);
  expect_batch_labels_are_row_labels(*BernoulliNB{.binarize = 5.0}.fit(b.x.view(), view_of(b.y)), b.x);
}

// Class counts below, at and past the width the scores are summed in: each label
// is the first class of the greatest ln prior + Σ_f x·ln p(f | c), summed in
// feature order.
TEST(NaiveBayesTest, MultinomialLabelsAtAnyClassCount) {
  for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{5}, std::size_t{9}}) {
    const misc_testing::Blobs b = misc_testing::blobs(1003, 7, k, 90 + k, 25.0);
    Matrix counts = b.x;
    for (double& v : counts.data) v = std::floor(std::abs(v) / 10.0);
    const auto model = MultinomialNB{}.fit(counts.view(), view_of(b.y));
    ASSERT_TRUE(model) << k;
    const std::vector<double> labels = *model->predict(counts.view());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < counts.rows; ++i) {
      double best = -std::numeric_limits<double>::infinity(), label = 0.0;
      for (std::size_t c = 0; c < model->classes.size(); ++c) {
        double sum = model->log_priors[c];
        for (std::size_t f = 0; f < counts.cols; ++f) sum += counts(i, f) * model->feature_log_probs(c, f);
        if (sum > best) {
          best = sum;
          label = static_cast<double>(model->classes[c]);
        }
      }
      differ += labels[i] != label ? 1 : 0;
    }
    EXPECT_EQ(differ, 0U) << k << " classes";
    expect_batch_labels_are_row_labels(*model, counts);
  }
}

TEST(NaiveBayesTest, Refusals) {
  const Matrix x(2, 3, {1, 2, 3, 4, 5, 6});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(error_text(GaussianNB{}.fit(x.view(), view_of({1}))),
            "dimension mismatch: expected X has 2 samples, got y has 1 samples");
  EXPECT_EQ(error_text(MultinomialNB{}.fit(Matrix(0, 3).view(), view_of({}))), "invalid input: X has 0 samples");
  for (double bad : {-1.0, nan}) {
    EXPECT_EQ(error_text(GaussianNB{bad}.fit(x.view(), view_of({0, 1}))),
              "invalid parameter `var_smoothing`: must be >= 0");
    EXPECT_EQ(error_text(MultinomialNB{bad}.fit(x.view(), view_of({0, 1}))), "invalid parameter `alpha`: must be >= 0");
    EXPECT_EQ(error_text(BernoulliNB{.alpha = bad}.fit(x.view(), view_of({0, 1}))),
              "invalid parameter `alpha`: must be >= 0");
  }
  auto m = MultinomialNB{}.fit(x.view(), view_of({0, 1}));
  EXPECT_EQ(error_text(m->predict(Matrix(1, 4).view())), "dimension mismatch: expected 3 features, got 4 features");
  auto b = BernoulliNB{}.fit(x.view(), view_of({0, 1}));
  EXPECT_EQ(error_text(b->predict(Matrix(1, 2).view())), "dimension mismatch: expected 3 features, got 2 features");
}

}  // namespace
}  // namespace rudivir::ml
