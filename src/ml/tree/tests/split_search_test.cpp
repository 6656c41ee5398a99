#include "ml/tree/split_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace rudivir::ml {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::size_t> all_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return rows;
}

// Column-per-vector input, stored row-major.
struct Data {
  std::vector<double> values;
  std::size_t rows, cols;
  Data(std::initializer_list<std::vector<double>> columns) : rows(columns.begin()->size()), cols(columns.size()) {
    values.resize(rows * cols);
    std::size_t j = 0;
    for (const auto& column : columns) {
      for (std::size_t i = 0; i < rows; ++i) values[i * cols + j] = column[i];
      ++j;
    }
  }
  MatrixView view() const { return MatrixView::row_major(values.data(), rows, cols); }
};

TEST(RegressionSplit, NoCandidate) {
  struct Case {
    const char* name;
    Data x;
    std::vector<double> y;
  };
  const Case cases[] = {
      {"one sample", Data{{1.0}}, {3.0}},
      {"at most one number per column", Data{{1.0, kNaN, kNaN}, {kNaN, kNaN, 2.0}}, {1.0, 2.0, 3.0}},
      {"constant columns", Data{{2.0, 2.0, 2.0}, {1.0, 1.0 + 1e-16, 1.0}}, {1.0, 5.0, 9.0}},
      {"equal targets", Data{{1.0, 2.0, 3.0}}, {4.0, 4.0, 4.0}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(find_regression_split(c.x.view(), c.y, all_rows(c.y.size())).has_value()) << c.name;
  }
}

TEST(RegressionSplit, MidpointGainAndFirstColumnOnTies) {
  // Both columns separate the targets equally well: the lower index wins.
  const Data x{{1.0, 3.0, 1.0, 3.0}, {10.0, 20.0, 10.0, 20.0}};
  const std::vector<double> y{0.0, 4.0, 0.0, 4.0};
  const auto split = find_regression_split(x.view(), y, all_rows(4));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->feature, 0u);
  EXPECT_EQ(split->threshold, 2.0);
  EXPECT_DOUBLE_EQ(split->gain, 4.0);  // variance 4, children pure
}

TEST(RegressionSplit, NaNSamplesCountInNodeNotInChildren) {
  // Node variance over all five targets; the child errors only over the numbered four.
  const Data x{{1.0, 2.0, kNaN, 3.0, 4.0}};
  const std::vector<double> y{0.0, 0.0, 100.0, 10.0, 10.0};
  const auto split = find_regression_split(x.view(), y, all_rows(5));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->threshold, 2.5);
  const double mean = 120.0 / 5.0;
  double sse = 0.0;
  for (double t : y) sse += (t - mean) * (t - mean);
  EXPECT_DOUBLE_EQ(split->gain, sse / 5.0);
}

TEST(RegressionSplit, HugeNeighboursDoNotOverflowTheMidpoint) {
  const double big = std::numeric_limits<double>::max();
  const Data x{{big * 0.75, big}};
  const std::vector<double> y{0.0, 1.0};
  const auto split = find_regression_split(x.view(), y, all_rows(2));
  ASSERT_TRUE(split);
  EXPECT_TRUE(std::isfinite(split->threshold));
  EXPECT_GT(split->threshold, big * 0.75);
  EXPECT_LT(split->threshold, big);
}

TEST(RegressionSplit, InfinitiesAreNumbersThatPartCleanly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> x, y;
    double threshold;
  };
  const Case cases[] = {
      // Two equal infinities are never separated: the only split is 1 | inf, inf.
      {"equal infinities", {1.0, inf, inf}, {0.0, 5.0, 10.0}, 1.0},
      {"minus infinity", {-inf, 2.0, 3.0}, {7.0, 0.0, 0.0}, -inf},
      {"both infinities", {-inf, inf}, {0.0, 1.0}, -inf},
  };
  for (const Case& c : cases) {
    const Data x{c.x};
    const auto split = find_regression_split(x.view(), c.y, all_rows(c.y.size()));
    ASSERT_TRUE(split) << c.name;
    EXPECT_EQ(split->threshold, c.threshold) << c.name;
    std::size_t left = 0;
    for (double v : c.x) left += v <= split->threshold;
    EXPECT_GT(left, 0u) << c.name;
    EXPECT_LT(left, c.x.size()) << c.name;
  }
}

TEST(RegressionSplit, SampleListOrderAndSubsetAreHonoured) {
  const Data x{{5.0, 1.0, 9.0, 2.0}};
  const std::vector<double> y{1.0, 0.0, 50.0, 0.0};
  const std::vector<std::size_t> samples{3, 0, 1};  // row 2 is not in the node
  const auto split = find_regression_split(x.view(), y, samples);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->threshold, 3.5);
}

TEST(ClassificationSplit, PerfectSeparationGainsTheNodeImpurity) {
  const Data x{{0.0, 1.0, 2.0, 3.0}};
  const std::vector<std::size_t> labels{0, 0, 1, 1};
  const auto split = find_classification_split(x.view(), labels, 2, all_rows(4));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->threshold, 1.5);
  EXPECT_DOUBLE_EQ(split->gain, 0.5);
}

TEST(ClassificationSplit, NoCandidateForOneClassOrOneSample) {
  const Data x{{0.0, 1.0, 2.0}};
  EXPECT_FALSE(find_classification_split(x.view(), std::vector<std::size_t>{1, 1, 1}, 2, all_rows(3)));
  EXPECT_FALSE(find_classification_split(x.view(), std::vector<std::size_t>{0, 1, 1}, 2, std::vector<std::size_t>{2}));
}

TEST(ClassificationSplit, MissingSamplesShapeTheGainThroughTheBetterSide) {
  // Numbered: 0,0 | 1,1 ; the NaN rows are class 1, so routing them right keeps
  // both sides pure: gain equals the node impurity.
  const Data x{{0.0, 1.0, 2.0, 3.0, kNaN, kNaN}};
  const std::vector<std::size_t> labels{0, 0, 1, 1, 1, 1};
  const auto split = find_classification_split(x.view(), labels, 2, all_rows(6));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->threshold, 1.5);
  const double node_gini = 1.0 - (2.0 / 6) * (2.0 / 6) - (4.0 / 6) * (4.0 / 6);
  EXPECT_DOUBLE_EQ(split->gain, node_gini);
  // Were they class 0, routing left would be the pure option instead.
  const std::vector<std::size_t> flipped{0, 0, 1, 1, 0, 0};
  const auto other = find_classification_split(x.view(), flipped, 2, all_rows(6));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->threshold, 1.5);
  EXPECT_DOUBLE_EQ(other->gain, node_gini);
}

}  // namespace
}  // namespace rudivir::ml
