/*
 * Checks stacked regressors and classifiers, where base trees feed their predictions to a final
 * tree. The regression test rebuilds by hand the out-of-fold table the final tree should have
 * learned from, fits a tree to it and demands equality with the model's own. The classifier test
 * infers what the meta-features are from the thresholds of the final tree. The last test pins
 * which error wins when several inputs are wrong at once.
 */
#include "ml/ensemble/stacking.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_data.h"

namespace rudivir::ml {
namespace {

using test::make_data;

// Rows [begin, end) of x and y as owned copies.
Matrix rows_of(const Matrix& x, const std::vector<std::size_t>& rows) {
  // Row i of the result is row rows[i] of x, so the list may have gaps: with test rows 4 to 6, the
  // training rows are 0 to 3 and 7 to 9.
  Matrix out(rows.size(), x.cols);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < x.cols; ++j) out(i, j) = x(rows[i], j);
  return out;
}

TEST(Stacking, FinalTreeLearnsFromContiguousOutOfFoldPredictions) {
  for (bool passthrough : {false, true}) {
    const auto d = make_data(10, 2, false);
    StackingRegressor s;
    s.cv = 3;
    s.passthrough = passthrough;
    const auto model = s.fit(d.view(), d.target());
    ASSERT_TRUE(model);
    // Test blocks 0-3, 4-6, 7-9.
    const std::vector<std::vector<std::size_t>> tests{{0, 1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    // One column per base estimator comes first, then the two columns of x if they are passed
    // through. This order matters, since tree nodes refer to columns by index.
    Matrix meta(10, 2 + (passthrough ? 2 : 0));
    for (std::size_t j = 0; j < 2; ++j) {
      for (const auto& test_rows : tests) {
        std::vector<std::size_t> train;
        for (std::size_t i = 0; i < 10; ++i)
          if (std::find(test_rows.begin(), test_rows.end(), i) == test_rows.end()) train.push_back(i);
        std::vector<double> train_y;
        for (auto i : train) train_y.push_back(d.y[i]);
        // Each prediction comes from a tree that never saw its row: the first fold trains on 6
        // rows, the other two on 7.
        const auto tree = regression_tree(s.estimators[j]).fit(rows_of(d.x, train).view(), VectorView::of(train_y));
        const auto p = *tree->predict(rows_of(d.x, test_rows).view());
        // Predictions go back to the original row numbers, keeping the table aligned with the
        // targets the final tree is fitted to.
        for (std::size_t t = 0; t < test_rows.size(); ++t) meta(test_rows[t], j) = p[t];
      }
    }
    if (passthrough)
      for (std::size_t i = 0; i < 10; ++i)
        for (std::size_t j = 0; j < 2; ++j) meta(i, 2 + j) = d.x(i, j);
    EXPECT_EQ(model->final_tree, *regression_tree(s.final_estimator).fit(meta.view(), d.target()));
    // The kept base trees are fitted on all 10 rows, not on a fold's share; the fold trees serve
    // only to fill the table.
    EXPECT_EQ(model->base_trees[1], *regression_tree({5, 2}).fit(d.view(), d.target()));
    EXPECT_EQ(*s.fit(d.view(), d.target()), *model);
  }
}

TEST(Stacking, ClassifierMetaFeaturesAreLabels) {
  const std::vector<double> x{0, 1, 2, 3, 4, 5};
  const std::vector<double> y{0, 0, 0, 1, 1, 1};
  const MatrixView xv = MatrixView::row_major(x.data(), 6, 1);
  StackingClassifier s;
  s.cv = 5;  // 6 rows: five folds, the first two rows long
  const auto model = s.fit(xv, VectorView::of(y));
  ASSERT_TRUE(model);
  for (const auto& node : model->final_tree.nodes) {
    if (!node.is_leaf()) {
      // Labels 0 and 1 as features leave one midpoint to split at, (0 + 1) / 2 = 0.5. Features of
      // another kind, such as class shares, could put a threshold elsewhere.
      EXPECT_EQ(node.threshold, 0.5);
    }
  }
  EXPECT_EQ(*model->predict(xv), y);
  EXPECT_EQ(*model->score(xv, VectorView::of(y)), 1.0);
  // Fewer rows than folds: one fold per row.
  const std::vector<double> three{0, 1, 2}, labels{0, 1, 1};
  EXPECT_TRUE(s.fit(MatrixView::row_major(three.data(), 3, 1), VectorView::of(labels)));
}

TEST(Stacking, ErrorsInOrder) {
  const std::vector<double> one_x{1.0}, one_y{2.0};
  const MatrixView one = MatrixView::row_major(one_x.data(), 1, 1);
  struct Case {
    const char* name;
    bool empty;
    std::uint64_t cv;
    bool single_row;
    const char* regressor, *classifier;
  };
  // The first two cases each break more than one rule, so the expected text shows the order of
  // checks: an empty estimator list is reported before a cv of 1, and a cv of 1 before a single
  // row. The third leaves only the single row.
  const Case cases[] = {
      {"empty first", true, 1, false, "invalid input: StackingRegressor requires at least one base estimator",
       "invalid input: StackingClassifier requires at least one base estimator"},
      {"cv", false, 1, true, "invalid parameter `cv`: must be >= 2", "invalid parameter `cv`: must be >= 2"},
      {"one row", false, 5, true, "invalid input: StackingRegressor requires at least 2 samples",
       "invalid input: StackingClassifier requires at least 2 samples"},
  };
  const auto d = make_data(8, 2, true);
  for (const Case& c : cases) {
    StackingRegressor r;
    StackingClassifier k;
    if (c.empty) r.estimators.clear(), k.estimators.clear();
    r.cv = k.cv = c.cv;
    const MatrixView x = c.single_row ? one : d.view();
    const VectorView y = c.single_row ? VectorView::of(one_y) : d.target();
    EXPECT_EQ(r.fit(x, y).error().to_string(), c.regressor) << c.name;
    EXPECT_EQ(k.fit(x, y).error().to_string(), c.classifier) << c.name;
  }
  const auto model = StackingRegressor{}.fit(d.view(), d.target());
  // A wider matrix is refused as well: the column count must match the fitted one exactly.
  Matrix wide(1, 3, 0.0);
  EXPECT_EQ(model->predict(wide.view()).error().to_string(), "dimension mismatch: expected 2 features, got 3 features");
}

}  // namespace
}  // namespace rudivir::ml
