/*
 * Checks that fitting keeps the k best-scoring feature columns and that the fitted result cuts
 * later matrices down to those columns. Most tests build a matrix whose f_regression ranking is
 * known in advance, fit on views of it and its target, and compare the selected indices. The
 * others pass bad settings or data and compare the exact error text, so rewording a message breaks
 * them.
 */
#include "ml/decomposition/select_k_best.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace rudivir::ml {
namespace {

// Columns whose f_regression scores rank as wanted: column j equals the target
// plus noise scaled by `noise[j]` (smaller noise, higher score).
Matrix ranked_columns(const std::vector<double>& y, const std::vector<double>& noise) {
  // One entry per row, so `y` may hold at most six values.
  const std::vector<double> wiggle{1, -1, 1, -1, 0.5, -0.5};
  Matrix m(y.size(), noise.size());
  for (std::size_t i = 0; i < y.size(); ++i)
    for (std::size_t j = 0; j < noise.size(); ++j) m(i, j) = y[i] + noise[j] * wiggle[i];
  return m;
}

TEST(SelectKBestTest, KeepsTheBestColumnsInColumnOrder) {
  const std::vector<double> y{1, 2, 3, 4, 5, 6};
  const VectorView yv = VectorView::of(y);
  // Noise 0.5, 3, 0.1 gives scores ordered column 2, 0, 1.
  const Matrix x = ranked_columns(y, {0.5, 3, 0.1});
  const auto fitted = SelectKBest{.k = 2, .score_func = ScoreFunc::FRegression}.fit(x.view(), yv);
  ASSERT_TRUE(fitted);
  // Column 2 scores above column 0, yet the indices come back ascending, not by score.
  EXPECT_EQ(fitted->selected, (std::vector<std::size_t>{0, 2}));
  // Scores and p-values cover the three input columns, not just the two kept.
  EXPECT_EQ(fitted->scores_.size(), 3u);
  EXPECT_EQ(fitted->pvalues_.size(), 3u);
  const Matrix out = *fitted->transform(x.view());
  ASSERT_EQ(out.cols, 2u);
  for (std::size_t i = 0; i < y.size(); ++i) {
    EXPECT_EQ(out(i, 0), x(i, 0));
    EXPECT_EQ(out(i, 1), x(i, 2));
  }
  // Wider input keeps the same columns; narrower input is refused.
  Matrix wide(y.size(), 5, 1.0);
  EXPECT_EQ(fitted->transform(wide.view())->cols, 2u);
  EXPECT_EQ(fitted->transform(Matrix(2, 2).view()).error().to_string(),
            "dimension mismatch: expected 3 features, got 2 features");
  // k = p keeps every column.
  const auto all = SelectKBest{.k = 3, .score_func = ScoreFunc::FRegression}.fit(x.view(), yv);
  EXPECT_EQ(all->selected, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(SelectKBestTest, TiesGoToTheLowerColumn) {
  const std::vector<double> y{1, 2, 3, 4, 5, 6};
  // Columns 1 and 2 identical: equal scores.
  const Matrix x = ranked_columns(y, {3, 0.5, 0.5, 1});
  // With k = 1 the cut falls inside the tie, so column 2 loses despite its equal score.
  const auto one = SelectKBest{.k = 1, .score_func = ScoreFunc::FRegression}.fit(x.view(), VectorView::of(y));
  EXPECT_EQ(one->selected, (std::vector<std::size_t>{1}));
  const auto two = SelectKBest{.k = 2, .score_func = ScoreFunc::FRegression}.fit(x.view(), VectorView::of(y));
  EXPECT_EQ(two->selected, (std::vector<std::size_t>{1, 2}));
}

TEST(SelectKBestTest, KIsCheckedBeforeScoring) {
  const Matrix x(3, 5, 1.0);
  const std::vector<double> one_class{1, 1, 1};
  struct Case {
    std::uint64_t k;
    const char* text;
  };
  // The one-class target would fail in scoring anyway, so seeing the `k` message for 0 and 6
  // proves that `k` is checked first. k = 5 equals the column count, passes, and reaches the
  // scorer's own refusal.
  for (const Case& c : {Case{0, "invalid parameter `k`: must be >= 1"},
                        Case{6, "invalid parameter `k`: must be <= n_features (5), got 6"},
                        Case{5, "invalid input: f_classif requires at least 2 classes"}}) {
    EXPECT_EQ(SelectKBest{.k = c.k}.fit(x.view(), VectorView::of(one_class)).error().to_string(), c.text);
  }
  const SelectKBest chi{.k = 1, .score_func = ScoreFunc::Chi2};
  const std::vector<double> two_classes{0, 1};
  EXPECT_EQ(chi.fit(Matrix(2, 1, -1.0).view(), VectorView::of(two_classes)).error().to_string(),
            "invalid input: negative values in chi2 input \xE2\x80\x94 this is not supported");
}

TEST(SelectKBestTest, NaNScoresRankLast) {
  // A NaN in a column makes its f_regression score NaN.
  const std::vector<double> y{1, 2, 3, 4, 5, 6};
  Matrix x = ranked_columns(y, {0.1, 3, 0.5});
  // Column 0 has the least noise and would rank first; the NaN puts it behind even column 1 with
  // noise 3.
  x(0, 0) = std::nan("");
  const auto fitted = SelectKBest{.k = 2, .score_func = ScoreFunc::FRegression}.fit(x.view(), VectorView::of(y));
  EXPECT_EQ(fitted->selected, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace rudivir::ml
