/*
 * Checks stochastic gradient training of linear classifiers and regressors through its public
 * calls: words are parsed into settings, a configuration and views of the data go into fit, and
 * the result is either a model to predict with or an error. Error texts are compared whole, so
 * rewording a message means changing it here too. Learning is judged by loose bounds on the
 * training rows, whereas repeatability is judged by exact equality. The tests share no state; each
 * builds its own data and configuration.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ml/linear/sgd.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::problem;
using testing::rows;

// NaN makes every ordered comparison false, so it slips past a check that only looks for values
// that are too small.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Words match exactly: case counts, the short form "log" is not an alias, and a word belonging to
// the other estimator is refused. The message quotes the word as given and lists the accepted
// ones.
TEST(SGD, WordsAndTheirMessages) {
  EXPECT_EQ(*parse_classifier_loss("log_loss"), ClassifierLoss::LogLoss);
  EXPECT_EQ(parse_classifier_loss("log").error(),
            "unknown loss: 'log' \u2014 use hinge, log_loss, modified_huber, squared_hinge, perceptron");
  EXPECT_FALSE(parse_classifier_loss("Hinge"));
  EXPECT_FALSE(parse_classifier_loss("squared_error"));
  EXPECT_EQ(parse_regressor_loss("hinge").error(),
            "unknown loss: 'hinge' \u2014 use squared_error, huber, epsilon_insensitive");
  EXPECT_EQ(*parse_sgd_penalty("elasticnet"), Penalty::ElasticNet);
  EXPECT_EQ(parse_sgd_penalty("L2").error(), "unknown penalty: 'L2' \u2014 use l1, l2, elasticnet, none");
  EXPECT_EQ(parse_sgd_penalty("None").error(), "unknown penalty: 'None' \u2014 use l1, l2, elasticnet, none");
}

TEST(SGDClassifier, LearnsTheClassesOfEveryLoss) {
  const auto p = problem(60, 3);
  for (ClassifierLoss loss : {ClassifierLoss::Hinge, ClassifierLoss::LogLoss, ClassifierLoss::ModifiedHuber,
                              ClassifierLoss::SquaredHinge, ClassifierLoss::Perceptron}) {
    SGDClassifier config;
    config.loss = loss;
    auto model = fit(config, p.x.view(), VectorView::of(p.binary));
    ASSERT_TRUE(model);
    const auto labels = *model->predict(p.x.view());
    std::size_t right = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) right += labels[i] == p.binary[i];
    // 54 of 60 rows is 90% accuracy on the rows trained on; the bound leaves room for the losses
    // to settle on different weights.
    EXPECT_GE(right, 54u) << loss_name(loss);
    EXPECT_GE(model->n_iter, 1u);
  }
}

TEST(SGDClassifier, ClassesProblemsAndTies) {
  const Matrix x = rows({{-2}, {-1}, {0.5}, {1}, {2}, {3}});
  EXPECT_EQ(fit(SGDClassifier{}, x.view(), VectorView::of(std::vector<double>(6, 1.0))).error().to_string(),
            "invalid input: y must contain at least 2 classes");
  auto three = fit(SGDClassifier{}, x.view(), VectorView::of(std::vector<double>{2, 2, 0, 0, 1, 1}));
  ASSERT_TRUE(three);
  // The labels arrive as 2, 0, 1, so this pins that classes are sorted by value and not kept in
  // order of appearance.
  EXPECT_EQ(three->classes, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(three->coef.rows, 3u);
  // Equal decision values go to the later class.
  FittedSGDClassifier tied = *three;
  // With zero coefficients the decision values are the intercepts whatever the row holds: classes
  // 0 and 1 tie at 0.5, and the later one, 1, wins over 2's 0.2.
  tied.coef = Matrix(3, 1);
  tied.intercept = {0.5, 0.5, 0.2};
  EXPECT_EQ(*tied.predict(rows({{7}}).view()), (std::vector<double>{1}));

  // max_iter 0: zero weights, every row the larger label.
  SGDClassifier none;
  none.max_iter = 0;
  auto zero = fit(none, x.view(), VectorView::of(std::vector<double>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(zero->n_iter, 0u);
  EXPECT_EQ(*zero->predict(x.view()), (std::vector<double>(6, 1.0)));
  EXPECT_EQ(zero->predict(rows({{1, 2}}).view()).error().to_string(),
            "dimension mismatch: expected 1 features, got 2 features");

  // A label within 1e-15 of a class counts as it.
  auto near = fit(SGDClassifier{}, x.view(), VectorView::of(std::vector<double>{0, 0, 0, 1, 1, 1 + 1e-16}));
  EXPECT_EQ(near->classes.size(), 2u);
}

TEST(SGDClassifier, OptimalScheduleNeedsAPositiveAlpha) {
  const Matrix x = rows({{0}, {1}});
  const std::vector<double> y{0, 1};
  // NaN stands beside zero and the negative because a test written as alpha <= 0 would let it
  // pass.
  for (double alpha : {0.0, -1.0, kNaN}) {
    SGDClassifier config;
    config.alpha = alpha;
    EXPECT_EQ(fit(config, x.view(), VectorView::of(y)).error().to_string(), "invalid parameter `alpha`: must be > 0");
  }
  // The input checks come first; the perceptron (constant rate, alpha 0) is unaffected.
  SGDClassifier bad;
  bad.alpha = 0;
  // Both the features and alpha are bad here, so the message shows which check runs first.
  EXPECT_EQ(fit(bad, rows({{kNaN}, {1}}).view(), VectorView::of(y)).error().to_string(),
            "invalid input: input contains NaN \u2014 preprocess with imputation or removal");
  EXPECT_TRUE(fit(Perceptron{}, x.view(), VectorView::of(y)));
}

TEST(SGDClassifier, EpochRules) {
  const auto p = problem(40, 3);
  // The earliest stop on tol is after the second epoch.
  SGDClassifier loose;
  // A tolerance this large is above the mean loss from the start, so only the rule about the
  // earliest stop keeps training going.
  loose.tol = 1e9;
  EXPECT_EQ(fit(loose, p.x.view(), VectorView::of(p.binary))->n_iter, 2u);
  SGDClassifier once;
  once.max_iter = 1;
  EXPECT_EQ(fit(once, p.x.view(), VectorView::of(p.binary))->n_iter, 1u);
  // Adaptive: a loss that never improves (zero features, no intercept) halves
  // the rate after every epoch but the first; 0.01 / 2^44 is the first rate below
  // 1e-15, so the 45th epoch ends training.
  SGDClassifier adaptive;
  adaptive.learning_rate = LearningRate::Adaptive;
  adaptive.fit_intercept = false;
  const Matrix zeros(6, 2);
  const auto a = fit(adaptive, zeros.view(), VectorView::of(std::vector<double>{0, 1, 0, 1, 0, 1}));
  ASSERT_TRUE(a);
  // The rate after 43 halvings is about 1.14e-15, still above the limit; the 44th gives about
  // 5.7e-16. The first epoch has no earlier loss to compare with, hence 44 + 1 epochs.
  EXPECT_EQ(a->n_iter, 45u);

  // Perceptron defaults: rate 1, no penalty.
  auto perceptron = fit(Perceptron{}, p.x.view(), VectorView::of(p.binary));
  ASSERT_TRUE(perceptron);
  EXPECT_EQ(perceptron->loss, ClassifierLoss::Perceptron);
}

TEST(SGDClassifier, PenaltiesAndAveraging) {
  const auto p = problem(40, 3);
  SGDClassifier l1;
  l1.penalty = Penalty::L1;
  l1.alpha = 10.0;
  l1.learning_rate = LearningRate::Constant;
  auto sparse = fit(l1, p.x.view(), VectorView::of(p.binary));
  // Exact zero is a fair demand because soft thresholding sets a weight to 0 once its size is no
  // more than rate times alpha, instead of merely shrinking it.
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(sparse->coef(0, j), 0.0);

  SGDClassifier averaged;
  averaged.average = true;
  auto model = fit(averaged, p.x.view(), VectorView::of(p.binary));
  ASSERT_TRUE(model->averaged_coef);
  EXPECT_NE(model->averaged_coef->data, model->coef.data);
  auto decision = *model->decision_function(p.x.view());
  // Prediction must use the averaged weights, not the last ones. The tolerance allows for the
  // products being added in a different order than written here.
  EXPECT_NEAR(decision(0, 0),
              (*model->averaged_coef)(0, 0) * p.x(0, 0) + (*model->averaged_coef)(0, 1) * p.x(0, 1) +
                  (*model->averaged_coef)(0, 2) * p.x(0, 2) + (*model->averaged_intercept)[0],
              1e-12);

  FitOptions wrong;
  wrong.sample_weight = std::vector<double>{1, 2};
  EXPECT_EQ(fit(SGDClassifier{}, p.x.view(), VectorView::of(p.binary), wrong).error().to_string(),
            "invalid input: sample_weight has 2 entries, expected 40");
}

TEST(SGDRegressor, FitsEachLossAndRepeats) {
  const auto p = problem(80, 3);
  for (RegressorLoss loss : {RegressorLoss::SquaredError, RegressorLoss::Huber, RegressorLoss::EpsilonInsensitive}) {
    SGDRegressor config;
    config.loss = loss;
    config.eta0 = 0.05;
    auto a = fit(config, p.x.view(), p.yv());
    auto b = fit(config, p.x.view(), p.yv());
    ASSERT_TRUE(a && b);
    // Exact equality holds only if the row shuffles repeat from one fit to the next, so no state
    // may carry over between fits.
    EXPECT_EQ(a->coef, b->coef);
    double sse = 0, sst = 0, mean = 0;
    for (double v : p.y) mean += v / 80;
    const auto predicted = *a->predict(p.x.view());
    for (std::size_t i = 0; i < 80; ++i) {
      sse += (predicted[i] - p.y[i]) * (predicted[i] - p.y[i]);
      sst += (p.y[i] - mean) * (p.y[i] - mean);
    }
    // This is the coefficient of determination: the squared error must be under a tenth of the
    // targets' spread about their mean.
    EXPECT_GT(1 - sse / sst, 0.9) << loss_name(loss);
  }
  // A NaN target is refused before any epoch.
  auto y = p.y;
  y[3] = kNaN;
  auto refused = fit(SGDRegressor{}, p.x.view(), VectorView::of(y));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid input: target contains NaN \u2014 preprocess with imputation or removal");
}

TEST(SGD, RowsAtAnyAlignmentFitTheSameBits) {
  // Rows off a 32-byte boundary are trained from an aligned copy, rows on one in
  // place; both give the fit of the same numbers. Widths 8 and 20 are copied when
  // off a boundary, width 6 never (its rows cannot all sit on one).
  for (const std::size_t d : {6u, 8u, 20u}) {
    const auto p = problem(90, d);
    // Eight spare doubles leave room for the largest shift, 7.
    std::vector<double> buffer(p.x.rows * d + 8);
    std::vector<std::vector<double>> coefs;
    // A 32-byte boundary comes every four doubles, so eight shifts meet each offset twice,
    // wherever the buffer itself starts. Rows of 8 or 20 doubles (64 or 160 bytes) keep the first
    // row's offset; rows of 6 (48 bytes) do not.
    for (std::size_t shift = 0; shift < 8; ++shift) {
      double* at = buffer.data() + shift;
      std::copy(p.x.data.begin(), p.x.data.end(), at);
      const MatrixView x = MatrixView::row_major(at, p.x.rows, d);
      for (const ClassifierLoss loss : {ClassifierLoss::Hinge, ClassifierLoss::LogLoss}) {
        SGDClassifier config;
        config.loss = loss;
        config.max_iter = 20;
        const auto model = fit(config, x, VectorView::of(p.three));
        ASSERT_TRUE(model);
        coefs.emplace_back(model->coef.data.begin(), model->coef.data.end());
        // Intercepts follow the coefficients in the same vector, so one comparison covers the
        // whole model.
        coefs.back().insert(coefs.back().end(), model->intercept.begin(), model->intercept.end());
      }
      SGDRegressor regressor;
      regressor.max_iter = 20;
      const auto model = fit(regressor, x, p.yv());
      ASSERT_TRUE(model);
      coefs.push_back(model->coef);
      coefs.back().push_back(model->intercept);
    }
    // Each shift appends three fits in a fixed order: hinge, log loss, regressor. Entry k is thus
    // shift k / 3, fit k % 3, and is held against the same fit at shift 0; k = 7 is log loss at
    // shift 2. Adding a fit to the loop means changing the 3 throughout.
    for (std::size_t k = 3; k < coefs.size(); ++k) {
      // Sizes must agree first, since the byte comparison reads as many values from both.
      ASSERT_EQ(coefs[k].size(), coefs[k % 3].size());
      EXPECT_EQ(std::memcmp(coefs[k].data(), coefs[k % 3].data(), coefs[k].size() * sizeof(double)), 0)
          << "width " << d << ", shift " << k / 3 << ", fit " << k % 3;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
