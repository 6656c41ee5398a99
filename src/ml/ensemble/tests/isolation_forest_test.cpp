/*
 * Exercises an isolation forest through its public surface: a configured estimator is fitted to a
 * matrix view, and the resulting model is queried for scores and labels. Generated or hand-built
 * data goes in, and the expected outcome is either a closed-form number, a recomputed reference or
 * a second run that must agree. Scores run from -1 up to but not including 0, lower being more
 * anomalous, and a label of -1 marks a row at or below the stored threshold. Seeds are fixed
 * wherever exact counts or equal models depend on the random splits.
 */
#include "ml/ensemble/isolation_forest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "ml/core/parallel.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using test::make_data;

// Counts edges from node i down to its deepest leaf, so a tree that is a lone leaf has depth 0 and
// the result compares directly with a height limit. The leaf test comes first because child
// indices are followed only for split nodes.
std::size_t depth_of(const std::vector<IsolationNode>& nodes, std::size_t i = 0) {
  if (nodes[i].is_leaf()) return 0;
  return 1 + std::max(depth_of(nodes, nodes[i].left), depth_of(nodes, nodes[i].right));
}

TEST(IsolationForest, AveragePathLength) {
  EXPECT_EQ(average_path_length(0), 0.0);
  EXPECT_EQ(average_path_length(1), 0.0);
  EXPECT_EQ(average_path_length(2), 1.0);
  EXPECT_DOUBLE_EQ(average_path_length(256), 2.0 * (std::log(255.0) + 0.5772156649) - 2.0 * 255.0 / 256.0);
}

TEST(IsolationForest, SubSampleSizeAndHeightLimit) {
  struct Case {
    std::size_t n;
    std::optional<std::uint64_t> max_samples;
    std::uint64_t psi;
    std::size_t height;
  };
  // Heights are ceil(log2(psi)): 256 gives 8, while 100 and 80 both lie between 64 and 128 and
  // give 7. The last case asks for more samples than there are rows.
  const Case cases[] = {{1000, std::nullopt, 256, 8}, {100, std::nullopt, 100, 7}, {50, 80, 80, 7}};
  for (const Case& c : cases) {
    const auto d = make_data(c.n, 3, false);
    IsolationForest f;
    f.n_estimators = 12;
    f.random_state = 3;
    f.max_samples = c.max_samples;
    const auto model = f.fit(d.view());
    ASSERT_TRUE(model) << c.n;
    // The normaliser follows the requested psi, even when fewer rows exist: with 50 rows and
    // max_samples 80 it is computed from 80, while each root below holds only 50.
    EXPECT_DOUBLE_EQ(model->c_psi, average_path_length(static_cast<double>(c.psi))) << c.n;
    std::size_t deepest = 0;
    for (const auto& tree : model->trees) {
      deepest = std::max(deepest, depth_of(tree));
      EXPECT_EQ(tree[0].size, std::min<std::uint64_t>(c.n, c.psi)) << c.n;
    }
    EXPECT_LE(deepest, c.height) << c.n;
  }
}

// Many rows are scored by walking each tree in lockstep, a few rows one at a
// time: both must give the same bits, also with a column-major input.
TEST(IsolationForest, ManyRowsScoreAsSingleRows) {
  const auto d = make_data(5000, 4, false);
  IsolationForest f;
  f.n_estimators = 9;
  f.random_state = 5;
  f.max_samples = 700;
  const auto model = f.fit(d.view());
  ASSERT_TRUE(model);
  const MatrixView rows = d.view();
  std::vector<double> columns(rows.rows * rows.cols);
  for (std::size_t i = 0; i < rows.rows; ++i)
    for (std::size_t j = 0; j < rows.cols; ++j) columns[j * rows.rows + i] = rows(i, j);
  // Strides are 1 between rows and rows.rows between columns, matching the copy above: element (2,
  // 1) sits at 1 * 5000 + 2 = 5002 in both.
  const MatrixView column_major{columns.data(), rows.rows, rows.cols, 1, static_cast<std::ptrdiff_t>(rows.rows)};
  for (const MatrixView& input : {rows, column_major}) {
    const auto many = model->score_samples(input);
    ASSERT_TRUE(many);
    // A step of 7 keeps the number of single-row calls low while still hitting varied positions
    // within any power-of-two block of rows.
    for (std::size_t i = 0; i < rows.rows; i += 7) {
      const auto one = model->score_samples(MatrixView::row_major(d.x.data.data() + i * rows.cols, 1, rows.cols));
      ASSERT_TRUE(one);
      ASSERT_EQ((*many)[i], (*one)[0]) << i;
    }
  }
}

TEST(IsolationForest, ContaminationThreshold) {
  const auto d = make_data(100, 2, false);
  IsolationForest f;
  f.random_state = 17;
  const auto model = f.fit(d.view());
  ASSERT_TRUE(model);
  const auto scores = *model->score_samples(d.view());
  // The exact counts below need distinct scores, since a tie at the threshold would flag
  // additional rows.
  ASSERT_EQ(std::set<double>(scores.begin(), scores.end()).size(), 100u);
  for (double s : scores) {
    EXPECT_GE(s, -1.0);
    EXPECT_LT(s, 0.0);
  }
  const auto labels = *model->predict(d.view());
  // Eleven rather than ten: the threshold is the score at zero-based rank 10, and the row holding
  // it is flagged along with the ten below it.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), -1.0), 11);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), 1.0), 89);
  // contamination 1 or more picks the largest score: every row an anomaly.
  f.contamination = 3.0;
  const auto all = f.fit(d.view())->predict(d.view());
  EXPECT_EQ(std::count(all->begin(), all->end(), -1.0), 100);
  // A negative contamination acts like 0: the threshold becomes the smallest score, so just the
  // row that owns it is flagged.
  f.contamination = -1.0;
  const auto one = f.fit(d.view())->predict(d.view());
  EXPECT_EQ(std::count(one->begin(), one->end(), -1.0), 1);
}

// The threshold of a large fit is its training scores' k-th, k = ceil(contamination
// * n) capped at n - 1, with NaN last: at both ends, among many equal scores, with
// every score NaN, and with outliers on evenly spaced rows, which a selection that
// guesses the k-th's place from such rows would get wrong.
TEST(IsolationForest, LargeFitThresholdIsTheKthTrainingScore) {
  struct Case {
    const char* name;
    std::size_t n;
    double contamination;
    std::optional<std::uint64_t> max_samples;
    bool ties, spaced_outliers;
  };
  const Case cases[] = {
      {"tenth", 70000, 0.1, std::nullopt, false, false},  {"smallest", 70000, 0.0, std::nullopt, false, false},
      {"largest", 70000, 2.0, std::nullopt, false, false}, {"half, ties", 100000, 0.5, 64, true, false},
      {"all NaN", 66000, 0.3, 1, false, false},            {"spaced outliers", 65536, 0.1, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    auto d = make_data(c.n, 3, false);
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        // Rounding to whole numbers leaves few distinct feature values, so many rows coincide and
        // share a score.
        if (c.ties) d.x(i, j) = std::round(d.x(i, j) * 4.0);
        // Shifts every sixteenth row, 4096 of the 65536, far from the rest; the i % 7 term keeps
        // the shifted rows from all moving by the same amount.
        if (c.spaced_outliers && i % 16 == 0) d.x(i, j) += 50.0 + static_cast<double>(i % 7);
      }
    }
    IsolationForest f;
    f.n_estimators = 10;
    f.random_state = 8;
    f.contamination = c.contamination;
    f.max_samples = c.max_samples;
    const auto model = f.fit(d.view());
    ASSERT_TRUE(model) << c.name;
    auto scores = *model->score_samples(d.view());
    // NaN needs explicit handling because plain < is not a strict weak ordering once NaN is
    // present, which std::sort requires. Here a number precedes NaN, and two NaNs count as
    // equivalent.
    std::sort(scores.begin(), scores.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
    // Zero-based rank: 65536 rows at 0.1 give ceil(6553.6) = 6554, contamination 0 gives 0, and
    // 2.0 over 70000 rows gives 140000, capped to 69999 so the index stays in range.
    const auto k = std::min<std::size_t>(c.n - 1, static_cast<std::size_t>(std::ceil(c.contamination * static_cast<double>(c.n))));
    // NaN never equals itself, so EXPECT_EQ would fail even when the threshold is correct.
    if (std::isnan(scores[k])) {
      EXPECT_TRUE(std::isnan(model->threshold)) << c.name;
    } else {
      EXPECT_EQ(model->threshold, scores[k]) << c.name;
    }
  }
}

TEST(IsolationForest, OneRowScoresNaNAndFlagsEverything) {
  const std::vector<double> x{1.0, 2.0};
  IsolationForest f;
  f.n_estimators = 5;
  const auto model = f.fit(MatrixView::row_major(x.data(), 1, 2));
  ASSERT_TRUE(model);
  // A single training row leaves no path length to normalise by, and the scores below become NaN
  // whether or not the probe equals that row.
  EXPECT_EQ(model->c_psi, 0.0);
  const std::vector<double> probe{1.0, 2.0, 5.0, 5.0};
  const auto scores = *model->score_samples(MatrixView::row_major(probe.data(), 2, 2));
  EXPECT_TRUE(std::isnan(scores[0]) && std::isnan(scores[1]));
  // Both rows must be labelled anomalies although score <= threshold is false for NaN, so a
  // rewrite of the labelling comparison has to preserve this outcome.
  EXPECT_EQ(*model->predict(MatrixView::row_major(probe.data(), 2, 2)), (std::vector<double>{-1.0, -1.0}));
}

TEST(IsolationForest, DuplicateRowsEndInOneLeaf) {
  std::vector<double> x(10 * 2, 3.0);
  x[0] = 100.0;  // one outlying row among nine identical ones
  IsolationForest f;
  f.n_estimators = 4;
  f.random_state = 2;
  const auto model = f.fit(MatrixView::row_major(x.data(), 10, 2));
  ASSERT_TRUE(model);
  for (const auto& tree : model->trees) {
    bool found_nine = false;
    // The nine equal rows match in both columns, so no split value can separate them and they must
    // reach the same leaf.
    for (const auto& node : tree) found_nine |= node.is_leaf() && node.size == 9;
    // Column 1 is 3.0 in every row and offers nothing to split on, so a tree that stays a single
    // root leaf is accepted too.
    EXPECT_TRUE(found_nine || tree.size() == 1);
  }
}

TEST(IsolationForest, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> with_nan{1.0, nan};
  IsolationForest f;
  struct Case {
    const char* name;
    MatrixView x;
    std::uint64_t n_estimators;
    const char* text;
  };
  const std::vector<double> values{1, 2, 3, 4};
  // The views point into with_nan and values, so both vectors must outlive this table. The empty
  // shapes still carry a valid pointer, which leaves the zero count as the only thing wrong with
  // them.
  const Case cases[] = {
      {"nan", MatrixView::row_major(with_nan.data(), 1, 2), 100,
       "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal"},
      {"no rows", MatrixView::row_major(values.data(), 0, 2), 100, "invalid input: X has 0 samples"},
      {"no columns", MatrixView::row_major(values.data(), 4, 0), 100, "invalid input: X has 0 features"},
      {"no trees", MatrixView::row_major(values.data(), 2, 2), 0, "invalid parameter `n_estimators`: must be >= 1"},
  };
  for (const Case& c : cases) {
    f.n_estimators = c.n_estimators;
    EXPECT_EQ(f.fit(c.x).error().to_string(), c.text) << c.name;
  }
  // The loop's last case left this at 0, which fit rejects; a valid count is needed before the
  // width checks on a fitted model.
  f.n_estimators = 3;
  const auto model = f.fit(MatrixView::row_major(values.data(), 2, 2));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->predict(MatrixView::row_major(values.data(), 1, 3)).error().to_string(),
            "dimension mismatch: expected 2 features, got 3 features");
  EXPECT_EQ(model->score_samples(MatrixView::row_major(values.data(), 4, 1)).error().to_string(),
            "dimension mismatch: expected 2 features, got 1 features");
}

TEST(IsolationForest, SameSeedSameForestOnAnyThreadCount) {
  const auto d = make_data(2000, 4, false);
  IsolationForest f;
  f.random_state = 99;
  // Optionals let each model be filled inside its lambda and compared after both runs have
  // finished.
  std::optional<IsolationForestModel> one, eight;
  parallel::run_with_threads(1, [&] { one = *f.fit(d.view()); });
  parallel::run_with_threads(8, [&] { eight = *f.fit(d.view()); });
  // Compares whole models exactly, so randomness must depend on the seed and not on which thread
  // builds a tree.
  EXPECT_EQ(*one, *eight);
  EXPECT_EQ(*one->score_samples(d.view()), *eight->score_samples(d.view()));
  EXPECT_EQ(*f.fit(d.view(), d.target()), *one);  // y is ignored
}

}  // namespace
}  // namespace rudivir::ml
