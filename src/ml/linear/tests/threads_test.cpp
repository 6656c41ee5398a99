/*
 * Holds the linear models to results that do not change between one thread and eight, and to fits
 * that can run at the same time on one shared estimator. Data comes from problem(); all_models()
 * pairs an estimator with a code, and target() turns that code into the labels to fit. Logistic
 * scores are also checked against plain_probabilities(), a serial recomputation, so two runs that
 * agree on a wrong answer still fail. Comparisons are exact except for the gradient check in the
 * last test, which needs a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "ml/core/parallel.h"
#include "ml/linear/adapters.h"
#include "ml/linear/glm.h"
#include "ml/linear/logistic.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::problem;

// Every linear model with data it can fit: classifiers get the binary labels,
// the GLMs the positive counts.
std::vector<std::pair<std::unique_ptr<Estimator>, int>> all_models() {
  // The int is the code target() reads: 0 for y, 1 for binary, 2 for counts.
  std::vector<std::pair<std::unique_ptr<Estimator>, int>> out;
  out.emplace_back(make_estimator(LinearRegression{}), 0);
  out.emplace_back(make_estimator(Ridge{}), 0);
  out.emplace_back(make_estimator(RidgeCV{}), 0);
  out.emplace_back(make_estimator(RidgeClassifier{}), 1);
  out.emplace_back(make_estimator(ElasticNet{.alpha = 0.1}), 0);
  out.emplace_back(make_estimator(TweedieRegressor{.power = 1.5}), 2);
  out.emplace_back(make_estimator(PoissonRegressor{}), 2);
  // The gamma deviance needs strictly positive targets; counts qualifies, being an exponential
  // times a factor of at least 0.7.
  out.emplace_back(make_estimator(GammaRegressor{}), 2);
  out.emplace_back(make_estimator(LogisticRegression{}), 1);
  out.emplace_back(make_estimator(BayesianRidge{}), 0);
  out.emplace_back(make_estimator(ARDRegression{}), 0);
  // Fits cut short by a small cap still serve here, since runs are compared with each other and
  // not with a converged solution.
  out.emplace_back(make_estimator(SGDClassifier{.max_iter = 5}), 1);
  out.emplace_back(make_estimator(SGDRegressor{.max_iter = 5}), 0);
  out.emplace_back(make_estimator(Perceptron{.max_iter = 5}), 1);
  out.emplace_back(make_estimator(HuberRegressor{}), 0);
  out.emplace_back(make_estimator(RANSACRegressor{.max_trials = 5}), 0);
  out.emplace_back(make_estimator(TheilSenRegressor{.max_subpopulation = 20}), 0);
  return out;
}

// Codes other than 0 and 1 fall through to counts, so a new code in all_models() needs its own
// branch here.
VectorView target(const testing::Problem& p, int which) {
  return which == 0 ? p.yv() : VectorView::of(which == 1 ? p.binary : p.counts);
}

TEST(LinearThreads, PredictionsDoNotDependOnTheThreadCount) {
  // Tall enough for the blocked QR behind the least-squares fits; the wider one
  // also takes the row passes, weighted means and Gram sums onto the pool.
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{20000, 6}, {40000, 12}}) {
    const auto p = problem(rows, cols);
    for (const auto& [estimator, which] : all_models()) {
      std::vector<double> one, eight;
      // Both fit and predict sit inside the lambda, so the thread count covers the two stages
      // together.
      parallel::run_with_threads(1, [&] { one = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view()); });
      parallel::run_with_threads(8, [&] { eight = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view()); });
      // Vector equality compares doubles with ==, so a last-bit difference fails, and so would a
      // NaN in both lists.
      EXPECT_EQ(one, eight) << rows << "x" << cols;
    }
  }
}

// The estimator is shared and not copied, so state that fit kept in it between calls could leak
// from one caller to another and break the match with the reference.
TEST(LinearThreads, OneEstimatorServesEightThreadsAndPoolTasks) {
  const auto p = problem(300, 4);
  for (const auto& [estimator, which] : all_models()) {
    const std::vector<double> reference = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view());
    std::vector<std::vector<double>> results(8);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run. Each thread writes
    // only its own slot of a vector sized beforehand, so no lock is needed.
    for (std::size_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] { results[t] = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view()); });
    for (auto& thread : threads) thread.join();
    for (const auto& r : results) EXPECT_EQ(r, reference);
    std::vector<std::vector<double>> pooled(8);
    parallel::run_with_threads(8, [&] {
      // Here a fit starts from within a pool task, so parallel work it launches itself is nested
      // in the pool.
      parallel::for_each(8, [&](std::size_t t) {
        pooled[t] = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view());
      });
    });
    for (const auto& r : pooled) EXPECT_EQ(r, reference);
  }
}

// Probabilities of one row from its scores, formed the plain way: each score
// a dot product in feature order plus the intercept.
std::vector<double> plain_probabilities(const LogisticRegressionModel& m, MatrixView x, std::size_t i) {
  std::vector<double> s(m.coef.rows);
  for (std::size_t k = 0; k < m.coef.rows; ++k) {
    // Floating-point addition is not associative, so adding the intercept first or summing the
    // features in another order could change the last bits and break the exact comparison.
    double dot = 0.0;
    for (std::size_t j = 0; j < x.cols; ++j) dot += x(i, j) * m.coef(k, j);
    s[k] = dot + m.intercept[k];
  }
  const auto sigmoid = [](double z) {
    // Both branches keep the exponent at or below zero. With z = 1000 the second form would give
    // inf/inf, a NaN, while the first gives 1.
    if (z >= 0) return 1.0 / (1.0 + std::exp(-z));
    const double e = std::exp(z);
    return e / (1.0 + e);
  };
  if (m.form == LogisticRegressionModel::Form::Multinomial) {
    double top = s[0], sum = 0.0;
    // Subtracting the largest score makes the largest exponential exactly 1, so nothing overflows:
    // scores 1000 and 999 become 1 and 0.368, then 0.731 and 0.269.
    for (double v : s) top = std::max(top, v);
    // The assignment happens first: v takes the exponential, and that new value is added to sum.
    for (double& v : s) sum += v = std::exp(v - top);
    for (double& v : s) v /= sum;
    return s;
  }
  if (s.size() == 1) return {1.0 - sigmoid(s[0]), sigmoid(s[0])};
  double sum = 0.0;
  // Separate sigmoids need not add up to 1, hence the division: three zero scores give 0.5 each, a
  // sum of 1.5 and a third per class.
  for (double& v : s) sum += v = sigmoid(v);
  for (double& v : s) v /= sum;
  return s;
}

TEST(LinearThreads, LogisticScoresKeepEachRowsOwnSumAtAnyThreadCount) {
  struct Case {
    std::size_t rows;
    bool three_classes;
    MulticlassForm form;
    bool column_major;  // x read through a transposed view
  };
  // Row counts off a multiple of four and past the band size; both layouts.
  const Case cases[] = {
      {13, false, MulticlassForm::Multinomial, false},   {4101, false, MulticlassForm::Multinomial, true},
      {30001, false, MulticlassForm::Multinomial, false}, {30001, true, MulticlassForm::Multinomial, true},
      {9999, true, MulticlassForm::OneVsRest, false},   {30002, true, MulticlassForm::OneVsRest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const auto p = problem(c.rows, 7);
    Matrix transposed(7, c.rows);
    // Both layouts present the same values at x(i, j); only the order in memory differs.
    for (std::size_t i = 0; i < c.rows; ++i)
      for (std::size_t j = 0; j < 7; ++j) transposed(j, i) = p.x(i, j);
    const MatrixView x = c.column_major ? transposed.view().transposed() : p.x.view();
    const VectorView y = VectorView::of(c.three_classes ? p.three : p.binary);
    const LogisticRegression config{.multiclass_form = c.form};
    LogisticRegressionModel one, eight;
    Matrix proba_one, proba_eight;
    std::vector<double> labels_one, labels_eight;
    parallel::run_with_threads(1, [&] {
      auto fitted = fit(config, x, y);
      ASSERT_TRUE(fitted.has_value());
      one = std::move(*fitted);
      proba_one = *one.class_probabilities(x);
      labels_one = *one.predict(x);
    });
    parallel::run_with_threads(8, [&] {
      eight = *fit(config, x, y);
      proba_eight = *eight.class_probabilities(x);
      labels_eight = *eight.predict(x);
    });
    EXPECT_EQ(one.coef.data, eight.coef.data);
    EXPECT_EQ(one.intercept, eight.intercept);
    EXPECT_EQ(proba_one.data, proba_eight.data);
    EXPECT_EQ(labels_one, labels_eight);
    for (std::size_t i = 0; i < c.rows; ++i) {
      const std::vector<double> expected = plain_probabilities(one, x, i);
      // ASSERT stops at the first bad row instead of reporting thousands.
      ASSERT_EQ(std::vector<double>(proba_one.row(i).begin(), proba_one.row(i).end()), expected) << "row " << i;
      std::size_t best = 0;
      // Ties go to the later class: for 0.2, 0.4, 0.4 the index moves to 1 and then to 2.
      for (std::size_t k = 1; k < expected.size(); ++k)
        if (!(expected[best] > expected[k])) best = k;
      ASSERT_EQ(labels_one[i], one.classes[best]) << "row " << i;
    }
  }
}

TEST(LinearThreads, BinaryLogisticLabelsFollowTheProbabilitiesAtEveryScore) {
  // One feature with coefficient 2: each row's score is twice its value, and
  // ±1e308 overflow to infinite scores (predict refuses a non-finite value).
  const std::vector<double> scores = {0.0,    -0.0,   1e-300,  -1e-300, -1e-17, -1e-16, -1e-9, -5e-7, -1e-6,
                                      -1.5e-6, -2e-6, -0.25,   3.0,     -40.0,  1e308,  -1e308};
  LogisticRegressionModel m;
  m.coef = Matrix(1, 1, 2.0);
  m.intercept = {0.0};
  // Labels other than 0 and 1 show that predict returns the stored class value and not its index.
  m.classes = {-3.0, 7.0};
  m.n_features = 1;
  const MatrixView x{scores.data(), scores.size(), 1, 1, 1};
  const std::vector<double> labels = *m.predict(x);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    SCOPED_TRACE(scores[i]);
    const std::vector<double> p = plain_probabilities(m, x, i);
    // The sign of the score is not enough. For -1e-17 the score is negative, but its exponential
    // rounds to 1, both probabilities are 0.5 and the tie yields 7.
    EXPECT_EQ(labels[i], p[0] > p[1] ? -3.0 : 7.0);
  }
}

TEST(LinearThreads, GlmObjectiveAndFitAreTheSameBitsAtAnyThreadCount) {
  // Sizes past the parallel cut and off the row blocks; a weighted case.
  struct Case {
    std::size_t rows, width;
    double power;
    bool weighted;
  };
  const Case cases[] = {{40961, 5, 1.0, false}, {30001, 7, 2.0, true}, {25000, 9, 1.5, false}, {50, 3, 1.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const auto p = problem(c.rows, c.width);
    std::vector<double> weights;
    // Weights cycle through 0.5, 1.5 and 2.5; otherwise the vector stays empty.
    if (c.weighted)
      for (std::size_t i = 0; i < c.rows; ++i) weights.push_back(0.5 + static_cast<double>(i % 3));
    std::vector<double> theta(c.width + 1);
    // A fixed point independent of the solver, so the objective is compared apart from the fit.
    for (std::size_t j = 0; j < theta.size(); ++j) theta[j] = 0.1 * std::cos(static_cast<double>(j));
    const TweedieRegressor config{.power = c.power};
    FitOptions options;
    if (c.weighted) options.sample_weight = weights;
    double loss_one = 0.0, loss_eight = 0.0;
    std::vector<double> grad_one(theta.size()), grad_eight(theta.size());
    GlmModel one, eight;
    // ASSERT_TRUE returns without a value, so this lambda must return void and hands its results
    // back through references.
    const auto run = [&](double& loss, std::vector<double>& grad, GlmModel& model) {
      loss = tweedie_objective(p.x.view(), VectorView::of(p.counts), weights, c.power, 0.01, true, theta, grad);
      auto fitted = fit(config, p.x.view(), VectorView::of(p.counts), options);
      ASSERT_TRUE(fitted.has_value());
      model = std::move(*fitted);
    };
    parallel::run_with_threads(1, [&] { run(loss_one, grad_one, one); });
    parallel::run_with_threads(8, [&] { run(loss_eight, grad_eight, eight); });
    EXPECT_EQ(loss_one, loss_eight);
    EXPECT_EQ(grad_one, grad_eight);
    EXPECT_EQ(one.coef, eight.coef);
    EXPECT_EQ(one.intercept, eight.intercept);
    // The gradient is that of the loss: a central difference agrees.
    for (std::size_t j = 0; j < theta.size(); ++j) {
      // The calls must have somewhere to write a gradient, but only their losses matter here.
      std::vector<double> up = theta, down = theta, unused(theta.size());
      up[j] += 1e-6;
      down[j] -= 1e-6;
      const double slope =
          (tweedie_objective(p.x.view(), VectorView::of(p.counts), weights, c.power, 0.01, true, up, unused) -
           tweedie_objective(p.x.view(), VectorView::of(p.counts), weights, c.power, 0.01, true, down, unused)) /
          2e-6;
      // The tolerance is relative above a slope of 1 and absolute below: a slope of 50 allows
      // 5e-5, one of 0.01 allows 1e-6.
      EXPECT_NEAR(grad_one[j], slope, 1e-6 * std::max(1.0, std::abs(slope))) << "coordinate " << j;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
