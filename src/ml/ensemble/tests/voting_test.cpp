/*
 * Compares voting ensembles with results worked out independently: the regressor against trees
 * refitted one by one, the classifier against labels counted by hand. Inputs are fixed, so
 * expected values can be exact. The error cases change one estimator object step by step, so their
 * order matters.
 */
#include "ml/ensemble/voting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_data.h"

namespace rudivir::ml {
namespace {

using test::make_data;

TEST(Voting, RegressorIsTheWeightedMeanOfItsTrees) {
  const auto d = make_data(80, 3, false);
  struct Case {
    std::optional<std::vector<double>> weights;
  };
  // Absent weights, positive weights and a set with a negative entry, whose total is 0.5 - 1 + 3 =
  // 2.5.
  const Case cases[] = {{std::nullopt}, {std::vector<double>{2, 1, 1}}, {std::vector<double>{0.5, -1, 3}}};
  for (const Case& c : cases) {
    VotingRegressor v;
    v.weights = c.weights;
    const auto model = v.fit(d.view(), d.target());
    ASSERT_TRUE(model);
    const std::vector<double> w = c.weights.value_or(std::vector<double>{1, 1, 1});
    const double total = w[0] + w[1] + w[2];
    std::vector<std::vector<double>> each;
    for (const auto& spec : v.estimators) each.push_back(*regression_tree(spec).fit(d.view(), d.target())->predict(d.view()));
    const auto got = *model->predict(d.view());
    for (std::size_t i = 0; i < 80; ++i) {
      // The terms are added in the same order as in predict, starting from 0.0 and dividing once
      // at the end. EXPECT_EQ compares doubles exactly, so another grouping could round
      // differently and fail.
      const double expected = (((0.0 + each[0][i] * w[0]) + each[1][i] * w[1]) + each[2][i] * w[2]) / total;
      EXPECT_EQ(got[i], expected) << i;
    }
  }
  // 1 - 1 + 0 makes the divisor zero. Fit and predict still succeed, and the result shows up as
  // non-finite values, not as an error.
  VotingRegressor zero;
  zero.weights = std::vector<double>{1, -1, 0};
  const auto model = zero.fit(d.view(), d.target());
  const auto predictions = *model->predict(d.view());
  for (double v : predictions) EXPECT_FALSE(std::isfinite(v));
}

TEST(Voting, DefaultTrees) {
  EXPECT_EQ(VotingRegressor{}.estimators, (std::vector<TreeSpec>{{2, 2}, {3, 2}, {5, 2}}));
  EXPECT_EQ(VotingClassifier{}.estimators, (std::vector<TreeSpec>{{1, 2}, {3, 2}, {5, 2}}));
}

TEST(Voting, ClassifierWeightsAndTies) {
  // Tree 0 (depth 0) votes the majority, 1 (three of five); tree 1 (unlimited)
  // recovers row 0's own label, 0.
  const std::vector<double> x{0, 1, 2, 3, 4};
  const std::vector<double> y{0, 1, 1, 0, 1};
  const MatrixView xv = MatrixView::row_major(x.data(), 5, 1);
  VotingClassifier v;
  v.estimators = {{0, 2}, {std::nullopt, 2}};
  const auto even = v.fit(xv, VectorView::of(y));
  ASSERT_TRUE(even);
  EXPECT_EQ((*even->predict(xv))[0], 1.0);  // 1 against 1: the later class
  EXPECT_EQ((*even->predict(xv))[3], 1.0);
  // Row 0 now gets 1 for class 1 and 2 for class 0, so the second tree wins and the training
  // labels come back in full.
  v.weights = std::vector<double>{1, 2};
  const auto weighted = v.fit(xv, VectorView::of(y));
  EXPECT_EQ(*weighted->predict(xv), y);
  EXPECT_EQ(*weighted->score(xv, VectorView::of(y)), 1.0);
  // With one class, the prediction must be the label 4.0 itself, not its class index 0.
  const std::vector<double> single(5, 4.0);
  EXPECT_EQ(*v.fit(xv, VectorView::of(single))->predict(xv), single);
}

TEST(Voting, Errors) {
  const auto d = make_data(10, 2, true);
  VotingClassifier c;
  c.estimators.clear();
  EXPECT_EQ(c.fit(d.view(), d.target()).error().to_string(),
            "invalid input: VotingClassifier requires at least one estimator");
  VotingRegressor r;
  r.estimators.clear();
  EXPECT_EQ(r.fit(d.view(), d.target()).error().to_string(),
            "invalid input: VotingRegressor requires at least one estimator");
  // Restores the three default trees, so that two weights get past the empty-list check and fail
  // on length.
  r = VotingRegressor{};
  r.weights = std::vector<double>{1, 2};
  EXPECT_EQ(r.fit(d.view(), d.target()).error().to_string(),
            "invalid input: weights length (2) must match estimators length (3)");
  // r still holds the two mismatched weights. Getting DimensionMismatch shows that the row count,
  // 10 against 3, is checked before them.
  const std::vector<double> short_y(3, 0.0);
  EXPECT_EQ(r.fit(d.view(), VectorView::of(short_y)).error().kind(), MlError::Kind::DimensionMismatch);
  const auto model = VotingClassifier{}.fit(d.view(), d.target());
  Matrix wide(2, 3, 0.0), narrow(2, 1, 0.0);
  EXPECT_EQ(model->predict(wide.view()).error().to_string(), "dimension mismatch: expected 2 features, got 3 features");
  EXPECT_EQ(model->predict(narrow.view()).error().to_string(), "dimension mismatch: expected 2 features, got 1 features");
}

}  // namespace
}  // namespace rudivir::ml
