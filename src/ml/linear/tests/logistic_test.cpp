/*
 * Checks logistic regression against stored reference probabilities, then the order of its
 * validation, its treatment of class labels, its weights, and its one-versus-rest and SAGA
 * variants. A fit yields a model whose classes are sorted; the columns of class_probabilities
 * follow that order, and predict turns scores into the original labels. Validation runs from the
 * configuration to the data, and the tests depend on it by passing inputs that are wrong in
 * several ways at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ml/linear/logistic.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::max_rel_diff;
using testing::problem;
using testing::rows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LogisticRegression, MatchesTheReference) {
  const auto p = problem();
  LogisticRegression config;
  // The reference values come from a converged optimum, so the tolerance is tight and the
  // iteration limit generous; stopping early would show up as a difference in the probabilities.
  config.tol = 1e-10;
  config.max_iter = 10000;
  auto binary = fit(config, p.x.view(), VectorView::of(p.binary));
  ASSERT_TRUE(binary);
  auto proba = *binary->class_probabilities(p.x.view());
  // sklearn LogisticRegression(C=1, tol=1e-10).predict_proba(X)[:5, 1].
  const std::vector<double> expected{0.07323032284302748, 0.12802522104753836, 0.40910680416490414,
                                     0.7761281570045238, 0.89454998446368};
  std::vector<double> positive;
  // Column 1 belongs to the second class in sorted order, here the positive one.
  for (std::size_t i = 0; i < 5; ++i) positive.push_back(proba(i, 1));
  EXPECT_LT(max_rel_diff(positive, expected), 1e-5);

  auto three = fit(config, p.x.view(), VectorView::of(p.three));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->form, LogisticRegressionModel::Form::Multinomial);
  EXPECT_EQ(three->coef.rows, 3u);
  auto p3 = *three->class_probabilities(p.x.view());
  const std::vector<double> expected0{0.924922629737662, 0.8001796370529368, 0.2744990696846077,
                                      0.049133404712556075, 0.015335669648923855};
  std::vector<double> first;
  for (std::size_t i = 0; i < 5; ++i) first.push_back(p3(i, 0));
  EXPECT_LT(max_rel_diff(first, expected0), 1e-4);
  // Checked on all rows rather than the first five, since the class probabilities of a row must
  // sum to 1 whatever the fit.
  for (std::size_t i = 0; i < p3.rows; ++i) EXPECT_NEAR(p3(i, 0) + p3(i, 1) + p3(i, 2), 1.0, 1e-12);
  // Consistent with the probabilities above: class 0 has 0.92 and 0.80 in the first two rows,
  // which are labelled 0, and only 0.27, 0.05 and 0.02 in the next three, labelled 1, 2, 2.
  const std::vector<double> labels{0, 0, 1, 2, 2, 2, 2, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 2, 2, 2, 2, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(*three->predict(p.x.view()), labels);
}

TEST(LogisticRegression, ConfigurationIsCheckedBeforeTheData) {
  // The data is bad in each case that uses this matrix, so its message can appear only once the
  // whole configuration has passed.
  Matrix nan_x = rows({{1}, {kNaN}});
  const std::vector<double> y{0, 1};
  struct Case {
    double c;
    std::uint64_t max_iter;
    double tol;
    const char* text;
  };
  // The first row breaks C, max_iter and tol together and reports C; the fourth breaks max_iter
  // and tol and reports max_iter. This fixes the order C, max_iter, tol, data. A NaN C has to fail
  // as well, which a check written as C <= 0 would not achieve.
  const Case cases[] = {
      {0, 0, -1, "invalid parameter `C`: must be > 0"},
      {-1, 100, 1e-4, "invalid parameter `C`: must be > 0"},
      {kNaN, 100, 1e-4, "invalid parameter `C`: must be > 0"},
      {1, 0, -1, "invalid parameter `max_iter`: must be > 0"},
      {1, 100, -1, "invalid parameter `tol`: must be >= 0"},
      {1, 100, 1e-4, "invalid input: input contains NaN \u2014 preprocess with imputation or removal"},
  };
  for (const Case& c : cases) {
    LogisticRegression config;
    config.C = c.c;
    config.max_iter = c.max_iter;
    config.tol = c.tol;
    EXPECT_EQ(fit(config, nan_x.view(), VectorView::of(y)).error().to_string(), c.text);
  }
  LogisticRegression l1;
  l1.penalty = Penalty::L1;
  EXPECT_EQ(fit(l1, nan_x.view(), VectorView::of(y)).error().to_string(),
            "invalid parameter `solver`: L-BFGS does not support L1 or ElasticNet penalty; use SAGA");
  // The solver is left at its default, which the case above shows to reject this penalty as well.
  // Getting the l1_ratio text means the range is checked before the pairing of solver and penalty.
  LogisticRegression mix;
  mix.penalty = Penalty::ElasticNet;
  mix.l1_ratio = 2;
  EXPECT_EQ(fit(mix, nan_x.view(), VectorView::of(y)).error().to_string(),
            "invalid parameter `l1_ratio`: must be in [0, 1]");
  LogisticRegression saga_l1;
  saga_l1.penalty = Penalty::L1;
  saga_l1.solver = LogisticSolver::Saga;
  // The data must be valid here: the error depends on there being three classes, which is known
  // only after the labels have been read.
  const Matrix x3 = rows({{0}, {1}, {2}});
  EXPECT_EQ(fit(saga_l1, x3.view(), VectorView::of(std::vector<double>{0, 1, 2})).error().to_string(),
            "invalid parameter `penalty`: multinomial only supports L2 or None penalty with L-BFGS");
}

TEST(LogisticRegression, ClassesAndTies) {
  const Matrix x = rows({{-2}, {-1}, {1}, {2}});
  EXPECT_EQ(fit(LogisticRegression{}, x.view(), VectorView::of(std::vector<double>{0, 0, 0, 0})).error().to_string(),
            "invalid input: y must contain at least 2 classes");
  auto model = fit(LogisticRegression{}, x.view(), VectorView::of(std::vector<double>{1, 1, 2, 2}));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->classes, (std::vector<double>{1, 2}));
  EXPECT_EQ(model->coef.rows, 1u);
  // The larger x values carry the later class, so a positive slope confirms that the score points
  // towards classes[1].
  EXPECT_GT(model->coef(0, 0), 0.0);
  // A zero score (probability exactly ½) predicts the later class.
  LogisticRegressionModel even = *model;
  even.coef(0, 0) = 0;
  even.intercept[0] = 0;
  EXPECT_EQ(*even.predict(rows({{5}}).view()), (std::vector<double>{2}));
  EXPECT_EQ(model->predict(rows({{1, 2}}).view()).error().to_string(),
            "dimension mismatch: expected 1 features, got 2 features");

  // NaN labels sort last and form one class.
  auto with_nan = fit(LogisticRegression{}, x.view(), VectorView::of(std::vector<double>{kNaN, 0, kNaN, 1}));
  ASSERT_TRUE(with_nan);
  // Must stop on a wrong count, as the next lines index three classes.
  ASSERT_EQ(with_nan->classes.size(), 3u);
  EXPECT_EQ(with_nan->classes[0], 0);
  EXPECT_EQ(with_nan->classes[1], 1);
  EXPECT_TRUE(std::isnan(with_nan->classes[2]));

  LogisticRegression no_intercept;
  no_intercept.fit_intercept = false;
  auto origin = fit(no_intercept, x.view(), VectorView::of(std::vector<double>{0, 0, 1, 1}));
  // The intercept vector keeps its one entry, set to exactly 0, when no intercept is fitted.
  EXPECT_EQ(origin->intercept, (std::vector<double>{0.0}));
}

TEST(LogisticRegression, ClassWeights) {
  const auto p = problem();
  // A table keys labels truncated toward zero: 1.9 weighs as 1; a missing label 1.0.
  std::vector<double> y = p.binary;
  // Replaces label 1 by 1.9 and the rest by 0, so that looking up the table by exact value would
  // find no entry for 1.9.
  for (double& v : y) v = v == 1 ? 1.9 : 0.0;
  FitOptions table;
  table.class_weight = std::map<std::int64_t, double>{{1, 3.0}};
  FitOptions explicit_weights;
  explicit_weights.sample_weight = std::vector<double>(y.size());
  // Spells out the weights the table should produce, 3 for each 1.9 and 1 for each 0, so both fits
  // see the same problem and must agree exactly.
  for (std::size_t i = 0; i < y.size(); ++i) (*explicit_weights.sample_weight)[i] = y[i] == 1.9 ? 3.0 : 1.0;
  auto a = fit(LogisticRegression{}, p.x.view(), VectorView::of(y), table);
  auto b = fit(LogisticRegression{}, p.x.view(), VectorView::of(y), explicit_weights);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->coef, b->coef);
  FitOptions balanced;
  balanced.class_weight = BalancedClassWeight{};
  EXPECT_TRUE(fit(LogisticRegression{}, p.x.view(), VectorView::of(y), balanced));
  FitOptions wrong;
  // A single weight is refused for 30 rows, unlike in the LinearRegression fit, which accepts a
  // one-entry vector.
  wrong.sample_weight = std::vector<double>{1};
  EXPECT_EQ(fit(LogisticRegression{}, p.x.view(), VectorView::of(y), wrong).error().to_string(),
            "invalid input: sample_weight has 1 entries, expected 30");
}

TEST(LogisticRegression, OneVersusRestAndSaga) {
  const auto p = problem();
  LogisticRegression ovr;
  ovr.multiclass_form = MulticlassForm::OneVsRest;
  auto model = fit(ovr, p.x.view(), VectorView::of(p.three));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->form, LogisticRegressionModel::Form::OneVsRest);
  // One iteration count per class, because each class is a separate binary fit.
  EXPECT_EQ(model->n_iter.size(), 3u);
  auto proba = *model->class_probabilities(p.x.view());
  // Three independent sigmoids need not sum to 1 (0.9, 0.3 and 0.2 give 1.4), so this holds only
  // if the scores are normalised across each row.
  for (std::size_t i = 0; i < proba.rows; ++i) EXPECT_NEAR(proba(i, 0) + proba(i, 1) + proba(i, 2), 1.0, 1e-12);

  // SAGA with the L2 penalty lands near the L-BFGS solution, and fits repeat bit for bit.
  LogisticRegression saga;
  saga.solver = LogisticSolver::Saga;
  saga.max_iter = 5000;
  saga.tol = 1e-9;
  auto s1 = fit(saga, p.x.view(), VectorView::of(p.binary));
  // SAGA visits rows in random order, so a second fit can match the first exactly only if the
  // random sequence starts from the same state each time.
  auto s2 = fit(saga, p.x.view(), VectorView::of(p.binary));
  LogisticRegression lbfgs;
  lbfgs.tol = 1e-10;
  lbfgs.max_iter = 1000;
  auto l = fit(lbfgs, p.x.view(), VectorView::of(p.binary));
  ASSERT_TRUE(s1 && s2 && l);
  EXPECT_EQ(s1->coef, s2->coef);
  // The bound is absolute and loose: a stochastic solver approaches the optimum of the same
  // objective more slowly, so only closeness is asked of it.
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(s1->coef(0, j), l->coef(0, j), 1e-3);
}

}  // namespace
}  // namespace rudivir::ml
