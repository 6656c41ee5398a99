/*
 * Pins down the checks that guard models against bad input (non-finite or negative values,
 * mismatched lengths, parameters out of range) and the class weights derived from labels. The
 * matrix and target tests wrap plain vectors in views and compare the error text through one
 * helper. Where several values are bad, the expected text tells which one was met first, so the
 * order of checking is tested along with the wording. Buffers are reread through transposed,
 * strided and reversed views because the view's order counts, not the memory's. The vectors own
 * the storage, so they must outlive their views.
 */
#include "ml/core/checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace rudivir::ml {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Success becomes "ok", so one string comparison covers both outcomes and tables can list passing
// cases beside failing ones. The result is tested first because error() may not be read from a
// success.
std::string failure(const std::expected<void, MlError>& result) {
  return result ? std::string("ok") : result.error().to_string();
}

TEST(CheckFiniteTest, TheFirstNonFiniteElementInRowOrderDecides) {
  // Both buffers hold one Inf and one NaN, in opposite order: a check that preferred one kind over
  // the other would fail one of the first two expectations.
  const std::vector<double> inf_first = {1, kInf, kNaN, 2};
  const std::vector<double> nan_first = {1, kNaN, kInf, 2};
  EXPECT_EQ(failure(check_finite(MatrixView::row_major(inf_first.data(), 2, 2))),
            "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values");
  EXPECT_EQ(failure(check_finite(MatrixView::row_major(nan_first.data(), 2, 2))),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
  // The transposed view of [[1, inf], [NaN, 2]] reads 1, NaN, inf, 2: NaN first.
  EXPECT_EQ(failure(check_finite(MatrixView::row_major(inf_first.data(), 2, 2).transposed())),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
  // A view walked backwards (negative strides) reads 2, NaN, inf, 1.
  const MatrixView reversed{inf_first.data() + 3, 2, 2, -2, -1};
  // Element (i, j) lies at offset 3 - 2i - j, so (0, 1) is offset 2, the NaN, and the Inf at
  // offset 1 is reached after it.
  EXPECT_EQ(failure(check_finite(reversed)),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
}

// Large inputs are searched in pieces at once: the first bad element in row order
// must still decide, wherever the pieces and blocks fall.
TEST(CheckFiniteTest, LargeInputsReportTheFirstBadElementWhateverThePieces) {
  const std::string inf_text = "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values";
  const std::string nan_text = "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal";
  constexpr std::size_t rows = 5000, cols = 40;  // 200,000 elements
  struct Case {
    std::size_t first;  // place of the first bad element (row-major)
    double first_value, later_value;
  };
  // The places cover the first and last elements and both sides of 64 and of 32768, where an
  // off-by-one in splitting the work would show. For the last element nothing can follow, so its
  // later_value is never written.
  for (const Case c : {Case{0, kInf, kNaN}, Case{63, kNaN, kInf}, Case{64, kInf, kNaN}, Case{32767, kNaN, kInf},
                       Case{32768, kInf, kNaN}, Case{123457, kNaN, kInf}, Case{rows * cols - 1, kInf, kInf}}) {
    std::vector<double> values(rows * cols, 1.5);
    values[c.first] = c.first_value;
    // The other kind of bad value starts right after the first and repeats every 40001 elements.
    // With first = 0 it lands on 1, 40002, 80003, 120004 and 160005, so a later part of the input
    // that finished early could report the wrong kind.
    for (std::size_t later = c.first + 1; later < values.size(); later += 40001) values[later] = c.later_value;
    // NaN compares unequal even to itself, so isnan picks the text where == could not.
    const std::string& expected = std::isnan(c.first_value) ? nan_text : inf_text;
    EXPECT_EQ(failure(check_finite(MatrixView::row_major(values.data(), rows, cols))), expected) << c.first;
    // The same elements read through a strided view of a wider buffer.
    std::vector<double> wide(rows * (cols + 3), kNaN);
    // Only the first 40 of each 43 slots are overwritten; the three padding slots stay NaN.
    // Element 64 (row 1, column 24) moves to 43 + 24 = 67, behind the padding at 40 to 42, so a
    // check that ignored the stride would report NaN instead of the expected Inf.
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) wide[i * (cols + 3) + j] = values[i * cols + j];
    const MatrixView strided{wide.data(), rows, cols, static_cast<std::ptrdiff_t>(cols + 3), 1};
    EXPECT_EQ(failure(check_finite(strided)), expected) << c.first;
  }
  std::vector<double> finite(rows * cols, 2.0);
  EXPECT_TRUE(check_finite(MatrixView::row_major(finite.data(), rows, cols)));
  EXPECT_TRUE(check_non_negative(MatrixView::row_major(finite.data(), rows, cols), "NMF input"));
  // The tiniest of negatives must count, and in the last place it is found only if the whole input
  // is scanned.
  finite.back() = -1e-300;
  EXPECT_EQ(failure(check_non_negative(MatrixView::row_major(finite.data(), rows, cols), "NMF input")),
            "invalid input: negative values in NMF input \xE2\x80\x94 this is not supported");
}

TEST(CheckFiniteTest, EmptyAndFiniteMatricesPass) {
  // Negative numbers and -0.0 are finite, so sign must not matter here.
  const std::vector<double> values = {1, 2, 3, -4, 0, -0.0};
  EXPECT_TRUE(check_finite(MatrixView::row_major(values.data(), 2, 3)));
  // With no rows or no columns there is no element to read, so a null pointer is accepted.
  EXPECT_TRUE(check_finite(MatrixView::row_major(nullptr, 0, 5)));
  EXPECT_TRUE(check_finite(MatrixView::row_major(nullptr, 5, 0)));
}

// predict's check names the row of the first non-finite value of the view, in
// row-major order, through any strides, large inputs too.
TEST(CheckPredictInputTest, NamesTheRowOfTheFirstNonFiniteValue) {
  const std::string nan_text = "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal";
  const std::string inf_text = "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values";
  std::vector<double> x = {1, 2, 3, 4, kInf, 6, kNaN, 8, 9};
  const auto rows = MatrixView::row_major(x.data(), 3, 3);
  // Offset 4 is the Inf, at row 1, column 1; the NaN at offset 6 opens row 2 and comes later.
  EXPECT_EQ(failure(check_predict_input(rows)), inf_text + " (row 1)");
  // Row 0 of the transposed view is the first column, 1, 4, NaN: the row named is the view's, not
  // the buffer's.
  EXPECT_EQ(failure(check_predict_input(rows.transposed())), nan_text + " (row 0)");
  // Rows backwards: 7..9 first, so the NaN sits in row 0.
  EXPECT_EQ(failure(check_predict_input(MatrixView{x.data() + 6, 3, 3, -3, 1})), nan_text + " (row 0)");
  // The view covers only 1, 2, 3, so the bad values further along the buffer must not be seen.
  EXPECT_TRUE(check_predict_input(MatrixView::row_major(x.data(), 1, 3)));
  EXPECT_TRUE(check_predict_input(MatrixView::row_major(nullptr, 0, 3)));
  std::vector<double> large(300000, 0.5);
  // Three columns per row put this at row 70001, column 2. The row number has to count from the
  // start of the whole input, even if the search is split.
  large[3 * 70001 + 2] = kNaN;
  EXPECT_EQ(failure(check_predict_input(MatrixView::row_major(large.data(), 100000, 3))), nan_text + " (row 70001)");
}

// A target is read through its stride (large ones in pieces, as X is), and the
// first non-finite value in its order decides.
TEST(CheckFiniteTargetTest, TheFirstNonFiniteValueOfTheTargetDecides) {
  const std::string nan_text = "invalid input: target contains NaN \xE2\x80\x94 preprocess with imputation or removal";
  const std::string inf_text = "invalid input: target contains Inf \xE2\x80\x94 scale or clip extreme values";
  const std::vector<double> y = {1, -kInf, 2, kNaN, 3, 4};
  // The text says Inf for negative infinity too; the sign is not reported.
  EXPECT_EQ(failure(check_finite_target(VectorView::of(y))), inf_text);
  // Every second value: 1, 2, 3 (finite); from the second: -inf, NaN, 4.
  EXPECT_TRUE(check_finite_target(VectorView{y.data(), 3, 2}));
  EXPECT_EQ(failure(check_finite_target(VectorView{y.data() + 1, 3, 2})), inf_text);
  // Backwards: 4, 3, NaN, ...
  EXPECT_EQ(failure(check_finite_target(VectorView{y.data() + 5, 6, -1})), nan_text);
  EXPECT_TRUE(check_finite_target(VectorView{}));
  std::vector<double> large(200000, 0.5);
  // The NaN has an odd index and the Inf an even one. Read in full, the NaN comes first; with
  // stride 2 only even indices are read, so the NaN is skipped and the Inf decides.
  large[150001] = kNaN;
  large[190000] = kInf;
  EXPECT_EQ(failure(check_finite_target(VectorView::of(large))), nan_text);
  EXPECT_EQ(failure(check_finite_target(VectorView{large.data(), 100000, 2})), inf_text);
}

// Lengths first, then X, then the target; trees skip X.
TEST(CheckFiniteTargetTest, RegressionInputsAreCheckedInOrder) {
  const std::vector<double> x = {1, kInf, 3, 4};
  const std::vector<double> finite_x = {1, 2, 3, 4};
  const std::vector<double> y = {kNaN, 1};
  // Too short and also NaN: together with the Inf in x, the mismatch text proves that lengths are
  // compared before any value is looked at.
  const std::vector<double> short_y = {kNaN};
  const auto xv = MatrixView::row_major(x.data(), 2, 2), finite = MatrixView::row_major(finite_x.data(), 2, 2);
  const std::string mismatch = "dimension mismatch: expected X has 2 samples, got y has 1 samples";
  const std::string target_nan = "invalid input: target contains NaN \xE2\x80\x94 preprocess with imputation or removal";
  EXPECT_EQ(failure(check_regression_input(xv, VectorView::of(short_y))), mismatch);
  EXPECT_EQ(failure(check_regression_input(xv, VectorView::of(y))),
            "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values");
  EXPECT_EQ(failure(check_regression_input(finite, VectorView::of(y))), target_nan);
  EXPECT_EQ(failure(check_continuous_target(xv, VectorView::of(short_y))), mismatch);
  // The same X fails check_regression_input because of its Inf; here it is passed over and the
  // target's NaN is reported.
  EXPECT_EQ(failure(check_continuous_target(xv, VectorView::of(y))), target_nan);
  // Lengths agree at 0, so the check goes on to refuse the empty X.
  EXPECT_EQ(failure(check_continuous_target(MatrixView::row_major(nullptr, 0, 2), VectorView{})),
            "invalid input: X has 0 samples");
  // X's infinity is no concern of a tree's check.
  EXPECT_TRUE(check_continuous_target(xv, VectorView{finite_x.data(), 2, 1}));
}

TEST(CheckNonNegativeTest, NegativeAndNaNFailZeroesPass) {
  // A NaN is refused with the text for negative values; there is no separate message for it.
  const std::vector<double> with_nan = {0, kNaN};
  const std::vector<double> with_negative = {0, 1, -1e-300};
  // -0.0 equals 0.0 in a comparison, so it does not count as negative despite its sign bit.
  const std::vector<double> zeros = {0.0, -0.0, 3};
  EXPECT_EQ(failure(check_non_negative(MatrixView::row_major(with_nan.data(), 1, 2), "NMF input")),
            "invalid input: negative values in NMF input \xE2\x80\x94 this is not supported");
  EXPECT_EQ(failure(check_non_negative(MatrixView::row_major(with_negative.data(), 3, 1), "chi2 input")),
            "invalid input: negative values in chi2 input \xE2\x80\x94 this is not supported");
  EXPECT_TRUE(check_non_negative(MatrixView::row_major(zeros.data(), 1, 3), "NMF input"));
  EXPECT_TRUE(check_non_negative(MatrixView::row_major(nullptr, 0, 0), "NMF input"));
}

TEST(CheckConsistentLengthTest, MismatchIsReportedBeforeEmptiness) {
  const std::vector<double> x(10, 1.0);
  const std::vector<double> y(4, 0.0);
  EXPECT_EQ(failure(check_consistent_length(MatrixView::row_major(x.data(), 5, 2), VectorView::of(y))),
            "dimension mismatch: expected X has 5 samples, got y has 4 samples");
  // An empty X with three targets is a mismatch; the message about 0 samples is left for when both
  // sides are empty.
  EXPECT_EQ(failure(check_consistent_length(MatrixView::row_major(nullptr, 0, 2), VectorView{y.data(), 3, 1})),
            "dimension mismatch: expected X has 0 samples, got y has 3 samples");
  EXPECT_EQ(failure(check_consistent_length(MatrixView::row_major(nullptr, 0, 2), VectorView{})),
            "invalid input: X has 0 samples");
  EXPECT_TRUE(check_consistent_length(MatrixView::row_major(x.data(), 4, 2), VectorView::of(y)));
}

TEST(CheckParamRangeTest, BoundsThenInfinityThenNaN) {
  struct Case {
    const char* name;
    double value;
    // An empty optional means that side has no bound. Bounds that are given are inclusive, as the
    // passing l1_ratio values 0 and 1 show.
    std::optional<double> min, max;
    std::string expected;
  };
  // Infinity gets the bound's message when it breaks a bound: l1_ratio = inf is "<= 1", while
  // alpha = inf, with no upper bound, is "must not be Inf". NaN compares false against any bound,
  // so it needs its own message even where a minimum is set.
  const std::vector<Case> cases = {
      {"alpha", -0.5, 0.0, std::nullopt, "invalid parameter `alpha`: must be >= 0, got -0.5"},
      {"tol", kNaN, 0.0, std::nullopt, "invalid parameter `tol`: must not be NaN"},
      {"l1_ratio", 1.0, 0.0, 1.0, "ok"},
      {"l1_ratio", 0.0, 0.0, 1.0, "ok"},
      {"l1_ratio", kInf, 0.0, 1.0, "invalid parameter `l1_ratio`: must be <= 1, got inf"},
      {"l1_ratio", -kInf, 0.0, 1.0, "invalid parameter `l1_ratio`: must be >= 0, got -inf"},
      {"alpha", kInf, 0.0, std::nullopt, "invalid parameter `alpha`: must not be Inf"},
      {"c", 1.5, std::nullopt, 1.25, "invalid parameter `c`: must be <= 1.25, got 1.5"},
      {"x", kNaN, std::nullopt, std::nullopt, "invalid parameter `x`: must not be NaN"},
      {"x", 1e300, std::nullopt, std::nullopt, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(check_param_range(c.name, c.value, c.min, c.max)), c.expected) << c.name;
}

TEST(BalancedSampleWeightTest, EveryClassCarriesTheSameTotalWeight) {
  const std::vector<double> y = {0, 0, 0, 1};
  // Each weight is samples / (classes * samples in the class): 4 / (2 * 3) for label 0 and 4 / (2
  // * 1) = 2 for label 1, so both classes total 2.
  const std::vector<double> w = balanced_sample_weight(VectorView::of(y));
  ASSERT_EQ(w.size(), 4u);
  EXPECT_DOUBLE_EQ(w[0], 4.0 / 6.0);
  EXPECT_EQ(w[0], w[1]);
  EXPECT_EQ(w[3], 2.0);
  // A single class gives 3 / (1 * 3) = 1, which leaves the samples unweighted.
  const std::vector<double> one_class = {7, 7, 7};
  EXPECT_EQ(balanced_sample_weight(VectorView::of(one_class)), (std::vector<double>{1, 1, 1}));
  EXPECT_TRUE(balanced_sample_weight(VectorView{}).empty());
  // Labels are classes by bit pattern: 0.0 and -0.0 are two classes.
  const std::vector<double> zeros = {0.0, -0.0, -0.0};
  // Three samples in two classes: 3 / (2 * 1) = 1.5 for 0.0 and 3 / (2 * 2) = 0.75 for each -0.0.
  // Comparing labels with == would merge them and give all ones.
  EXPECT_EQ(balanced_sample_weight(VectorView::of(zeros)), (std::vector<double>{1.5, 0.75, 0.75}));
}

}  // namespace
}  // namespace rudivir::ml
