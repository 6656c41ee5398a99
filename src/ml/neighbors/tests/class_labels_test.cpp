#include "ml/neighbors/class_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ml/core/saturating_cast.h"

namespace rudivir::ml {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The lists by definition: sorted with NaN last, equal numbers once.
std::vector<double> plain_distinct(std::vector<double> v) {
  std::vector<double> numbers, nans;
  for (double e : v) (std::isnan(e) ? nans : numbers).push_back(e);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  numbers.insert(numbers.end(), nans.begin(), nans.end());
  return numbers;
}

void expect_same_lists(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
    }
  }
}

// Small integers (the table), integers too far apart or too large for it, fractions,
// NaN and infinities (the general paths), and more than 64 distinct values: all list
// the same classes; each sample's vote code names its truncated label.
TEST(ClassLabelsTest, EveryPathListsAndCodesTheSameClasses) {
  std::mt19937_64 gen(3);
  std::vector<std::vector<double>> cases = {
      {},
      {3, -1, 3, 2, -1, 0},
      {-2048, 0, 2047, 5},          // the whole window around the first value
      {0, 2048, 5, 2049, -2048},    // past its upper end
      {1e15, 1e15 + 2, 1e15},       // beyond the window's range
      {-9e18, 3, 9e18, 3},          // labels that saturate
      {2.7, 2.0, -0.5, 2.7, 3},     // fractions vote with their truncation
      {1, kNaN, 1, kNaN, 4},
      {1, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1},
  };
  std::vector<double> many(3000), wide(3000);
  for (double& v : many) v = static_cast<double>(gen() % 300) - 150;
  for (double& v : wide) v = static_cast<double>(gen() % 100) * 1000.0;
  cases.push_back(many);
  cases.push_back(wide);
  for (const std::vector<double>& y : cases) {
    SCOPED_TRACE(testing::PrintToString(y.size() < 10 ? y : std::vector<double>{}));
    const VectorView view = VectorView::of(y);
    const std::vector<double> classes = distinct_sorted(view);
    expect_same_lists(classes, plain_distinct(y));
    const VoteLabels votes = vote_labels(view, classes);
    ASSERT_TRUE(std::is_sorted(votes.labels.begin(), votes.labels.end()));
    ASSERT_EQ(votes.code.size(), y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      ASSERT_LT(votes.code[i], votes.labels.size());
      EXPECT_EQ(votes.labels[votes.code[i]], saturating_cast<std::int64_t>(y[i])) << i;
    }
  }
}

// -0 and +0 are one class, listed with the sign of the first one met.
TEST(ClassLabelsTest, SignedZerosAreOneClass) {
  for (const std::vector<double>& y : {std::vector<double>{-0.0, 1, 0.0}, std::vector<double>{0.0, -0.0, 1},
                                       std::vector<double>{1, -0.0, 0.0}}) {
    const std::vector<double> classes = distinct_sorted(VectorView::of(y));
    ASSERT_EQ(classes, (std::vector<double>{0.0, 1.0}));
    const double first_zero = y[0] == 0.0 ? y[0] : y[1];
    EXPECT_EQ(std::signbit(classes[0]), std::signbit(first_zero));
  }
}

}  // namespace
}  // namespace rudivir::ml
