/*
 * Checks the four fitted scalers, the percentile helper and the row-wise Normalizer and Binarizer,
 * first on small matrices with hand-worked answers, then on generated noise against plain serial
 * loops. A scaler's fit yields either an error, whose text is compared, or a model holding one
 * statistic per column, which transform and transform_into then apply. Normalizer and Binarizer
 * learn nothing and are called directly. The larger tests vary strides, shapes and thread counts,
 * because none of these may change a result. Tolerances of 0.0 and bit comparisons are deliberate:
 * they pin the order and rounding of the arithmetic.
 */
#include "ml/preprocessing/scalers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "ml/core/parallel.h"
#include "ml/preprocessing/row_transforms.h"
#include "ml/preprocessing/tests/matrices.h"

namespace rudivir::ml {
namespace {

using namespace testing;

TEST(StandardScaler, StatisticsAndTransform) {
  const Matrix x = column_of({1, 3});
  auto fitted = StandardScaler{}.fit_transform(x.view());
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->model.mean, std::vector<double>{2.0});
  // The deviation divides by the row count: for 1 and 3 it is sqrt((1 + 1) / 2) = 1. Dividing by
  // one less would give sqrt(2).
  EXPECT_EQ(fitted->model.scale, std::vector<double>{1.0});
  expect_near(fitted->output, column_of({-1, 1}), 0.0);

  // A constant column: scale exactly 1.0, output zeros.
  auto constant = StandardScaler{}.fit_transform(column_of({4, 4, 4}).view());
  // The deviation of a constant column is 0. Storing 1 in its place keeps the later division
  // defined, so (4 - 4) / 1 gives 0.
  EXPECT_EQ(constant->model.scale, std::vector<double>{1.0});
  expect_near(constant->output, column_of({0, 0, 0}), 0.0);

  // The flags choose what is applied; both statistics are kept either way.
  const Matrix y = rows_of({{1, 10}, {3, 30}});
  struct Case {
    bool with_mean, with_std;
    Matrix want;
  };
  // With mean {2, 20} and scale {1, 10}, scaling alone turns 10 into 10 / 10 = 1, and centring
  // alone turns it into 10 - 20 = -10. With both flags off the input comes back as it was.
  const Case cases[] = {{false, true, rows_of({{1, 1}, {3, 3}})},
                        {true, false, rows_of({{-1, -10}, {1, 10}})},
                        {false, false, y}};
  for (const Case& c : cases) {
    auto model = StandardScaler{c.with_mean, c.with_std}.fit(y.view());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->mean, (std::vector<double>{2, 20}));
    EXPECT_EQ(model->scale, (std::vector<double>{1, 10}));
    expect_near(*model->transform(y.view()), c.want, 0.0);
  }
}

TEST(StandardScaler, MatchesReferenceOnWideData) {
  // sklearn 1.2.1 StandardScaler on this matrix: mean_ [2.5, -1.0], scale_
  // [1.118033988749895, 5.062114182829147].
  const Matrix x = rows_of({{1, 2}, {2, -4}, {3, 5.5}, {4, -7.5}});
  auto model = StandardScaler{}.fit(x.view());
  ASSERT_TRUE(model);
  EXPECT_NEAR(model->mean[0], 2.5, 1e-15);
  EXPECT_NEAR(model->mean[1], -1.0, 1e-15);
  // By hand, the squared deviations of the first column sum to 5, and sqrt(5 / 4) = 1.118. For the
  // second they sum to 102.5, and sqrt(102.5 / 4) = 5.062.
  EXPECT_NEAR(model->scale[0], 1.118033988749895, 1e-12);
  EXPECT_NEAR(model->scale[1], 5.062114182829147, 1e-12);
}

TEST(Scalers, Refusals) {
  const Matrix nan = rows_of({{1, kNaN}});
  const Matrix inf = rows_of({{kInf, 1}});
  const Matrix empty(0, 2);
  // The texts are compared whole, so a change of wording in the library fails here. The bad value
  // sits in a different column in each matrix, so neither check can look at the first column
  // alone.
  const char* nan_text = "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal";
  const char* inf_text = "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values";
  EXPECT_EQ(StandardScaler{}.fit(nan.view()).error().to_string(), nan_text);
  EXPECT_EQ(MinMaxScaler{}.fit(inf.view()).error().to_string(), inf_text);
  EXPECT_EQ(MaxAbsScaler{}.fit(nan.view()).error().to_string(), nan_text);
  EXPECT_EQ(RobustScaler{}.fit(inf.view()).error().to_string(), inf_text);
  EXPECT_EQ(StandardScaler{}.fit(empty.view()).error().to_string(), "invalid input: X has 0 samples");
  EXPECT_EQ(MinMaxScaler{}.fit(empty.view()).error().to_string(), "invalid input: X has 0 samples");
  // MaxAbs and Robust keep their finite rule for no rows.
  auto max_abs = MaxAbsScaler{}.fit(empty.view());
  // With no rows the largest magnitude stays 0, and a zero is replaced by a scale of 1.
  EXPECT_EQ(max_abs->scale, (std::vector<double>{1, 1}));
  auto robust = RobustScaler{}.fit(empty.view());
  // The percentile of an empty column is 0, so the centre is 0 and the range is 0 - 0, which again
  // becomes a scale of 1.
  EXPECT_EQ(robust->center, (std::vector<double>{0, 0}));
  EXPECT_EQ(robust->scale, (std::vector<double>{1, 1}));

  // Every transform checks the column count first.
  const Matrix three = rows_of({{1, 2, 3}});
  const Matrix two = rows_of({{1, 2}, {3, 4}});
  const char* mismatch = "dimension mismatch: expected 2 features, got 3 features";
  // The models are fitted on two columns, so a three-column input must be refused with both counts
  // in the text, the fitted one first.
  EXPECT_EQ(StandardScaler{}.fit(two.view())->transform(three.view()).error().to_string(), mismatch);
  EXPECT_EQ(MinMaxScaler{}.fit(two.view())->transform(three.view()).error().to_string(), mismatch);
  EXPECT_EQ(MaxAbsScaler{}.fit(two.view())->transform(three.view()).error().to_string(), mismatch);
  EXPECT_EQ(RobustScaler{}.fit(two.view())->transform(three.view()).error().to_string(), mismatch);
  // Zero rows transform to zero rows.
  EXPECT_EQ(StandardScaler{}.fit(two.view())->transform(empty.view())->rows, 0u);
}

TEST(MinMaxScaler, RangeAndConstantColumns) {
  auto model = MinMaxScaler{}.fit(column_of({0, 5, 10}).view());
  ASSERT_TRUE(model);
  // The factor is (1 - 0) / (10 - 0) = 0.1 and the offset 0, so 5 maps to 0.5. Values outside the
  // fitted range follow the same line, which is why 20 gives 2.
  expect_near(*model->transform(column_of({0, 5, 10}).view()), column_of({0, 0.5, 1}), 0.0);
  expect_near(*model->transform(column_of({20}).view()), column_of({2}), 0.0);  // no clipping

  auto constant = MinMaxScaler{-1, 1}.fit(column_of({3, 3}).view());
  // A column with no spread gets factor 0, so everything lands on the low end of the range: even
  // 7, not seen in fit, gives 7 * 0 - 1 = -1.
  EXPECT_EQ(constant->scale, std::vector<double>{0.0});
  expect_near(*constant->transform(column_of({3, 7}).view()), column_of({-1, -1}), 0.0);

  // A reversed range mirrors.
  auto reversed = MinMaxScaler{1, 0}.fit(column_of({0, 10}).view());
  // Here the factor is (0 - 1) / 10 = -0.1 and the offset 1, so 0 gives 1 and 10 gives -1 + 1 = 0.
  expect_near(*reversed->transform(column_of({0, 10}).view()), column_of({1, 0}), 0.0);

  const ParamMap params = MinMaxScaler{-1, 1}.get_params();
  EXPECT_EQ(params, (ParamMap{{"feature_range_max", 1.0}, {"feature_range_min", -1.0}}));
}

TEST(MaxAbsAndRobust, Statistics) {
  auto max_abs = MaxAbsScaler{}.fit(rows_of({{-4, 0}, {2, 0}}).view());
  // The sign is dropped before comparing, so -4 wins over 2 in the first column. The all-zero
  // second column gets scale 1 instead of 0.
  EXPECT_EQ(max_abs->scale, (std::vector<double>{4, 1}));
  expect_near(*max_abs->transform(rows_of({{-4, 0}, {2, 0}}).view()), rows_of({{-1, 0}, {0.5, 0}}), 0.0);

  auto robust = RobustScaler{}.fit(column_of({4, 1, 3, 2}).view());
  EXPECT_EQ(robust->center, std::vector<double>{2.5});
  // The input is unsorted on purpose. In order it is 1, 2, 3, 4, whose 25th and 75th percentiles
  // are 1.75 and 3.25, a range of 1.5.
  EXPECT_EQ(robust->scale, std::vector<double>{1.5});
  auto single = RobustScaler{}.fit(column_of({7}).view());
  EXPECT_EQ(single->center, std::vector<double>{7});
  // A single value has equal quartiles, and the zero range is replaced by 1.
  EXPECT_EQ(single->scale, std::vector<double>{1});
  // A low bound above the high one gives a negative scale.
  auto inverted = RobustScaler{75, 25, true, true}.fit(column_of({1, 2, 3, 4}).view());
  // The range is taken as high minus low without reordering: 1.75 - 3.25 = -1.5. Only a range of
  // exactly zero is replaced.
  EXPECT_EQ(inverted->scale, std::vector<double>{-1.5});

  // Keys in byte order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : RobustScaler{}.get_params()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"quantile_range_high", "quantile_range_low", "with_centering",
                                            "with_scaling"}));
  EXPECT_EQ(StandardScaler{}.get_params(), (ParamMap{{"with_mean", true}, {"with_std", true}}));
}

TEST(RobustScaler, SelectionAgreesWithSortedPercentiles) {
  const Matrix x = testing::noise(1001, 3, 7, 50.0);
  // Besides ordinary ranges, these reach past both ends, reverse the bounds, use a NaN bound, and
  // pick fractional ranks close to the median: with 1001 rows, 49.95 falls near rank 499.5 and
  // 50.05 near 500.5.
  const struct {
    double low, high;
  } ranges[] = {{25, 75}, {10, 90}, {0, 100}, {-5, 130}, {90, 10}, {49.95, 50.05}, {kNaN, 60}};
  for (const auto& r : ranges) {
    auto model = RobustScaler{r.low, r.high, true, true}.fit(x.view());
    for (std::size_t j = 0; j < 3; ++j) {
      std::vector<double> sorted = testing::column_values(x, j);
      std::sort(sorted.begin(), sorted.end());
      // Equality is exact, so however fit finds the ranks, it must interpolate between the same
      // two values, with the same rounding, as percentile does on the fully sorted column.
      EXPECT_EQ(model->center[j], percentile(sorted, 50)) << r.low << " " << r.high;
      const double range = percentile(sorted, r.high) - percentile(sorted, r.low);
      EXPECT_EQ(model->scale[j], range == 0.0 ? 1.0 : range) << r.low << " " << r.high;
    }
  }
}

TEST(Percentile, InterpolatesBetweenRanks) {
  // percentile expects its values already in ascending order. The rank is q / 100 * (n - 1): for q
  // = 25 and four values it is 0.75, giving 1 + 0.75 * (2 - 1) = 1.75. Ranks below the first or
  // past the last value are held at the ends.
  const std::vector<double> s{1, 2, 3, 4};
  const struct {
    double q, want;
  } cases[] = {{25, 1.75}, {75, 3.25}, {50, 2.5}, {-10, 1}, {150, 4}, {0, 1}, {100, 4}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(percentile(s, c.q), c.want) << c.q;
  // An empty list gives 0 instead of failing; RobustScaler's centre for a matrix without rows
  // agrees with this.
  EXPECT_EQ(percentile({}, 50), 0.0);
  EXPECT_EQ(percentile({9}, 10), 9.0);
  EXPECT_EQ(percentile(s, kNaN), 1.0);  // a NaN position reads the first value
}

TEST(RowTransforms, NormalizerAndBinarizer) {
  const Matrix row = rows_of({{3, -4}});
  // The row {3, -4} has largest magnitude 4, absolute sum 7 and Euclidean length 5. Dividing by
  // any of them keeps the signs.
  expect_near(Normalizer{NormKind::Max}.transform(row.view()), rows_of({{0.75, -1}}));
  expect_near(Normalizer{NormKind::L1}.transform(row.view()), rows_of({{3.0 / 7, -4.0 / 7}}));
  expect_near(Normalizer{NormKind::L2}.transform(row.view()), rows_of({{0.6, -0.8}}));
  // Zero and NaN-norm rows pass unchanged.
  expect_near(Normalizer{}.transform(rows_of({{0, 0}, {kNaN, 1}}).view()), rows_of({{0, 0}, {kNaN, 1}}));
  EXPECT_EQ(norm_kind_from_text("l2"), NormKind::L2);
  // Names match case-sensitively, and an unknown one gives nullopt instead of a default kind.
  EXPECT_EQ(norm_kind_from_text("L2"), std::nullopt);

  // The comparison is strict, so a value equal to the threshold gives 0. NaN compares false and
  // gives 0 too.
  expect_near(Binarizer{0.5}.transform(rows_of({{0.5, 0.6, kNaN, -1}}).view()), rows_of({{0, 1, 0, 0}}), 0.0);
  expect_near(Binarizer{}.transform(rows_of({{-1, 0, 0.5, kNaN}}).view()), rows_of({{0, 0, 1, 0}}), 0.0);
}

TEST(RowTransforms, NormalizerRowsAreScaledByTheirOwnOrderedNorm) {
  // Rows go through in blocks: each row's norm must still be its own, summed in
  // column order, whatever its neighbours hold (NaN, infinities, zeros) and
  // however many rows are left for the last block.
  Matrix x = testing::noise(11, 5, 9, 3.0);
  x(1, 2) = kNaN;
  for (std::size_t j = 0; j < 5; ++j) x(2, j) = 0.0;
  x(3, 0) = -0.0;
  x(5, 4) = kInf;
  // Squaring 1e300 overflows to infinity, so under L2 this row's norm is infinite and its finite
  // entries divide to zero. Under L1 and Max the norm stays finite.
  x(6, 1) = 1e300;
  x(6, 3) = 1e-300;
  // Starts at the last entry of the first row and steps backwards, so each row is read right to
  // left. The sums then add in the opposite order and may round differently, which the reference
  // loop must reproduce.
  const MatrixView reversed{x.data.data() + x.cols - 1, x.rows, x.cols, static_cast<std::ptrdiff_t>(x.cols), -1};
  for (const NormKind kind : {NormKind::L1, NormKind::L2, NormKind::Max}) {
    for (const MatrixView view : {x.view(), reversed}) {
      for (const std::size_t rows : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{11}}) {
        const MatrixView top{view.data, rows, view.cols, view.row_stride, view.col_stride};
        const Matrix got = Normalizer{kind}.transform(top);
        bool same = true;
        for (std::size_t i = 0; i < rows; ++i) {
          // Either starting zero gives the same sum once a magnitude is added, and neither passes
          // the norm > 0.0 test for a row of zeros.
          double norm = kind == NormKind::L1 ? -0.0 : 0.0;
          for (std::size_t j = 0; j < top.cols; ++j) {
            const double v = top(i, j);
            // Argument order matters for Max: std::max(norm, NaN) returns norm, so a NaN entry is
            // skipped and the rest of its row is still scaled. Under L1 and L2 the NaN enters the
            // sum and makes the norm NaN.
            norm = kind == NormKind::L1 ? norm + std::abs(v) : kind == NormKind::L2 ? norm + v * v
                                                                                    : std::max(norm, std::abs(v));
          }
          if (kind == NormKind::L2) norm = std::sqrt(norm);
          for (std::size_t j = 0; j < top.cols; ++j) {
            // A NaN norm fails this comparison just as zero does, so such rows are expected back
            // unchanged.
            const double want = norm > 0.0 ? top(i, j) / norm : top(i, j);
            // Comparing bytes lets NaN entries match and tells -0.0 from +0.0, which == would do
            // neither of.
            same = same && std::memcmp(&want, &got.data[i * top.cols + j], sizeof(double)) == 0;
          }
        }
        EXPECT_TRUE(same) << static_cast<int>(kind) << " rows " << rows << " stride " << view.col_stride;
      }
    }
  }
}

TEST(Scalers, StridedInputReadsInPlace) {
  // A transposed view: columns of the storage are the rows.
  const Matrix storage = rows_of({{1, 3}, {10, 30}});
  const MatrixView view = storage.view().transposed();
  auto model = StandardScaler{}.fit(view);
  // Read through the view, the rows are {1, 10} and {3, 30}. Ignoring the strides would give means
  // {5.5, 16.5} instead.
  EXPECT_EQ(model->mean, (std::vector<double>{2, 20}));
  expect_near(*model->transform(view), rows_of({{-1, -1}, {1, 1}}), 0.0);
}

TEST(Scalers, TransformIntoOverwritesAnyBufferAndRefusesWithoutWriting) {
  // Transposed storage (a strided view) over several row chunks.
  const Matrix storage = testing::noise(5, 9000, 4, 10.0);
  const MatrixView x = storage.view().transposed();
  const std::size_t size = x.rows * x.cols;
  auto check = [&](const auto& model, const char* name) {
    // NaN is unequal to everything, so an entry that transform_into left unwritten makes the
    // vector comparison below fail.
    std::vector<double> out(size, kNaN);
    ASSERT_TRUE(model.transform_into(x, out.data())) << name;
    EXPECT_TRUE(out == model.transform(x)->data) << name;
    std::vector<double> untouched(size, -7.0);
    // The untransposed storage has 9000 columns against the 5 fitted, so it must be refused. It
    // holds as many values as x, so the buffer is large enough either way, and the check that
    // follows shows the refusal came before any write.
    EXPECT_FALSE(model.transform_into(storage.view(), untouched.data())) << name;
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](double v) { return v == -7.0; })) << name;
  };
  check(*StandardScaler{}.fit(x), "standard");
  check(*StandardScaler{false, false}.fit(x), "standard, neither step");
  check(*MinMaxScaler{-1.0, 2.0}.fit(x), "minmax");
  check(*MaxAbsScaler{}.fit(x), "maxabs");
  check(*RobustScaler{}.fit(x), "robust");
  check(*RobustScaler{25.0, 75.0, false, true}.fit(x), "robust, scaling only");
  // Element by element, each operation rounded on its own: a wide or fused
  // kernel must give these same bits.
  auto standard = *StandardScaler{}.fit(x);
  auto minmax = *MinMaxScaler{-1.0, 2.0}.fit(x);
  std::vector<double> got_standard(size), got_minmax(size);
  ASSERT_TRUE(standard.transform_into(x, got_standard.data()));
  ASSERT_TRUE(minmax.transform_into(x, got_minmax.data()));
  bool standard_exact = true;
  bool minmax_exact = true;
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t j = 0; j < x.cols; ++j) {
      const volatile double centred = x(i, j) - standard.mean[j];
      standard_exact = standard_exact && got_standard[i * x.cols + j] == centred / standard.scale[j];
      // volatile forces the product to be rounded and stored before the addition. Without it the
      // compiler might fuse both into one operation with a single rounding, and the reference
      // could differ in the last bit.
      const volatile double scaled = x(i, j) * minmax.scale[j];
      minmax_exact = minmax_exact && got_minmax[i * x.cols + j] == scaled + minmax.min[j];
    }
  }
  EXPECT_TRUE(standard_exact);
  EXPECT_TRUE(minmax_exact);
  for (const NormKind kind : {NormKind::L1, NormKind::L2, NormKind::Max}) {
    std::vector<double> out(size, kNaN);
    // Normalizer has no fitted state, so it is used without a fit and its result is not tested for
    // an error.
    Normalizer{kind}.transform_into(x, out.data());
    EXPECT_TRUE(out == Normalizer{kind}.transform(x).data);
  }
}

TEST(Scalers, ColumnExtremesMatchOneSerialPass) {
  // Widths through every column block (8, 4, singles), rows over several
  // chunks, row-major and transposed storage; brute-force extremes as reference.
  for (const std::size_t cols : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{8}, std::size_t{13},
                                 std::size_t{20}}) {
    for (const std::size_t rows : {std::size_t{1}, std::size_t{1024}, std::size_t{3001}}) {
      Matrix storage = testing::noise(rows, cols, static_cast<unsigned>(cols + rows), 50.0);
      // Puts a negative zero in the middle of the data; in the 1 by 1 case it is the only value.
      storage.data[storage.data.size() / 2] = -0.0;
      Matrix transposed_storage(cols, rows);
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) transposed_storage.data[j * rows + i] = storage.data[i * cols + j];
      for (const MatrixView view : {storage.view(), transposed_storage.view().transposed()}) {
        auto minmax = MinMaxScaler{}.fit(view);
        auto maxabs = MaxAbsScaler{}.fit(view);
        ASSERT_TRUE(minmax && maxabs);
        for (std::size_t j = 0; j < cols; ++j) {
          // The minimum and maximum start from the column's own first row, since zero would be
          // wrong for a column of one sign. Starting the magnitude at zero is fine because it
          // cannot be lower.
          double lo = storage.data[j];
          double hi = lo;
          double top = 0.0;
          for (std::size_t i = 0; i < rows; ++i) {
            const double v = storage.data[i * cols + j];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            top = std::max(top, std::abs(v));
          }
          EXPECT_EQ(minmax->data_min[j], lo) << cols << "x" << rows << " column " << j;
          EXPECT_EQ(minmax->data_max[j], hi) << cols << "x" << rows << " column " << j;
          EXPECT_EQ(maxabs->max_abs[j], top) << cols << "x" << rows << " column " << j;
        }
      }
      // A value that is not finite in the last row of the last column, past the
      // first chunks, is still refused, NaN and Inf each with their own text.
      for (const double bad : {kNaN, -kInf}) {
        // A fresh copy for each bad value, so the NaN of the first pass is gone when the infinity
        // is tried.
        Matrix spoiled = storage;
        spoiled.data.back() = bad;
        const std::string want = std::isnan(bad) ? "NaN" : "Inf";
        auto a = MinMaxScaler{}.fit(spoiled.view());
        auto b = MaxAbsScaler{}.fit(spoiled.view());
        // Fails if either fit succeeded, so both errors exist before their texts are read.
        ASSERT_FALSE(a || b);
        EXPECT_NE(a.error().to_string().find(want), std::string::npos) << a.error().to_string();
        EXPECT_EQ(a.error().to_string(), b.error().to_string());
      }
    }
  }
  // Zeros of either sign give +0.0 and a unit scale; no rows keep the finite rule.
  auto zeros = MaxAbsScaler{}.fit(rows_of({{-0.0, 0.0}, {-0.0, -0.0}}).view());
  // A negative zero must not survive as the largest magnitude; value equality could not show this,
  // so the sign bit is read.
  EXPECT_FALSE(std::signbit(zeros->max_abs[0]));
  EXPECT_EQ(zeros->scale, (std::vector<double>{1.0, 1.0}));
  auto none = MaxAbsScaler{}.fit(Matrix(0, 2).view());
  EXPECT_EQ(none->max_abs, (std::vector<double>{0.0, 0.0}));
}

TEST(Scalers, ResultsDoNotDependOnThreads) {
  const Matrix x = testing::noise(20000, 7, 3, 100.0);
  // Fitting and transforming both happen inside the callable, so each thread count governs the
  // whole path and not just the final step.
  auto run = [&] {
    auto standard = StandardScaler{}.fit_transform(x.view());
    auto robust = RobustScaler{}.fit_transform(x.view());
    Matrix normal = Normalizer{}.transform(x.view());
    auto minmax = MinMaxScaler{}.fit_transform(x.view());
    auto maxabs = MaxAbsScaler{}.fit_transform(x.view());
    return std::make_tuple(standard->output, robust->output, normal, minmax->output, maxabs->output);
  };
  std::tuple<Matrix, Matrix, Matrix, Matrix, Matrix> one, eight;
  parallel::run_with_threads(1, [&] { one = run(); });
  parallel::run_with_threads(8, [&] { eight = run(); });
  // Compared without a tolerance: partial results must be combined in an order that does not
  // depend on how many threads ran.
  EXPECT_TRUE(one == eight);
}

}  // namespace
}  // namespace rudivir::ml
