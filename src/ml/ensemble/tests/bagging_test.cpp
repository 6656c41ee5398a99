/*
 * Fits bagged regressors and classifiers on small data and checks how fractions become column and
 * row counts, that a seed fixes the model, and how votes and errors come out. Each test sets
 * public fields on a configuration, calls fit, then inspects the model or the error text. The test
 * that compares whole models sets random_state first, since equality relies on repeating the same
 * draws.
 */
#include "ml/ensemble/bagging.h"

#include <gtest/gtest.h>

#include <vector>

#include "ml/core/parallel.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using test::make_data;

TEST(Bagging, ColumnsAndRowsPerTree) {
  struct Case {
    double max_features;
    std::size_t p;
    std::size_t expected;
  };
  // The count is the fraction times p, rounded, then kept within 1 to p: 0.5 of 3 is 1.5 and gives
  // 2, 3.0 of 4 is capped at 4, and -2.0 still leaves one column.
  const Case cases[] = {{0.0, 4, 1}, {0.5, 3, 2}, {1.0, 5, 5}, {3.0, 4, 4}, {-2.0, 3, 1}};
  for (const Case& c : cases) {
    const auto d = make_data(25, c.p, false);
    BaggingRegressor b;
    b.random_state = 8;
    b.max_features = c.max_features;
    const auto model = b.fit(d.view(), d.target());
    ASSERT_TRUE(model) << c.max_features;
    for (const auto& member : model->estimators) EXPECT_EQ(member.features.size(), c.expected) << c.max_features;
  }
  const auto d = make_data(25, 2, false);
  BaggingRegressor b;
  // Unlike columns, rows have no floor of one: 0.01 of 25 is 0.25, which rounds to 0, so tree 0
  // fails and its error is wrapped with the tree's index.
  b.max_samples = 0.01;
  EXPECT_EQ(b.fit(d.view(), d.target()).error().to_string(),
            "invalid input: bagged tree 0 failed: invalid input: X has 0 samples");
  BaggingClassifier c;
  c.max_samples = 0.0;
  EXPECT_EQ(c.fit(d.view(), d.target()).error().to_string(),
            "invalid input: bagged tree 0 failed: invalid input: X has 0 samples");
}

TEST(Bagging, SameSeedSameModelOnAnyThreadCount) {
  const auto d = make_data(200, 4, true);
  BaggingClassifier c;
  c.random_state = 21;
  c.max_samples = 2.0;
  std::optional<BaggingClassifierModel> one, eight;
  parallel::run_with_threads(1, [&] { one = *c.fit(d.view(), d.target()); });
  parallel::run_with_threads(8, [&] { eight = *c.fit(d.view(), d.target()); });
  EXPECT_EQ(*one, *eight);
  EXPECT_EQ(*one->predict(d.view()), *eight->predict(d.view()));
  EXPECT_EQ(*c.fit(d.view(), d.target()), *one);
}

TEST(Bagging, EvenVotePredictsTheLaterClassAndWidthIsChecked) {
  const std::vector<double> x{0, 1, 2, 3};
  const std::vector<double> y{0, 1, 0, 1};
  BaggingClassifier c;
  c.max_depth = 0;
  // Two trees can disagree, which makes shares of 0.5 and 0.5 possible.
  c.n_estimators = 2;
  c.random_state = 0;
  const MatrixView xv = MatrixView::row_major(x.data(), 4, 1);
  const auto model = c.fit(xv, VectorView::of(y));
  ASSERT_TRUE(model);
  // Depth-0 trees vote their bootstrap's majority; rows of equal votes go to 1.
  const auto proba = *model->predict_proba(xv);
  const auto labels = *model->predict(xv);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(labels[i], proba(i, 1) >= proba(i, 0) ? 1.0 : 0.0);
  }
  const std::vector<double> wide(8, 0.0);
  EXPECT_EQ(model->predict(MatrixView::row_major(wide.data(), 4, 2)).error().to_string(),
            "dimension mismatch: expected 1 features, got 2 features");
}

}  // namespace
}  // namespace rudivir::ml
