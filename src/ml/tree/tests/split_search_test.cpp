/*
 * Tests the regression and classification split searches in two ways. Small hand-worked inputs,
 * laid out by Data, pin down thresholds, gains and the cases with no split. Longer generated
 * inputs go through both the search and a plain reference sweep, and the two answers must agree
 * bit for bit. The reference sweeps sort a column's numbered samples, move them one by one from
 * the right side to the left and keep the first strictly best gain, so they fix tie-breaking as
 * well as arithmetic. For the same reason, the order of floating-point operations in them is part
 * of what is tested.
 */
#include "ml/tree/split_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string_view>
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
  // The row count comes from the first column, so the list must not be empty and no column may be
  // shorter than the first. Columns {1, 3} and {10, 20} are stored as 1, 10, 3, 20.
  Data(std::initializer_list<std::vector<double>> columns) : rows(columns.begin()->size()), cols(columns.size()) {
    values.resize(rows * cols);
    std::size_t j = 0;
    for (const auto& column : columns) {
      for (std::size_t i = 0; i < rows; ++i) values[i * cols + j] = column[i];
      ++j;
    }
  }
  // The view is built on the pointer into values, so the Data object must stay alive and unresized
  // while the view is used.
  MatrixView view() const { return MatrixView::row_major(values.data(), rows, cols); }
};

TEST(RegressionSplit, NoCandidate) {
  struct Case {
    const char* name;
    Data x;
    std::vector<double> y;
  };
  // In the second case each column holds a single number, so there is no pair to cut between. In
  // the third, 1.0 + 1e-16 rounds to 1.0, so the column really is constant. In the last the column
  // can be cut, but each cut gains 0 and a candidate needs more.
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
  // The mean is 2, so each target has a squared deviation of 4. Column 0 is cut at (1 + 3) / 2 =
  // 2; column 1 would be cut at 15.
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
  // The mean is 24 and the squared deviations are 576, 576, 5776, 196 and 196, 7320 in all, which
  // makes a gain of 1464. The cut at 2.5 parts 0, 0 from 10, 10, so the children take nothing off
  // it.
  const double mean = 120.0 / 5.0;
  double sse = 0.0;
  for (double t : y) sse += (t - mean) * (t - mean);
  EXPECT_DOUBLE_EQ(split->gain, sse / 5.0);
}

TEST(RegressionSplit, HugeNeighboursDoNotOverflowTheMidpoint) {
  const double big = std::numeric_limits<double>::max();
  // Added directly, the two values come to 1.75 times the largest double, which is infinite.
  // Halving each first gives 0.875 of it, strictly between them.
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
  // Each threshold falls on the left neighbour. The midpoint of 1 and inf is inf, which is not
  // below the right value; that of -inf and 2 is already -inf; that of -inf and inf is NaN.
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
    // A value equal to the threshold counts as left, so a threshold on the left neighbour still
    // leaves samples on both sides.
    for (double v : c.x) left += v <= split->threshold;
    EXPECT_GT(left, 0u) << c.name;
    EXPECT_LT(left, c.x.size()) << c.name;
  }
}

TEST(RegressionSplit, SampleListOrderAndSubsetAreHonoured) {
  const Data x{{5.0, 1.0, 9.0, 2.0}};
  const std::vector<double> y{1.0, 0.0, 50.0, 0.0};
  const std::vector<std::size_t> samples{3, 0, 1};  // row 2 is not in the node
  // The node holds the values 1, 2, 5 with targets 0, 0, 1, so the cut is (2 + 5) / 2 = 3.5. Were
  // row 2 counted, its target of 50 would move the cut to 7, between 5 and 9.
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
  // Two samples of each class give an impurity of 1 - 0.25 - 0.25 = 0.5, and both children are
  // pure.
  EXPECT_DOUBLE_EQ(split->gain, 0.5);
}

TEST(ClassificationSplit, NoCandidateForOneClassOrOneSample) {
  const Data x{{0.0, 1.0, 2.0}};
  // A node of one class has impurity 0, so no cut can gain anything.
  EXPECT_FALSE(find_classification_split(x.view(), std::vector<std::size_t>{1, 1, 1}, 2, all_rows(3)));
  // The labels are mixed here, but the node holds row 2 alone and has no boundary.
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
  // Two samples against four: 1 - 1/9 - 4/9 = 4/9. The flipped labels below only swap the two
  // counts, so the same value serves both checks.
  const double node_gini = 1.0 - (2.0 / 6) * (2.0 / 6) - (4.0 / 6) * (4.0 / 6);
  EXPECT_DOUBLE_EQ(split->gain, node_gini);
  // Were they class 0, routing left would be the pure option instead.
  const std::vector<std::size_t> flipped{0, 0, 1, 1, 0, 0};
  const auto other = find_classification_split(x.view(), flipped, 2, all_rows(6));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->threshold, 1.5);
  EXPECT_DOUBLE_EQ(other->gain, node_gini);
}

// The searches against a boundary-by-boundary sweep written out plainly, on
// inputs long enough for several blocks of boundaries: targets far from zero
// (little room between an estimated and an exact gain), squares that overflow,
// exactly tied gains at several places, repeated values and NaN samples.
struct Numbered {
  double value;
  // Leads back to the target or label once sorting has moved the value.
  std::size_t row;
};

// Leaves out the NaN samples before sorting, because NaN compares false with everything and would
// break the ordering that the sort relies on.
std::vector<Numbered> numbered_sorted(MatrixView x, std::size_t f, std::span<const std::size_t> samples) {
  std::vector<Numbered> out;
  for (const std::size_t row : samples)
    if (!std::isnan(x(row, f))) out.push_back({x(row, f), row});
  // Equal values must keep their order from the sample list: it sets the order in which targets
  // are added, and so the last bits of the sums.
  std::stable_sort(out.begin(), out.end(), [](const Numbered& a, const Numbered& b) { return a.value < b.value; });
  return out;
}

// Values closer than 1e-15 count as one, with no cut between them. Two equal infinities differ by
// NaN, which fails the comparison, so they are not cut apart either.
bool apart(double a, double b) { return std::fabs(a - b) >= 1e-15; }

// For a < b the result stays below b, so that "value <= threshold" sends a left and b right. When
// the midpoint rounds up to b or is NaN, a itself is used.
double reference_midpoint(double a, double b) {
  double mid = (a + b) * 0.5;
  if (std::isinf(mid) && std::isfinite(a) && std::isfinite(b)) mid = a * 0.5 + b * 0.5;
  return mid < b ? mid : a;
}

// Finds the node's error once from squared deviations, then starts each column with its numbered
// targets on the right and shifts them left one at a time. A side's error comes from its running
// sums: the mean of the squares less the squared mean, times the count.
std::optional<SplitCandidate> reference_regression(MatrixView x, const std::vector<double>& y,
                                                   std::span<const std::size_t> samples) {
  const double s = static_cast<double>(samples.size());
  // Negative zero is the neutral start of a floating-point sum: 0.0 plus -0.0 would give 0.0 and
  // lose the sign.
  double sum = -0.0;
  for (const std::size_t row : samples) sum += y[row];
  double sse = 0.0;
  for (const std::size_t row : samples) sse += (y[row] - sum / s) * (y[row] - sum / s);
  std::optional<SplitCandidate> best;
  for (std::size_t f = 0; f < x.cols; ++f) {
    const std::vector<Numbered> col = numbered_sorted(x, f, samples);
    double rs = 0.0, rq = 0.0, ls = 0.0, lq = 0.0;
    // Adds the totals in sorted order, the same order in which the sweep takes the targets off
    // again.
    for (const Numbered& e : col) {
      rs += y[e.row];
      rq += y[e.row] * y[e.row];
    }
    for (std::size_t i = 1; i < col.size(); ++i) {
      const double t = y[col[i - 1].row];
      ls += t;
      lq += t * t;
      rs -= t;
      rq -= t * t;
      // Comes after the sums are updated: a sample within a run of equal values must still change
      // sides, and only the cut there is skipped.
      if (!apart(col[i - 1].value, col[i].value)) continue;
      const double nl = static_cast<double>(i), nr = static_cast<double>(col.size() - i);
      const double lm = ls / nl, rm = rs / nr;
      const double gain = sse / s - ((lq / nl - lm * lm) * nl + nr * (rq / nr - rm * rm)) / s;
      // Starting from 0.0 demands a real gain, and the strict comparison keeps the earliest column
      // and boundary on ties. A NaN gain fails it and is dropped.
      if (gain > (best ? best->gain : 0.0))
        best = SplitCandidate{f, reference_midpoint(col[i - 1].value, col[i].value), gain};
    }
  }
  return best;
}

// The total must be the sum of the counts and above zero. Counts 1 and 3 give 1 - 1/16 - 9/16 =
// 0.375.
double reference_gini(const std::vector<double>& counts, double total) {
  double sum = 0.0;
  for (const double c : counts) sum += (c / total) * (c / total);
  return 1.0 - sum;
}

// Sweeps class counts in place of sums. Labels index the count vectors, so each must be below k.
// Where a column has NaN samples, they are tried as a group on the left and then on the right, and
// the less impure result is used.
std::optional<SplitCandidate> reference_classification(MatrixView x, const std::vector<std::size_t>& labels,
                                                       std::size_t k, std::span<const std::size_t> samples) {
  const double s = static_cast<double>(samples.size());
  std::vector<double> counts(k, 0.0);
  for (const std::size_t row : samples) counts[labels[row]] += 1.0;
  const double node = reference_gini(counts, s);
  std::optional<SplitCandidate> best;
  for (std::size_t f = 0; f < x.cols; ++f) {
    const std::vector<Numbered> col = numbered_sorted(x, f, samples);
    std::vector<double> missing(k, 0.0), left(k, 0.0), right = counts;
    for (const std::size_t row : samples)
      if (std::isnan(x(row, f))) missing[labels[row]] += 1.0;
    // Right starts as the whole node; taking off the missing samples leaves the numbered ones,
    // which the sweep then shifts left.
    for (std::size_t c = 0; c < k; ++c) right[c] -= missing[c];
    const double nm = s - static_cast<double>(col.size());
    for (std::size_t i = 1; i < col.size(); ++i) {
      left[labels[col[i - 1].row]] += 1.0;
      right[labels[col[i - 1].row]] -= 1.0;
      if (!apart(col[i - 1].value, col[i].value)) continue;
      const double nl = static_cast<double>(i), nr = static_cast<double>(col.size() - i);
      double weighted = nl * reference_gini(left, nl) + nr * reference_gini(right, nr);
      if (nm > 0.0) {
        std::vector<double> lm = left, rm = right;
        for (std::size_t c = 0; c < k; ++c) {
          lm[c] += missing[c];
          rm[c] += missing[c];
        }
        // For numbered labels 0, 0 | 1, 1 and two missing samples of class 1, the left sum is 4 *
        // 0.5 = 2 and the right sum is 0, so they go right.
        const double left_weighted = (nl + nm) * reference_gini(lm, nl + nm) + nr * reference_gini(right, nr);
        const double right_weighted = nl * reference_gini(left, nl) + (nr + nm) * reference_gini(rm, nr + nm);
        // Compares the averages but keeps the undivided sum, which is divided by s below. On a tie
        // the missing samples go left.
        weighted = right_weighted / (nl + nr + nm) < left_weighted / (nl + nr + nm) ? right_weighted : left_weighted;
      }
      const double gain = node - weighted / s;
      if (gain > (best ? best->gain : 0.0))
        best = SplitCandidate{f, reference_midpoint(col[i - 1].value, col[i].value), gain};
    }
  }
  return best;
}

// Allows no tolerance, and unlike == it tells 0.0 from -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// n rows of three columns: scattered, repeated (a few distinct values) and, when
// asked, with NaN samples.
std::vector<double> columns(std::size_t n, bool with_nan) {
  std::vector<double> out(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    out[i * 3] = std::fmod(static_cast<double>(i) * 0.6180339887 + 0.1, 1.0);
    // As 7 and 13 share no factor, this runs through all of 0 to 12 before it repeats.
    out[i * 3 + 1] = static_cast<double>((i * 7) % 13);
    out[i * 3 + 2] = with_nan && i % 5 == 0 ? kNaN : std::fmod(static_cast<double>(i) * 0.4142135624, 1.0);
  }
  return out;
}

TEST(RegressionSplit, EqualsABoundaryByBoundarySweep) {
  struct Case {
    const char* name;
    std::size_t n;
    bool with_nan;
    // x0 is the row's value in column 0. The lambdas capture nothing, so they convert to this
    // plain function pointer.
    double (*target)(std::size_t i, double x0);
  };
  // In the case far from zero the squares are near 1e12, where neighbouring doubles lie about
  // 1.2e-4 apart, while the variance is below 2e-6. Rounding therefore decides the gains, and sums
  // added in another order would show up as different bits.
  const Case cases[] = {
      {"smooth", 1500, false, [](std::size_t, double x0) { return std::sin(6.0 * x0); }},
      {"far from zero", 3000, true,
       [](std::size_t i, double x0) { return 1e6 + 1e-3 * x0 + 1e-4 * static_cast<double>(i % 3); }},
      {"squares overflow", 700, true, [](std::size_t, double x0) { return x0 < 0.5 ? 1e200 : -3e199; }},
      {"tied gains", 2048, false, [](std::size_t i, double) { return static_cast<double>((i / 256) % 2); }},
      {"few distinct targets", 1000, true, [](std::size_t i, double) { return static_cast<double>(i % 4 == 0); }},
  };
  for (const Case& c : cases) {
    const std::vector<double> values = columns(c.n, c.with_nan);
    const MatrixView x = MatrixView::row_major(values.data(), c.n, 3);
    std::vector<double> y(c.n);
    for (std::size_t i = 0; i < c.n; ++i) y[i] = c.target(i, values[i * 3]);
    std::vector<std::size_t> samples = all_rows(c.n);
    // Turns the first third round, so that equal values reach the sort out of row order; for 1500
    // rows these are rows 0 to 499.
    std::reverse(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(c.n / 3));
    const auto got = find_regression_split(x, y, samples);
    const auto want = reference_regression(x, y, samples);
    // Must stop the test on a mismatch, because only want is checked before both results are read.
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    // Taken when squares overflow: 1e200 squared is infinite, so each gain in the sweep is NaN and
    // there is no candidate.
    if (!want) continue;
    EXPECT_EQ(got->feature, want->feature) << c.name;
    EXPECT_TRUE(same_bits(got->threshold, want->threshold)) << c.name;
    EXPECT_TRUE(same_bits(got->gain, want->gain)) << c.name;
  }
}

TEST(ClassificationSplit, EqualsABoundaryByBoundarySweep) {
  struct Case {
    const char* name;
    std::size_t n, k;
    bool with_nan;
  };
  const Case cases[] = {{"two classes", 2500, 2, false}, {"two classes, NaN", 2500, 2, true},
                        {"three classes, NaN", 1200, 3, true}, {"twelve classes", 900, 12, false},
                        {"tied gains", 1024, 2, false}};
  for (const Case& c : cases) {
    // The case is picked out by its name, so renaming it in the table would turn the special
    // labels off. The string_view makes this compare text, not pointers.
    const bool tied = std::string_view(c.name) == "tied gains";
    std::vector<double> values = columns(c.n, c.with_nan);
    std::vector<std::size_t> labels(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      // Tied: four equal runs 0, 1, 0, 1 along column 0, whose first and last
      // boundaries part them alike.
      if (tied) values[i * 3] = static_cast<double>(i) / static_cast<double>(c.n);
      const double x0 = values[i * 3];
      // With 1024 rows the tied labels change at rows 256, 512 and 768; cutting at the first or
      // the last splits off 256 samples of one class and leaves the same mix. Otherwise the modulo
      // keeps labels below k: for k = 3, x0 = 0.9 and i % 3 = 2, the sum 3.3 truncates to 3 and
      // wraps to 0.
      labels[i] = tied ? (4 * i / c.n) % 2
                       : static_cast<std::size_t>(x0 * static_cast<double>(c.k) + 0.3 * static_cast<double>(i % 3)) %
                             c.k;
    }
    const MatrixView x = MatrixView::row_major(values.data(), c.n, 3);
    const std::vector<std::size_t> samples = all_rows(c.n);
    const auto got = find_classification_split(x, labels, c.k, samples);
    const auto want = reference_classification(x, labels, c.k, samples);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    if (!want) continue;
    EXPECT_EQ(got->feature, want->feature) << c.name;
    EXPECT_TRUE(same_bits(got->threshold, want->threshold)) << c.name;
    EXPECT_TRUE(same_bits(got->gain, want->gain)) << c.name;
  }
}

}  // namespace
}  // namespace rudivir::ml
