/*
 * Checks isotonic regression and the classifier calibration built on it by comparing fitted knots,
 * predictions and error texts with expected values. Small hand-worked tables fix the knots, while
 * two slow reference routines, a bisection lookup and a repeated-pass pooling, supply the answers
 * for random data. Many comparisons are exact, so a change in the order of floating-point
 * operations can fail a test even when the mathematics is unchanged. Long batches run with one and
 * with eight threads and must give identical results. The random cases draw from fixed seeds, so
 * adding or moving a draw changes the data that follows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/tests/flipping_writer.h"
#include "ml/misc/calibration.h"
#include "ml/misc/isotonic.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::view_of;

// A failed fit is recorded with its error text but does not stop the test: the caller gets a
// default model, which reports itself as not fitted when asked for a prediction.
FittedIsotonicRegression fit(std::vector<double> x, std::vector<double> y, bool increasing = true,
                             OutOfBounds mode = OutOfBounds::Clip) {
  auto fitted = IsotonicRegression{increasing, mode}.fit(view_of(x), view_of(y));
  EXPECT_TRUE(fitted) << error_text(fitted);
  return fitted ? *fitted : FittedIsotonicRegression{};
}

// In the first row 3 and 2 are out of order, so they pool to 2.5 at the midpoint x = 2.5. A query
// at 2 then lies on the segment from (1, 1) to (2.5, 2.5) and gives 2. With a decreasing fit the
// same data pools completely to the mean 2.5, kept as two knots at the ends of the range.
TEST(IsotonicTest, KnotsAndPredictions) {
  const struct {
    std::vector<double> x, y;
    bool increasing;
    std::vector<double> knots_x, knots_y;
    std::vector<std::pair<double, double>> predictions;
  } cases[] = {
      {{1, 2, 3, 4}, {1, 3, 2, 4}, true, {1, 2.5, 4}, {1, 2.5, 4}, {{2, 2}, {3, 3}, {0, 1}, {9, 4}}},
      {{1, 2, 3, 4}, {1, 3, 2, 4}, false, {1, 4}, {2.5, 2.5}, {{0, 2.5}, {2, 2.5}}},
      {{3}, {7}, true, {3}, {7}, {{3, 7}, {2, 7}}},
      {{2, 2}, {3, 1}, true, {2}, {2}, {{2, 2}}},
      {{1, 1, 1}, {1, 2, 3}, true, {1, 1, 1}, {1, 2, 3}, {{1, 2.5}}},
      // Equal x keep their input order before pooling: [3, 1] pools, [1, 3] does not.
      {{0, 5, 5, 9}, {0, 3, 1, 9}, true, {0, 5, 9}, {0, 2, 9}, {{5, 2}}},
      {{0, 5, 5, 9}, {0, 1, 3, 9}, true, {0, 5, 5, 9}, {0, 1, 3, 9}, {{5, 3}, {7, 6}}},
      // Unsorted input.
      {{4, 1, 3, 2}, {4, 1, 2, 3}, true, {1, 2.5, 4}, {1, 2.5, 4}, {{2.5, 2.5}}},
  };
  for (const auto& c : cases) {
    const FittedIsotonicRegression m = fit(c.x, c.y, c.increasing);
    EXPECT_EQ(m.x_thresholds, c.knots_x);
    EXPECT_EQ(m.y_thresholds, c.knots_y);
    // The knots above are compared exactly, while interpolated values are allowed a few units in
    // the last place. Where x repeats, the last knot not above v starts the segment, so with knots
    // at 5 of height 1 and 3 a query at 5 gives 3.
    for (auto [v, expected] : c.predictions) EXPECT_DOUBLE_EQ(*m.predict_one(v), expected) << "at " << v;
  }
}

// Interpolation between the knots found by plain bisection.
double bisected(const FittedIsotonicRegression& m, double v) {
  const auto& x = m.x_thresholds;
  const auto& y = m.y_thresholds;
  // Needs at least one knot, because the subtraction wraps around on an empty vector. A v equal to
  // a knot moves lo, so among repeated knots the search settles on the last one that still leaves
  // hi to its right.
  std::size_t lo = 0, hi = x.size() - 1;
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    (x[mid] > v ? hi : lo) = mid;
  }
  // Two knots at the same x would divide zero by zero, so their heights are averaged. For x = {1,
  // 1, 1} and y = {1, 2, 3} the search ends on the last two knots and returns 2.5.
  if (std::abs(x[hi] - x[lo]) < 2.220446049250313e-16) return (y[lo] + y[hi]) * 0.5;
  return y[lo] + (v - x[lo]) / (x[hi] - x[lo]) * (y[hi] - y[lo]);
}

TEST(IsotonicTest, BatchPredictionsInterpolateBetweenBisectedKnots) {
  ChaChaRng rng = seeded_rng(61);
  const struct {
    const char* name;
    std::size_t n;
    double x_grid;  // x drawn from multiples of this (0: continuous), so knots repeat
    bool clustered;  // x crowded towards the low end
  } cases[] = {{"continuous", 3000, 0.0, false},
               {"coarse grid", 3000, 0.25, false},
               {"clustered", 3000, 0.0, true},
               {"two points", 2, 0.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(c.n), y(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      // The draws happen in a fixed order, x before its noise, and all cases share one generator,
      // so inserting a case changes the data of the cases after it.
      x[i] = uniform01(rng) * 10.0;
      // Rounds down to the grid: 7.6 / 0.25 = 30.4, floored to 30, gives 7.5. With 3000 samples on
      // about 40 grid points, many x values coincide.
      if (c.x_grid > 0) x[i] = std::floor(x[i] / c.x_grid) * c.x_grid;
      // The exponential maps 0..10 to roughly 0.00045..10. Half of the draws end up below exp(5) /
      // 2202, about 0.067, which leaves knots very unevenly spaced.
      if (c.clustered) x[i] = std::exp(x[i]) / 2202.0;
      // Noise of up to 3 puts many neighbouring targets out of order, so the fit has something to
      // pool.
      y[i] = x[i] + 3.0 * uniform01(rng);
    }
    const FittedIsotonicRegression m = fit(x, y);
    // The reference lookup needs knots to search between, so the case stops here if the fit
    // returned fewer than two.
    ASSERT_GE(m.x_thresholds.size(), 2u);
    // Unordered queries, every knot, both ends and values past them, in one long
    // batch; a short batch gives each value's own prediction.
    std::vector<double> queries = m.x_thresholds;
    const double span = m.x_thresholds.back() - m.x_thresholds.front();
    // The factor runs from -0.1 to 1.1, so queries reach a tenth of the span beyond either end and
    // also exercise the clipping.
    for (int i = 0; i < 20000; ++i)
      queries.push_back(m.x_thresholds.front() + (uniform01(rng) * 1.2 - 0.1) * span);
    // These queries sit on a knot or just above it. 1 + 1e-16 rounds back to 1, but 1 + 2e-16
    // rounds to the next double, so one query in three lands barely past a positive knot, where a
    // wrong choice of segment would show.
    for (int i = 0; i < 20000; ++i) queries.push_back(m.x_thresholds[i % m.x_thresholds.size()] * (1 + 1e-16 * (i % 3)));
    // Skips the leading knots and takes the first seven random queries, so the short batch is not
    // in sorted order.
    const std::vector<double> few(queries.begin() + static_cast<std::ptrdiff_t>(m.x_thresholds.size()),
                                  queries.begin() + static_cast<std::ptrdiff_t>(m.x_thresholds.size()) + 7);
    const std::vector<double> few_values = *m.predict(view_of(few));
    for (std::size_t i = 0; i < few.size(); ++i) EXPECT_EQ(few_values[i], *m.predict_one(few[i]));
    std::vector<double> one, eight;
    parallel::run_with_threads(1, [&] { one = *m.predict(view_of(queries)); });
    parallel::run_with_threads(8, [&] { eight = *m.predict(view_of(queries)); });
    EXPECT_EQ(one, eight);
    const double lowest = m.x_thresholds.front(), highest = m.x_thresholds.back();
    // Values strictly outside the range take the end heights; the two ends themselves go through
    // the bisection. The comparison is exact, so the library must interpolate with the same
    // formula and rounding as the reference. The assertion ends the test at the first mismatch
    // instead of reporting thousands.
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const double v = queries[i];
      const double want = v < lowest ? m.y_thresholds.front() : v > highest ? m.y_thresholds.back() : bisected(m, v);
      ASSERT_EQ(one[i], want) << "at " << v;
    }
  }
}

TEST(IsotonicTest, OutOfRangeModesAndErrors) {
  const FittedIsotonicRegression clip = fit({3}, {7});
  EXPECT_EQ(*clip.predict_one(NAN), 7.0);  // NaN counts as above the range
  // The same out-of-range query, 2 against a single knot at 3, yields a NaN value in this mode and
  // an error in the strict mode below. Neither mode falls back to the end height 7.
  EXPECT_TRUE(std::isnan(*fit({3}, {7}, true, OutOfBounds::Nan).predict_one(2)));
  const FittedIsotonicRegression strict = fit({3}, {7}, true, OutOfBounds::Error);
  EXPECT_EQ(error_text(strict.predict_one(2)), "invalid input: input 2 is outside training range [3, 3]");
  EXPECT_EQ(error_text(fit({0.5, 1.25}, {1, 2}, true, OutOfBounds::Error).predict_one(2.5)),
            "invalid input: input 2.5 is outside training range [0.5, 1.25]");
  // One value outside the range fails the whole batch, and the message names that value rather
  // than its position.
  const std::vector<double> values = {3, 2, 3};
  EXPECT_EQ(error_text(strict.predict(view_of(values))), "invalid input: input 2 is outside training range [3, 3]");
  EXPECT_EQ(error_text(FittedIsotonicRegression{}.predict_one(1)),
            "this IsotonicRegression instance is not fitted yet — call fit() first");
  const struct {
    std::vector<double> x, y;
    const char* text;
  } cases[] = {
      {{1, 2}, {1}, "dimension mismatch: expected x has 2 samples, got y has 1 samples"},
      {{}, {}, "invalid input: x has 0 samples"},
      {{1, NAN}, {1, 2}, "invalid input: input contains NaN — preprocess with imputation or removal"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(IsotonicRegression{}.fit(view_of(c.x), view_of(c.y))), c.text);
}

// The pooling written as in its definition: whole passes of forward merges,
// repeated until a pass merges nothing.
std::vector<double> literal_pooling(const std::vector<double>& ys) {
  std::vector<std::pair<double, double>> blocks;
  for (double v : ys) blocks.push_back({v, 1});
  // Each block keeps its sum and its weight as doubles for the mean, while this vector counts the
  // same samples as integers, for expanding the blocks again at the end.
  std::vector<std::size_t> sizes(ys.size(), 1);
  bool merged = true;
  while (merged) {
    merged = false;
    std::vector<std::pair<double, double>> next;
    std::vector<std::size_t> next_sizes;
    for (std::size_t i = 0; i < blocks.size();) {
      auto current = blocks[i];
      std::size_t size = sizes[i];
      std::size_t j = i + 1;
      // The comparison is strict, so equal means stay in separate blocks. The running mean falls
      // as blocks join, and a block accepted early may need another pass. {0, 10, 0, 10, 0, 10,
      // -50} becomes the means 0, 5, 5, -20, then 0, 5, -7.5, then 0, -10/3, then -20/7, and a
      // fifth pass finds nothing to merge.
      while (j < blocks.size() && blocks[j].first / blocks[j].second < current.first / current.second) {
        current.first += blocks[j].first;
        current.second += blocks[j].second;
        size += sizes[j];
        merged = true;
        ++j;
      }
      next.push_back(current);
      next_sizes.push_back(size);
      i = j;
    }
    blocks = std::move(next);
    sizes = std::move(next_sizes);
  }
  // Writes each block's mean once per sample it absorbed, so the result has the same length as the
  // input and can be indexed by sample.
  std::vector<double> fitted;
  for (std::size_t b = 0; b < blocks.size(); ++b)
    fitted.insert(fitted.end(), sizes[b], blocks[b].first / blocks[b].second);
  return fitted;
}

TEST(IsotonicTest, OnePassPoolingMatchesRepeatedPasses) {
  // Values on a grid of eighths keep every sum exact, so both orders of adding agree.
  std::vector<std::vector<double>> inputs = {
      {5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}, {3, 1, 3, 1, 3, 1}, {0, 10, 0, 10, 0, 10, -50},
      {1, 1, 1, 0, 0, 0}, {9, 0, 0, 0, 0, 0, 0, 0, 8}, {2, 2, 1, 1, 3, 0, 4, -1},
  };
  ChaChaRng rng = seeded_rng(17);
  for (int t = 0; t < 200; ++t) {
    // Lengths run from 1 to 40, so single-sample inputs can occur, and the values from -5 to 4.875
    // repeat often enough to give ties.
    std::vector<double> v(1 + uniform_below(rng, 40));
    for (double& e : v) e = static_cast<double>(uniform_below(rng, 80)) / 8.0 - 5.0;
    inputs.push_back(std::move(v));
  }
  for (const std::vector<double>& y : inputs) {
    std::vector<double> x(y.size());
    std::iota(x.begin(), x.end(), 0.0);
    const FittedIsotonicRegression m = fit(x, y);
    // The knots of the literal pooling.
    const std::vector<double> fitted = literal_pooling(y);
    std::vector<double> knots_x, knots_y;
    const std::size_t n = y.size();
    // Neighbouring samples with the same level form one knot, even if they came from separate
    // blocks: {3, 1, 3, 1, 3, 1} pools to three blocks of mean 2 and still gives one run.
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i;
      while (j + 1 < n && std::abs(fitted[j + 1] - fitted[i]) < 2.220446049250313e-16) ++j;
      // The first and last knots are pinned to the ends of the data so that the fitted range
      // covers all samples; an inner run sits at its midpoint. Levels {1, 2.5, 2.5, 4} over x =
      // 0..3 give knots at 0, 1.5 and 3.
      knots_x.push_back(i == 0 ? x[0] : (j == n - 1 ? x[n - 1] : (x[i] + x[j]) * 0.5));
      knots_y.push_back(fitted[i]);
      i = j + 1;
    }
    // A completely flat fit needs a knot at each end, or its range would shrink to x[0]. A single
    // sample keeps its one knot.
    if (n > 1 && knots_x.size() == 1) {
      knots_x = {x[0], x[n - 1]};
      knots_y = {knots_y[0], knots_y[0]};
    }
    EXPECT_EQ(m.x_thresholds, knots_x);
    EXPECT_EQ(m.y_thresholds, knots_y);
  }
}

TEST(IsotonicTest, ALongDescentPoolsInLinearTime) {
  // Each y is below the one before it, so all million samples merge into one block. Its mean is (1
  // + 1000000) / 2 = 500000.5, held by two knots. A method that rescans merged blocks would be
  // slowest on this shape.
  std::vector<double> x(1'000'000), y(1'000'000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<double>(i);
    y[i] = static_cast<double>(x.size() - i);
  }
  const FittedIsotonicRegression m = fit(x, y);
  ASSERT_EQ(m.x_thresholds.size(), 2u);
  EXPECT_DOUBLE_EQ(m.y_thresholds[0], 500000.5);
}

TEST(CalibrationTest, FoldsAreContiguousAndFittedOnTheirOwnSamples) {
  std::vector<double> values(12), targets(12);
  // The value equals the sample index, so the first and last knots of a calibrator show which
  // samples its fold held. Alternating targets put both classes in each fold.
  for (std::size_t i = 0; i < 12; ++i) {
    values[i] = static_cast<double>(i);
    targets[i] = i % 2 == 0 ? 0.0 : 1.0;
  }
  const struct {
    std::uint64_t cv;
    std::size_t n;
    std::vector<std::pair<double, double>> ranges;
  } cases[] = {
      {5, 12, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 11}}},
      {5, 4, {{0, 3}}},
      {1, 12, {{0, 11}}},
      {0, 12, {{0, 11}}},
  };
  // With 12 samples and 5 folds, 12 / 5 gives 2 per fold and the last fold takes the remaining 4,
  // samples 8 to 11. Four samples are too few for 5 folds and are fitted as one, as are cv 1 and
  // cv 0.
  for (const auto& c : cases) {
    const std::vector<double> v(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(c.n));
    const std::vector<double> t(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(c.n));
    auto fitted = CalibratedClassifierCV{CalibrationMethod::Isotonic, c.cv}.fit(view_of(v), view_of(t));
    ASSERT_TRUE(fitted);
    ASSERT_EQ(fitted->calibrators.size(), c.ranges.size()) << "cv " << c.cv;
    for (std::size_t f = 0; f < c.ranges.size(); ++f) {
      const auto& iso = std::get<FittedIsotonicRegression>(fitted->calibrators[f]);
      EXPECT_EQ(iso.x_thresholds.front(), c.ranges[f].first);
      EXPECT_EQ(iso.x_thresholds.back(), c.ranges[f].second);
    }
    const Matrix p = fitted->predict_proba(view_of(std::vector<double>{-5, 0.5, 3, 40}));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(p(i, 0) + p(i, 1), 1.0);
  }
  // Beyond a fold's range its isotonic calibrator takes the end value.
  auto one = CalibratedClassifierCV{CalibrationMethod::Isotonic, 1}.fit(view_of(values), view_of(targets));
  // Pooling the alternating targets leaves 0 at the first sample, 0.5 through the middle and 1 at
  // the last, so the clipped ends are exactly 1 and 0.
  EXPECT_EQ(one->predict_proba(view_of(std::vector<double>{100}))(0, 1), 1.0);
  EXPECT_EQ(one->predict_proba(view_of(std::vector<double>{-100}))(0, 1), 0.0);
}

TEST(CalibrationTest, LongBatchesAverageTheCalibratorsOfEveryValue) {
  ChaChaRng rng = seeded_rng(62);
  std::vector<double> f(400), y(400), batch(20000);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = uniform01(rng) * 6.0 - 3.0;
    // The noise lies between -1 and 1, so classes overlap near zero, while scores beyond 1 on
    // either side have a fixed label. The batch below runs from -4 to 4 and so also asks for
    // values outside the training range of -3 to 3.
    y[i] = f[i] + uniform01(rng) * 2.0 - 1.0 > 0 ? 1.0 : 0.0;
  }
  for (double& v : batch) v = uniform01(rng) * 8.0 - 4.0;
  for (CalibrationMethod method : {CalibrationMethod::Sigmoid, CalibrationMethod::Isotonic}) {
    const FittedCalibratedClassifier model = *CalibratedClassifierCV{method, 3}.fit(view_of(f), view_of(y));
    Matrix one, eight;
    parallel::run_with_threads(1, [&] { one = model.predict_proba(view_of(batch)); });
    parallel::run_with_threads(8, [&] { eight = model.predict_proba(view_of(batch)); });
    EXPECT_EQ(one, eight);
    // Checks 199 rows spread over the batch, because predicting each row alone is slow. A row must
    // not depend on what else is in its batch, and the first column must equal one minus the
    // second to the last bit.
    for (std::size_t i = 0; i < batch.size(); i += 101) {
      const Matrix alone = model.predict_proba(view_of(std::vector<double>{batch[i]}));
      EXPECT_EQ(alone(0, 1), one(i, 1)) << i;
      EXPECT_EQ(one(i, 0), 1.0 - one(i, 1));
    }
  }
}

TEST(CalibrationTest, SigmoidAndErrors) {
  // All positive: the start is b = ln(1 / (N+ + 1)) and Newton still stops.
  const std::vector<double> values = {0.5, 1, 1.5, 2};
  // With four positives the start is ln(1 / 5), about -1.609. There are no negatives to hold the
  // intercept back, so the check is that it stays finite.
  auto all_positive = fit_calibrator(CalibrationMethod::Sigmoid, view_of(values), view_of(std::vector<double>(4, 1)));
  ASSERT_TRUE(all_positive);
  EXPECT_TRUE(std::isfinite(std::get<SigmoidCalibrator>(*all_positive).b));
  // A separable set: the probability rises with the decision value.
  const std::vector<double> f = {-3, -2, -1.5, -1, 0.2, 1, 2, 2.5, 0.5, -0.5};
  const std::vector<double> y = {0, 0, 0, 0, 1, 1, 1, 1, 0, 1};
  auto sigmoid = CalibratedClassifierCV{CalibrationMethod::Sigmoid, 1}.fit(view_of(f), view_of(y));
  ASSERT_TRUE(sigmoid);
  const Matrix p = sigmoid->predict_proba(view_of(std::vector<double>{-3, 0, 3}));
  EXPECT_LT(p(0, 1), p(1, 1));
  EXPECT_LT(p(1, 1), p(2, 1));
  // Ties the sign convention to the order checked above: here a positive slope means that larger
  // decision values give larger probabilities.
  EXPECT_GT(std::get<SigmoidCalibrator>(sigmoid->calibrators[0]).a, 0.0);

  // Called directly, the calibrator reports empty input in its own words; through the
  // cross-validating wrapper, the table below expects a message with the sample count instead.
  EXPECT_EQ(error_text(fit_calibrator(CalibrationMethod::Sigmoid, VectorView{}, VectorView{})),
            "invalid input: empty decision values");
  const struct {
    std::vector<double> f, y;
    const char* text;
  } cases[] = {
      {{1, 2}, {1}, "dimension mismatch: expected decision_values has 2 samples, got y has 1 samples"},
      {{}, {}, "invalid input: decision_values has 0 samples"},
      {{1, NAN, 2}, {0, 1, 1}, "invalid input: input contains NaN — preprocess with imputation or removal"},
  };
  for (const auto& c : cases)
    for (CalibrationMethod method : {CalibrationMethod::Sigmoid, CalibrationMethod::Isotonic})
      EXPECT_EQ(error_text(CalibratedClassifierCV{method, 1}.fit(view_of(c.f), view_of(c.y))), c.text);
}

// An input changed while the fit runs (another thread writing the caller's
// buffer) is read once, so the sort of the inputs sees one consistent order.
TEST(IsotonicTest, InputChangedDuringTheFitIsReadOnce) {
  std::vector<double> x(1000), y(1000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The fractional parts are scattered over 0..1, so the fit has real sorting to do, and y = 2x
    // leaves the unchanged samples in increasing order.
    x[i] = std::fmod(static_cast<double>(i) * 0.7548776662, 1.0);
    y[i] = x[i] * 2.0;
  }
  // Both written values lie far outside 0..1, so x[0] belongs either first or last in the order.
  // The writer is declared after x and is therefore destroyed before the buffer it refers to.
  test::FlippingWriter flip(x[0], -1e15, 1e15);
  for (int round = 0; round < 100; ++round) {
    auto fitted = IsotonicRegression{}.fit(view_of(x), view_of(y));
    ASSERT_TRUE(fitted) << error_text(fitted);
    ASSERT_TRUE(std::ranges::is_sorted(fitted->x_thresholds));
  }
}

}  // namespace
}  // namespace rudivir::ml
