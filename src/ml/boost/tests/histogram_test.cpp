#include "ml/boost/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ml/boost/internal/binning.h"
#include "ml/boost/internal/hist_grow.h"
#include "ml/boost/internal/packed_histogram.h"
#include "ml/boost/internal/signed_probability.h"
#include "ml/core/order_key.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::size_t> all(std::size_t n) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

TEST(Binning, ColumnsTable) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::uint8_t max_bins;
    bool uniform;
    std::vector<double> thresholds;
    std::vector<std::uint8_t> bins;
    std::uint8_t n_bins;
    bool has_missing;
  };
  const double after_one = std::nextafter(1.0, 2.0);
  const double most = std::numeric_limits<double>::max();
  const Case cases[] = {
      // Up to the budget's count of distinct values: a bin each, cut halfway.
      {"a bin per value", {1, 2, 3, 4}, 255, false, {1.5, 2.5, 3.5}, {0, 1, 2, 3}, 4, false},
      {"flag", {0, 1, 1, 0, 1}, 255, false, {0.5}, {0, 1, 1, 0, 1}, 2, false},
      {"unsorted with repeats", {3, 1, 3, 2, 1}, 255, false, {1.5, 2.5}, {2, 0, 2, 1, 0}, 3, false},
      {"as many values as bins", {1, 2, 3}, 3, false, {1.5, 2.5}, {0, 1, 2}, 3, false},
      {"neighbouring doubles", {after_one, 1}, 255, false, {1}, {1, 0}, 2, false},
      {"far apart", {most, -most}, 255, false, {0}, {1, 0}, 2, false},
      {"equal width, few values", {1, 2, 3, 4}, 255, true, {1.5, 2.5, 3.5}, {0, 1, 2, 3}, 4, false},
      // More values than bins: the quantile (or equal-width) rule.
      {"one value past the budget", {1, 2, 3, 4}, 3, false, {2, 3}, {0, 0, 1, 2}, 3, false},
      {"budget 3", {1, 2, 3, 4, 5}, 3, false, {2, 4}, {0, 0, 1, 1, 2}, 3, false},
      {"equal width", {1, 2, 3, 4, 5}, 3, true, {1 + 4.0 / 3, 1 + 8.0 / 3}, {0, 0, 1, 2, 2}, 3, false},
      {"budget 0", {1, 2, 3}, 0, false, {}, {0, 0, 0}, 1, false},
      // NaN alone in the last bin, behind a threshold of +inf.
      {"missing", {1, 2, kNaN}, 255, false, {1.5, kInf}, {0, 1, 2}, 3, true},
      {"missing, a bin per value", {1, 2, kNaN}, 3, false, {1.5, kInf}, {0, 1, 2}, 3, true},
      {"missing, quantiles", {1, 2, 3, kNaN}, 3, false, {2, kInf}, {0, 0, 1, 2}, 3, true},
      {"missing, budget 2", {1, 2, kNaN}, 2, false, {kInf}, {0, 0, 1}, 2, true},
      {"missing, budget 1", {1, 2, kNaN}, 1, false, {}, {0, 0, 0}, 1, true},
      {"missing with infinities", {kInf, 1, kNaN, -kInf}, 255, false, {kInf}, {0, 0, 1, 0}, 2, true},
      {"only missing", {kNaN, kNaN}, 255, false, {}, {0, 0}, 1, true},
      {"constant", {5, 5, 5}, 255, false, {}, {0, 0, 0}, 1, false},
      {"infinities", {-kInf, 1, 2, kInf}, 255, false, {1.5}, {0, 0, 1, 1}, 2, false},
  };
  for (const Case& c : cases) {
    const Matrix x = test::column(c.values);
    const BinnedMatrix b = bin_features(x.view(), c.max_bins, c.uniform);
    ASSERT_EQ(b.n_features, 1u) << c.name;
    EXPECT_EQ(b.n_rows, c.values.size()) << c.name;
    EXPECT_EQ(b.bin_infos[0].thresholds, c.thresholds) << c.name;
    EXPECT_EQ(b.columns[0], c.bins) << c.name;
    EXPECT_EQ(b.bin_infos[0].n_bins, c.n_bins) << c.name;
    EXPECT_EQ(b.bin_infos[0].has_missing, c.has_missing) << c.name;
    // The prediction side maps every training value to its training bin.
    for (std::size_t i = 0; i < c.values.size(); ++i)
      EXPECT_EQ(b.bin_infos[0].bin_of(c.values[i]), c.bins[i]) << c.name << " row " << i;
  }
}

TEST(Binning, PredictionSideLookup) {
  const BinInfo with_missing{{2.0, 3.0, 3.0}, true, 4};
  const BinInfo without{{2.0, 3.0, 3.0}, false, 4};
  const BinInfo none{{}, false, 1};
  EXPECT_EQ(with_missing.bin_of(kNaN), 3);
  EXPECT_EQ(without.bin_of(kNaN), 0);
  EXPECT_EQ(none.bin_of(kNaN), 0);
  EXPECT_EQ(none.bin_of(7.0), 0);
  EXPECT_EQ(without.bin_of(-kInf), 0);
  EXPECT_EQ(without.bin_of(kInf), 3);
  EXPECT_EQ(without.bin_of(2.5), 1);
  EXPECT_EQ(without.bin_of(3.0), 1);
  EXPECT_EQ(without.bin_of(3.5), 3);
}

TEST(Binning, ManyDistinctValuesUseTheWholeBudget) {
  std::vector<double> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>((i * 7919) % 1000);
  values[3] = kNaN;
  const Matrix x = test::column(values);
  const BinnedMatrix b = bin_features(x.view(), 255, false);
  EXPECT_EQ(b.bin_infos[0].thresholds.size(), 254u);
  EXPECT_EQ(b.bin_infos[0].thresholds.back(), kInf);
  EXPECT_EQ(b.bin_infos[0].n_bins, 255);
  EXPECT_EQ(b.columns[0][3], 254);
  EXPECT_TRUE(std::is_sorted(b.bin_infos[0].thresholds.begin(), b.bin_infos[0].thresholds.end()));
}

TEST(Binning, TheBinPerValueRuleHoldsUpToTheBudget) {
  // n distinct values in row order 0, 1, ..., n - 1 (times a step), with NaN in
  // some columns: up to the budget every value has a bin of its own.
  for (const bool with_missing : {false, true}) {
    for (const std::size_t n : {std::size_t{2}, std::size_t{8}, std::size_t{254}, std::size_t{255}, std::size_t{256}}) {
      std::vector<double> values(n);
      for (std::size_t i = 0; i < n; ++i) values[i] = 0.25 * static_cast<double>(i) - 3.0;
      if (with_missing) values.push_back(kNaN);
      const BinnedMatrix b = bin_features(test::column(values).view(), 255, false);
      const std::size_t value_bins = with_missing ? 254 : 255;
      const std::string where = std::to_string(n) + (with_missing ? " values and NaN" : " values");
      const std::vector<std::uint8_t>& bins = b.columns[0];
      if (n <= value_bins) {
        EXPECT_EQ(b.bin_infos[0].n_bins, n + (with_missing ? 1 : 0)) << where;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bins[i], i) << where;
        for (std::size_t i = 0; i + 1 < n; ++i)
          EXPECT_EQ(b.bin_infos[0].thresholds[i], 0.25 * static_cast<double>(i) - 2.875) << where;
      } else {
        // The quantile rule: some neighbours share a bin.
        EXPECT_EQ(b.bin_infos[0].n_bins, 255) << where;
        EXPECT_LT(std::set<std::uint8_t>(bins.begin(), bins.begin() + n).size(), n) << where;
      }
      if (with_missing) {
        EXPECT_EQ(bins.back(), b.bin_infos[0].n_bins - 1) << where;
      }
    }
  }
}

// The thresholds of sorted distinct finite values as the comments define them:
// halfway between neighbours when each value fits a bin, else at their quantile
// positions (or equally spaced), and +inf last for a column with NaN.
BinInfo reference_info(const std::vector<double>& finite, bool has_missing, std::uint8_t max_bins, bool uniform) {
  const std::size_t m = finite.size();
  std::size_t budget = max_bins;
  if (has_missing && budget > 0) --budget;
  if (budget > 0) --budget;
  const std::size_t h = m == 0 ? 0 : std::min(m - 1, budget);
  BinInfo info;
  info.has_missing = has_missing;
  if (m > 0 && m - 1 <= budget) {
    for (std::size_t k = 0; k + 1 < m; ++k) {
      double mid = finite[k] / 2 + finite[k + 1] / 2;
      if (mid == 0) mid = 0.0;
      info.thresholds.push_back(mid >= finite[k] && mid < finite[k + 1] ? mid : finite[k]);
    }
  } else {
    for (std::size_t k = 1; k <= h; ++k) {
      if (uniform) {
        info.thresholds.push_back(finite[0] + static_cast<double>(k) * (finite[m - 1] - finite[0]) /
                                                  static_cast<double>(h + 1));
      } else {
        const double share = static_cast<double>(k) / static_cast<double>(h + 1);
        info.thresholds.push_back(finite[static_cast<std::size_t>(std::round(share * static_cast<double>(m - 1)))]);
      }
    }
  }
  if (has_missing && m > 0 && max_bins >= 2) info.thresholds.push_back(kInf);
  info.n_bins = static_cast<std::uint8_t>(info.thresholds.size() + 1);
  return info;
}

TEST(Binning, LongColumnsMatchTheDefinition) {
  // Long columns take another sorting path than short ones; thresholds and bins
  // must still follow from the sorted distinct values (a bin per value for the
  // columns of a few levels).
  struct Case {
    const char* name;
    std::size_t n;
    std::size_t distinct;  // values are drawn from this many levels
    double scale;
  };
  const Case cases[] = {
      {"continuous, both signs", 50000, 0, 1.0},
      {"many repeats", 30000, 37, 1.0},
      {"tiny magnitudes", 10000, 0, 1e-300},
      {"a few levels around zero", 4096, 3, 1.0},
  };
  ChaChaRng rng = ChaChaRng::from_seed(5, 12);
  for (const Case& c : cases) {
    std::vector<double> values(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const double u = standard_normal(rng);
      values[i] = c.distinct == 0 ? u * c.scale
                                  : (std::floor(uniform01(rng) * static_cast<double>(c.distinct)) - 1.0) * c.scale;
    }
    values[7] = kNaN;
    values[11] = kInf;
    values[13] = -kInf;
    values[17] = -0.0;
    values[19] = 0.0;
    std::vector<double> distinct;
    for (const double v : values)
      if (std::isfinite(v)) distinct.push_back(v);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const std::vector<double> expected_thresholds = reference_info(distinct, true, 255, false).thresholds;
    const std::size_t h = expected_thresholds.size();
    const Matrix x = test::column(values);
    const BinnedMatrix b = bin_features(x.view(), 255, false);
    EXPECT_EQ(b.bin_infos[0].thresholds, expected_thresholds) << c.name;
    EXPECT_EQ(b.bin_infos[0].n_bins, h + 1) << c.name;
    for (std::size_t i = 0; i < c.n; ++i) {
      std::size_t bin = h;
      for (std::size_t k = 0; k < h; ++k) {
        if (values[i] <= expected_thresholds[k]) {
          bin = k;
          break;
        }
      }
      ASSERT_EQ(b.columns[0][i], bin) << c.name << " row " << i;
    }
  }
}

// The bins as the comments define them, column by column: the thresholds of
// reference_info, and a value's bin the count of thresholds below it (NaN in the
// last bin). Values are sorted on their order keys, so of −0 and +0 the −0 comes
// first and is kept.
BinnedMatrix reference_bins(const Matrix& x, std::uint8_t max_bins, bool uniform) {
  BinnedMatrix out;
  out.n_rows = x.rows;
  out.n_features = x.cols;
  for (std::size_t j = 0; j < x.cols; ++j) {
    std::vector<double> finite;
    bool has_missing = false;
    for (std::size_t i = 0; i < x.rows; ++i) {
      has_missing = has_missing || std::isnan(x(i, j));
      if (std::isfinite(x(i, j))) finite.push_back(x(i, j));
    }
    std::sort(finite.begin(), finite.end(), [](double a, double b) { return order_key(a) < order_key(b); });
    finite.erase(std::unique(finite.begin(), finite.end()), finite.end());
    BinInfo info = reference_info(finite, has_missing, max_bins, uniform);
    std::vector<std::uint8_t> column(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) {
      const double v = x(i, j);
      std::size_t bin = 0;
      if (std::isnan(v)) {
        bin = info.n_bins - 1u;
      } else {
        for (const double t : info.thresholds) bin += t < v ? 1 : 0;
      }
      column[i] = static_cast<std::uint8_t>(bin);
    }
    out.columns.push_back(std::move(column));
    out.bin_infos.push_back(std::move(info));
  }
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(Binning, NastyColumnsMatchTheReferenceInBothLayoutsOnAnyThreadCount) {
  enum Kind { kNormal, kZerosAndTies, kSubnormals, kConstant, kAllNaN, kMostlyNaN, kInfinities, kExtremes,
              kLevels, kSignedZerosAndOne, kTwoValues, kKinds };
  ChaChaRng rng = ChaChaRng::from_seed(17, 12);
  for (const std::size_t n : {std::size_t{1000}, std::size_t{3000}, std::size_t{40000}}) {
    Matrix x(n, kKinds);
    for (std::size_t i = 0; i < n; ++i) {
      const double u = standard_normal(rng);
      const double r = uniform01(rng);
      x(i, kNormal) = u;
      x(i, kZerosAndTies) = std::round(u * 3) == 0 ? (r < 0.5 ? -0.0 : 0.0) : std::round(u * 3);
      x(i, kSubnormals) = i % 5 == 0 ? -0.0 : u * 1e-310;
      x(i, kConstant) = 2.5;
      x(i, kAllNaN) = kNaN;
      x(i, kMostlyNaN) = r < 1500.0 / static_cast<double>(n) ? u : kNaN;
      x(i, kInfinities) = r < 0.3 ? kInf : (r < 0.5 ? -kInf : (r < 0.6 ? kNaN : u));
      x(i, kExtremes) = i == 7 ? std::numeric_limits<double>::max() : (i == 11 ? -1e308 : u);
      x(i, kLevels) = std::floor(r * 300);
      x(i, kSignedZerosAndOne) = i % 3 == 0 ? 1.0 : (r < 0.5 ? 0.0 : -0.0);
      x(i, kTwoValues) = r < 0.01 ? -1.0 : 4.0;
    }
    // The same values stored column after column.
    Matrix xt(kKinds, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < kKinds; ++j) xt(j, i) = x(i, j);
    for (const std::uint8_t max_bins : {2, 3, 17, 255}) {
      for (const bool uniform : {false, true}) {
        const BinnedMatrix expected = reference_bins(x, max_bins, uniform);
        for (const std::size_t threads : {1, 3, 8, 15}) {
          for (const MatrixView view : {x.view(), xt.view().transposed()}) {
            BinnedMatrix got;
            // Long columns also through the passes a few at a time, as wide matrices go.
            const std::size_t group = threads == 3 ? 3 : kKinds;
            parallel::run_with_threads(threads, [&] {
              got = boost_internal::bin_features_in_groups(view, max_bins, uniform, group);
            });
            const std::string where = "n " + std::to_string(n) + " bins " + std::to_string(max_bins) +
                                      (uniform ? " uniform" : " quantile") + " threads " + std::to_string(threads) +
                                      (view.col_stride == 1 ? " row-major" : " column-major");
            ASSERT_EQ(got.n_rows, n) << where;
            ASSERT_EQ(got.n_features, std::size_t{kKinds}) << where;
            for (std::size_t j = 0; j < kKinds; ++j) {
              const BinInfo& e = expected.bin_infos[j];
              const BinInfo& g = got.bin_infos[j];
              // Columns of fewer than 2048 finite values keep whichever zero std::sort puts first.
              std::size_t finite = 0;
              for (std::size_t i = 0; i < n; ++i) finite += std::isfinite(x(i, j)) ? 1 : 0;
              if (finite >= 2048) {
                EXPECT_TRUE(same_bits(g.thresholds, e.thresholds)) << where << " column " << j;
              } else {
                EXPECT_EQ(g.thresholds, e.thresholds) << where << " column " << j;
              }
              EXPECT_EQ(g.n_bins, e.n_bins) << where << " column " << j;
              EXPECT_EQ(g.has_missing, e.has_missing) << where << " column " << j;
              EXPECT_EQ(got.columns[j], expected.columns[j]) << where << " column " << j;
            }
          }
        }
      }
    }
  }
}

TEST(Binning, WideMatricesBinEachColumnAsAlone) {
  // A wide matrix holds enough keys for the first pass to stream them to memory,
  // and an odd row count starts its columns off cache-line boundaries: every
  // column must still bin as it does alone.
  constexpr std::size_t kRows = 40001;
  constexpr std::size_t kCols = 110;
  ChaChaRng rng = ChaChaRng::from_seed(29, 12);
  Matrix x(kRows, kCols);
  for (std::size_t i = 0; i < kRows; ++i) {
    for (std::size_t j = 0; j < kCols; ++j) {
      const double u = standard_normal(rng);
      const double r = uniform01(rng);
      switch (j % 5) {
        case 0: x(i, j) = u; break;
        case 1: x(i, j) = std::round(u * 4) == 0 ? (r < 0.5 ? -0.0 : 0.0) : std::round(u * 4); break;
        case 2: x(i, j) = r < 0.2 ? kNaN : (r < 0.3 ? kInf : (r < 0.4 ? -kInf : u * 1e-300)); break;
        case 3: x(i, j) = 1.0 + r * 1e-12; break;
        default: x(i, j) = r < 0.02 ? std::numeric_limits<double>::max() : u * 1e300; break;
      }
    }
  }
  Matrix xt(kCols, kRows);
  for (std::size_t i = 0; i < kRows; ++i)
    for (std::size_t j = 0; j < kCols; ++j) xt(j, i) = x(i, j);
  for (const MatrixView view : {x.view(), xt.view().transposed()}) {
    const BinnedMatrix wide = bin_features(view, 255, false);
    const char* layout = view.col_stride == 1 ? "row-major" : "column-major";
    for (std::size_t j = 0; j < kCols; ++j) {
      const BinnedMatrix alone =
          bin_features(MatrixView::row_major(xt.data.data() + j * kRows, kRows, 1), 255, false);
      EXPECT_TRUE(same_bits(wide.bin_infos[j].thresholds, alone.bin_infos[0].thresholds)) << layout << " column " << j;
      EXPECT_EQ(wide.bin_infos[j].n_bins, alone.bin_infos[0].n_bins) << layout << " column " << j;
      EXPECT_EQ(wide.bin_infos[j].has_missing, alone.bin_infos[0].has_missing) << layout << " column " << j;
      ASSERT_EQ(wide.columns[j], alone.columns[0]) << layout << " column " << j;
    }
  }
}

TEST(Binning, KeySortMatchesStdSort) {
  ChaChaRng rng = ChaChaRng::from_seed(23, 12);
  const auto draw = [&] { return static_cast<std::uint64_t>(uniform01(rng) * 0x1p53) << 11; };
  struct Case {
    const char* name;
    std::size_t n;
    std::function<std::uint64_t(std::size_t)> key;
  };
  const Case cases[] = {
      {"empty", 0, [](std::size_t) { return std::uint64_t{0}; }},
      {"one", 1, [](std::size_t) { return std::uint64_t{9}; }},
      {"just small", 23, [&](std::size_t) { return draw(); }},
      {"just large", 24, [&](std::size_t) { return draw(); }},
      {"spread", 100000, [&](std::size_t) { return draw(); }},
      {"doubles' keys", 50000, [&](std::size_t) { return order_key(standard_normal(rng)); }},
      {"all equal", 5000, [](std::size_t) { return std::uint64_t{77}; }},
      {"three levels", 5000, [](std::size_t i) { return std::uint64_t{1} << (20 * (i % 3)); }},
      {"extremes", 3000,
       [](std::size_t i) { return i % 2 == 0 ? std::uint64_t{0} : std::numeric_limits<std::uint64_t>::max() - i % 5; }},
      {"descending", 70000, [](std::size_t i) { return std::uint64_t{70000} - i; }},
      {"narrow after a wide gap", 40000, [&](std::size_t i) { return i == 0 ? std::uint64_t{1} << 63 : draw() >> 40; }},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> keys(c.n);
    for (std::size_t i = 0; i < c.n; ++i) keys[i] = c.key(i);
    std::vector<std::uint64_t> expected = keys;
    std::sort(expected.begin(), expected.end());
    for (const bool result_in_scratch : {false, true}) {
      std::vector<std::uint64_t> a = keys;
      std::vector<std::uint64_t> scratch(c.n);
      boost_internal::sort_keys(a.data(), scratch.data(), c.n, result_in_scratch);
      EXPECT_EQ(result_in_scratch ? scratch : a, expected) << c.name << (result_in_scratch ? " into scratch" : "");
    }
    if (c.n == 0) continue;
    // Given bounds: the keys' own, and looser ones that leave most of the first
    // pass's buckets empty.
    const std::uint64_t least = expected.front();
    const std::uint64_t greatest = expected.back();
    const std::pair<std::uint64_t, std::uint64_t> bounds[] = {
        {least, greatest}, {least / 2, greatest + (std::numeric_limits<std::uint64_t>::max() - greatest) / 2}};
    for (const auto& [low, high] : bounds) {
      for (const bool result_in_scratch : {false, true}) {
        std::vector<std::uint64_t> a = keys;
        std::vector<std::uint64_t> scratch(c.n);
        boost_internal::sort_keys_within(a.data(), scratch.data(), c.n, low, high, result_in_scratch);
        EXPECT_EQ(result_in_scratch ? scratch : a, expected)
            << c.name << " within [" << low << ", " << high << "]" << (result_in_scratch ? " into scratch" : "");
      }
    }
  }
}

TEST(Histogram, CompensatedCellsAndCounts) {
  const std::vector<std::uint8_t> bins{0, 1, 0, 2, 0};
  const std::vector<double> g{1e16, 5.0, 1.0, -2.0, 1.0};
  const std::vector<double> h{1.0, 1.0, 1.0, 1.0, 1.0};
  const std::vector<std::size_t> samples{0, 2, 4, 3};
  const FeatureHistogram hist = build_histogram(bins, g, h, samples, 3);
  ASSERT_EQ(hist.size(), 3u);
  // A plain sum would lose both ones against 1e16.
  EXPECT_EQ(hist[0].grad_sum, 1e16 + 2.0);
  EXPECT_EQ(hist[0].hess_sum, 3.0);
  EXPECT_EQ(hist[0].count, 3u);
  EXPECT_EQ(hist[1], (HistBin{0.0, 0.0, 0}));
  EXPECT_EQ(hist[2], (HistBin{-2.0, 1.0, 1}));
}

// A packed histogram of one feature written out in full: the bins it leaves out
// hold +0 sums and count 0.
FeatureHistogram unpacked(const boost_internal::PackedHistograms& packed, std::size_t f, std::uint8_t n_bins) {
  FeatureHistogram out(n_bins);
  const boost_internal::PackedBin* e = packed.of(f);
  for (std::size_t q = 0; q < packed.sizes[f]; ++q) {
    if (q > 0) {
      EXPECT_LT(e[q - 1].bin, e[q].bin);
    }
    out[e[q].bin] = {e[q].grad_sum, e[q].hess_sum, e[q].count};
  }
  return out;
}

// Cell for cell, sums bit for bit. `any_nan`: a NaN sum matches any NaN. Which
// NaN an addition of two NaNs gives depends on the order its instruction takes
// them in, which differs between the one-lane sums (unit hessians) and the
// two-lane ones build_histogram makes; a NaN sum only ever meets comparisons.
bool same_cells(const FeatureHistogram& a, const FeatureHistogram& b, bool any_nan = false) {
  const auto same = [&](double x, double y) {
    return (any_nan && std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof(double)) == 0;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i].grad_sum, b[i].grad_sum) || !same(a[i].hess_sum, b[i].hess_sum) || a[i].count != b[i].count)
      return false;
  return true;
}

TEST(Histogram, PackedCellsAreTheFullCellsBitForBit) {
  // Three features of a few values, gradients with NaN, infinities, signed zeros,
  // subnormals and values that cancel, a scrambled node of fewer samples than
  // bins and its child. Packed fills, the child's subtraction from its parent and
  // a full histogram's packing keep every cell's bits (and a reused scratch starts
  // clean).
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, kTiny, -kTiny, 1e16, -1e16, 1.0, 0.1, -0.3};
  const std::size_t n = 200;
  ChaChaRng rng = ChaChaRng::from_seed(17, 12);
  BinnedMatrix b;
  b.n_rows = n;
  b.n_features = 3;
  const std::uint8_t n_bins[] = {255, 7, 2};
  for (std::size_t f = 0; f < 3; ++f) {
    b.columns.emplace_back(n);
    for (auto& v : b.columns[f]) v = static_cast<std::uint8_t>(std::floor(uniform01(rng) * n_bins[f]));
    BinInfo info;
    info.n_bins = n_bins[f];
    b.bin_infos.push_back(info);
  }
  std::vector<double> g(n);
  std::vector<double> h(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = uniform01(rng) < 0.3 ? specials[i % std::size(specials)] : standard_normal(rng);
    h[i] = uniform01(rng) < 0.2 ? specials[(i * 7) % std::size(specials)] : 0.05 + uniform01(rng);
  }
  std::vector<std::size_t> node;
  for (std::size_t i = 0; i < n; i += 2) node.push_back((i * 37) % n);
  std::vector<std::size_t> child;
  for (std::size_t q = 0; q < node.size(); q += 3) child.push_back(node[q]);
  const auto packed_of = [&](const std::vector<std::size_t>& rows, bool unit) {
    std::vector<double> gathered_g(rows.size());
    std::vector<double> gathered_h(rows.size());
    for (std::size_t q = 0; q < rows.size(); ++q) {
      gathered_g[q] = g[rows[q]];
      gathered_h[q] = h[rows[q]];
    }
    boost_internal::PackedHistograms out;
    out.stride = std::min<std::size_t>(rows.size(), 255);
    out.bins.resize(3 * out.stride);
    out.sizes.resize(3);
    const std::vector<std::uint32_t> order(rows.begin(), rows.end());
    boost_internal::fill_packed_group(b, 0, 3, order.data(), gathered_g.data(), unit ? nullptr : gathered_h.data(),
                                      rows.size(), out);
    return out;
  };
  for (const bool unit : {false, true}) {
    const std::vector<double> ones(n, 1.0);
    const std::vector<double>& hess = unit ? ones : h;
    const boost_internal::PackedHistograms parent = packed_of(node, unit);
    boost_internal::PackedHistograms large = parent;
    const boost_internal::PackedHistograms small = packed_of(child, unit);
    for (std::size_t f = 0; f < 3; ++f) {
      const FeatureHistogram full_parent = build_histogram(b.columns[f], g, hess, node, n_bins[f]);
      const FeatureHistogram full_child = build_histogram(b.columns[f], g, hess, child, n_bins[f]);
      EXPECT_TRUE(same_cells(unpacked(parent, f, n_bins[f]), full_parent, unit)) << f << ", unit " << unit;
      EXPECT_TRUE(same_cells(unpacked(small, f, n_bins[f]), full_child, unit)) << f << ", unit " << unit;
      // From here on the packed cells stand in for the full ones.
      const FeatureHistogram packed_parent = unpacked(parent, f, n_bins[f]);
      const FeatureHistogram packed_child = unpacked(small, f, n_bins[f]);
      FeatureHistogram difference = packed_parent;
      for (std::size_t j = 0; j < difference.size(); ++j) {
        difference[j].grad_sum -= packed_child[j].grad_sum;
        difference[j].hess_sum -= packed_child[j].hess_sum;
        difference[j].count -= packed_child[j].count;
      }
      boost_internal::subtract_packed(large.of(f), large.sizes[f], small.of(f), small.sizes[f]);
      EXPECT_TRUE(same_cells(unpacked(large, f, n_bins[f]), difference)) << f << ", unit " << unit;
      // Compacting takes out the bins whose samples all went to the child (feature
      // 0 spreads its samples over so many bins that some do), keeps the others in
      // order, and the running sums it makes on the way are those of the bins kept.
      boost_internal::PackedHistograms plain = large;
      plain.sizes[f] = boost_internal::compact_packed(plain.of(f), plain.sizes[f]);
      double left_sums[512];
      std::uint64_t left_counts[256];
      large.sizes[f] = boost_internal::compact_packed(large.of(f), large.sizes[f], left_sums, left_counts);
      EXPECT_EQ(plain.sizes[f], large.sizes[f]) << f << ", unit " << unit;
      EXPECT_TRUE(same_cells(unpacked(large, f, n_bins[f]), difference)) << f << ", unit " << unit;
      EXPECT_TRUE(same_cells(unpacked(plain, f, n_bins[f]), difference)) << f << ", unit " << unit;
      if (f == 0) {
        EXPECT_LT(large.sizes[f], parent.sizes[f]) << "unit " << unit;
      }
      double gl = 0.0;
      double hl = 0.0;
      std::uint64_t nl = 0;
      EXPECT_EQ(left_counts[0], 0u);
      for (std::size_t q = 0; q < large.sizes[f]; ++q) {
        const boost_internal::PackedBin& e = large.of(f)[q];
        EXPECT_TRUE(e.count > 0 || e.grad_sum != 0.0 || e.hess_sum != 0.0) << f << ", unit " << unit << ", " << q;
        gl += e.grad_sum;
        hl += e.hess_sum;
        nl += e.count;
        const HistBin running{left_sums[2 * (q + 1)], left_sums[2 * (q + 1) + 1],
                              static_cast<std::uint32_t>(left_counts[q + 1])};
        // Which NaN a sum holds depends on the order the compiler gives each addition's
        // operands, so NaN sums only need to be NaN on both sides.
        EXPECT_TRUE(same_cells({running}, {HistBin{gl, hl, static_cast<std::uint32_t>(nl)}}, true))
            << f << ", unit " << unit << ", " << q;
      }
      double read_sums[512];
      std::uint64_t read_counts[256];
      boost_internal::running_sums(large.of(f), large.sizes[f], read_sums, read_counts);
      EXPECT_EQ(std::memcmp(read_sums, left_sums, 2 * (large.sizes[f] + 1) * sizeof(double)), 0) << f;
      EXPECT_EQ(std::memcmp(read_counts, left_counts, (large.sizes[f] + 1) * sizeof(std::uint64_t)), 0) << f;
      FeatureHistogram from_full = packed_parent;
      boost_internal::subtract_packed(from_full.data(), small.of(f), small.sizes[f]);
      EXPECT_TRUE(same_cells(from_full, difference)) << f << ", unit " << unit;
      boost_internal::PackedHistograms repacked;
      repacked.stride = 255;
      repacked.bins.resize(255);
      repacked.sizes.resize(1);
      repacked.sizes[0] = boost_internal::pack_cells(difference.data(), difference.size(), repacked.of(0));
      EXPECT_TRUE(same_cells(unpacked(repacked, 0, n_bins[f]), difference)) << f << ", unit " << unit;
      EXPECT_EQ(repacked.sizes[0], large.sizes[f]) << f << ", unit " << unit;
    }
  }
}

struct Grown {
  BinnedMatrix binned;
  HistTree tree;
};

Grown grow(const Matrix& x, const std::vector<double>& g, const HistTreeSettings& s) {
  Grown out{bin_features(x.view(), 255, false), {}};
  const std::vector<double> h(g.size(), 1.0);
  const auto samples = all(g.size());
  EXPECT_EQ(grow_hist_tree(out.binned, g, h, samples, s, 0, out.tree), 0u);
  return out;
}

TEST(HistTree, ZeroGradientsGiveOneZeroLeaf) {
  const test::Data d = test::smooth_data(100);
  const Grown r = grow(d.x, std::vector<double>(100, 0.0), {6, 5, 0.0, {}});
  ASSERT_EQ(r.tree.nodes.size(), 1u);
  EXPECT_EQ(std::get<HistLeaf>(r.tree.nodes[0]).value, 0.0);
}

TEST(HistTree, LeafRules) {
  const Matrix x = test::column({1, 2, 3, 4});
  const std::vector<double> g{-1, -1, 1, 1};
  struct Case {
    const char* name;
    HistTreeSettings settings;
    std::size_t nodes;
  };
  const Case cases[] = {
      {"exactly twice min_samples_leaf splits in the middle", {6, 2, 0.0, {}}, 3},
      {"fewer than twice min_samples_leaf", {6, 3, 0.0, {}}, 1},
      {"depth 0", {0, 1, 0.0, {}}, 1},
  };
  for (const Case& c : cases) {
    const Grown r = grow(x, g, c.settings);
    EXPECT_EQ(r.tree.nodes.size(), c.nodes) << c.name;
  }
  const Grown r = grow(x, g, {6, 2, 0.0, {}});
  const auto& split = std::get<HistSplit>(r.tree.nodes[0]);
  EXPECT_EQ(split.feature, 0u);
  EXPECT_EQ(split.threshold_bin, 1);  // bins 0, 1 | 2, 3
  EXPECT_EQ(std::get<HistLeaf>(r.tree.nodes[split.left]).value, 1.0);
  EXPECT_EQ(std::get<HistLeaf>(r.tree.nodes[split.right]).value, -1.0);
}

TEST(HistTree, RegularisedLeafValue) {
  const Matrix x = test::column({1, 1, 1});
  const Grown r = grow(x, {1.0, 2.0, 3.0}, {6, 1, 2.0, {}});
  ASSERT_EQ(r.tree.nodes.size(), 1u);
  EXPECT_EQ(std::get<HistLeaf>(r.tree.nodes[0]).value, -6.0 / 5.0);
}

TEST(HistTree, MonotoneConstraintRefusesAWrongWaySplit) {
  // The target falls with x, so the best split has the larger value on the left.
  const Matrix x = test::column({1, 2, 3, 4, 5, 6});
  const std::vector<double> g{-3, -3, -3, 3, 3, 3};
  const std::vector<std::uint8_t> increasing{1};
  const std::vector<std::uint8_t> decreasing{2};
  const std::vector<std::uint8_t> other{7};
  EXPECT_EQ(grow(x, g, {6, 1, 0.0, increasing}).tree.nodes.size(), 1u);
  EXPECT_GT(grow(x, g, {6, 1, 0.0, decreasing}).tree.nodes.size(), 1u);
  EXPECT_EQ(grow(x, g, {6, 1, 0.0, other}).tree.nodes, grow(x, g, {6, 1, 0.0, {}}).tree.nodes);
}

TEST(HistTree, PreOrderLayoutAndPrediction) {
  const test::Data d = test::smooth_data(400);
  std::vector<double> g(d.y.size());
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = -d.y[i];
  const Grown r = grow(d.x, g, {4, 10, 0.0, {}});
  // Every split's left child comes right after it; its right child after the
  // whole left subtree.
  std::size_t leaves = 0;
  for (std::size_t i = 0; i < r.tree.nodes.size(); ++i) {
    if (const auto* s = std::get_if<HistSplit>(&r.tree.nodes[i])) {
      EXPECT_EQ(s->left, i + 1);
      EXPECT_GT(s->right, s->left);
    } else {
      ++leaves;
    }
  }
  EXPECT_GT(leaves, 4u);
  EXPECT_LE(leaves, 16u);
  // The leaves fit the negative gradient: predictions correlate with y.
  double err = 0.0;
  double base = 0.0;
  const double mean = std::accumulate(d.y.begin(), d.y.end(), 0.0) / static_cast<double>(d.y.size());
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    const double v = r.tree.leaf_value([&](std::size_t f) { return r.binned.columns[f][i]; });
    err += (v - d.y[i]) * (v - d.y[i]);
    base += (mean - d.y[i]) * (mean - d.y[i]);
  }
  EXPECT_LT(err, 0.3 * base);
}

TEST(HistTree, SameTreeOnAnyThreadCount) {
  const test::Data d = test::smooth_data(20000);
  std::vector<double> g(d.y.size());
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = -d.y[i];
  HistTree one;
  HistTree eight;
  parallel::run_with_threads(1, [&] { one = grow(d.x, g, {6, 20, 0.5, {}}).tree; });
  parallel::run_with_threads(8, [&] { eight = grow(d.x, g, {6, 20, 0.5, {}}).tree; });
  EXPECT_EQ(one, eight);
  EXPECT_GT(one.nodes.size(), 50u);
}

// Every feature's histogram over `rows`.
std::vector<FeatureHistogram> histograms_of(const BinnedMatrix& b, const std::vector<double>& g,
                                            const std::vector<double>& h, const std::vector<std::size_t>& rows) {
  std::vector<FeatureHistogram> out;
  for (std::size_t f = 0; f < b.n_features; ++f)
    out.push_back(build_histogram(b.columns[f], g, h, rows, b.bin_infos[f].n_bins));
  return out;
}

// The tree of the plain recursive definition: sums in sample order, histograms
// built for the smaller child and subtracted for the other, the first best split
// by feature then bin, children grown left first.
struct ReferenceGrower {
  const BinnedMatrix& b;
  const std::vector<double>& g;
  const std::vector<double>& h;
  const HistTreeSettings& s;
  HistTree tree;

  std::vector<FeatureHistogram> build(const std::vector<std::size_t>& rows) const {
    return histograms_of(b, g, h, rows);
  }

  std::size_t grow(const std::vector<std::size_t>& rows, std::uint64_t depth, std::vector<FeatureHistogram> hist) {
    double G = -0.0;
    double H = -0.0;
    for (const std::size_t r : rows) {
      G += g[r];
      H += h[r];
    }
    const double lambda = s.l2_regularization;
    const double v = -G / (lambda + H);
    const std::size_t index = tree.nodes.size();
    if (rows.size() < 2 * s.min_samples_leaf || depth >= s.max_depth || b.n_features == 0) {
      tree.nodes.emplace_back(HistLeaf{v});
      return index;
    }
    if (hist.empty()) hist = build(rows);
    double best = 0.0;
    std::size_t best_f = 0;
    std::size_t best_j = 0;
    for (std::size_t f = 0; f < b.n_features; ++f) {
      const std::uint8_t c = f < s.monotone_constraints.size() ? s.monotone_constraints[f] : 0;
      double gl = 0.0;
      double hl = 0.0;
      std::size_t nl = 0;
      for (std::size_t j = 0; j + 1 < b.bin_infos[f].n_bins; ++j) {
        gl += hist[f][j].grad_sum;
        hl += hist[f][j].hess_sum;
        nl += hist[f][j].count;
        if (nl < s.min_samples_leaf || rows.size() - nl < s.min_samples_leaf) continue;
        const double wl = -gl / (lambda + hl);
        const double wr = -(G - gl) / (lambda + (H - hl));
        if ((c == 1 && !(wl <= wr)) || (c == 2 && wl < wr)) continue;
        const double gain = gl * gl / (lambda + hl) + (G - gl) * (G - gl) / (lambda + (H - hl)) - G * G / (lambda + H);
        if (gain > best) {
          best = gain;
          best_f = f;
          best_j = j;
        }
      }
    }
    if (!(best > 0.0)) {
      tree.nodes.emplace_back(HistLeaf{v});
      return index;
    }
    std::vector<std::size_t> left;
    std::vector<std::size_t> right;
    for (const std::size_t r : rows) (b.columns[best_f][r] <= best_j ? left : right).push_back(r);
    tree.nodes.emplace_back(HistSplit{best_f, static_cast<std::uint8_t>(best_j), 0, 0});
    const bool left_small = left.size() <= right.size();
    std::vector<FeatureHistogram> small = build(left_small ? left : right);
    std::vector<FeatureHistogram> large = hist;
    for (std::size_t f = 0; f < large.size(); ++f) {
      for (std::size_t j = 0; j < large[f].size(); ++j) {
        large[f][j].grad_sum -= small[f][j].grad_sum;
        large[f][j].hess_sum -= small[f][j].hess_sum;
        large[f][j].count -= small[f][j].count;
      }
    }
    const std::size_t l = grow(left, depth + 1, left_small ? small : large);
    const std::size_t r = grow(right, depth + 1, left_small ? large : small);
    auto& split = std::get<HistSplit>(tree.nodes[index]);
    split.left = l;
    split.right = r;
    return index;
  }
};

// Equal node for node, leaf values bit for bit (a leaf with no sample holds NaN).
bool same_bits(const HistTree& a, const HistTree& b) {
  if (a.nodes.size() != b.nodes.size()) return false;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const auto* la = std::get_if<HistLeaf>(&a.nodes[i]);
    const auto* lb = std::get_if<HistLeaf>(&b.nodes[i]);
    if ((la == nullptr) != (lb == nullptr)) return false;
    if (la != nullptr ? std::memcmp(&la->value, &lb->value, sizeof(double)) != 0 : a.nodes[i] != b.nodes[i])
      return false;
  }
  return true;
}

TEST(HistTree, GrowsTheTreeOfTheRecursiveDefinition) {
  // Enough rows that the largest nodes are cut into several pieces of work.
  const std::size_t n = 40000;
  ChaChaRng rng = ChaChaRng::from_seed(9, 12);
  Matrix x(n, 5);
  std::vector<double> g(n);
  std::vector<double> unit(n, 1.0);
  std::vector<double> varied(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = standard_normal(rng);
    x(i, 1) = std::floor(uniform01(rng) * 4.0);  // four levels
    x(i, 2) = uniform01(rng) < 0.1 ? kNaN : standard_normal(rng);
    x(i, 3) = 1.0;  // one bin, never split
    x(i, 4) = uniform01(rng);
    g[i] = x(i, 0) + (x(i, 1) - 1.5) + (std::isnan(x(i, 2)) ? 2.0 : 0.0) + 0.3 * standard_normal(rng);
    varied[i] = 0.05 + uniform01(rng);
  }
  const BinnedMatrix b = bin_features(x.view(), 255, false);
  // Every other row, in a scrambled order, as a sampled iteration would pass them.
  std::vector<std::size_t> sampled;
  for (std::size_t i = 0; i < n; i += 2) sampled.push_back((i * 7919) % n);
  const std::vector<std::uint8_t> constraints{1, 2};
  struct Case {
    const char* name;
    HistTreeSettings settings;
    bool unit_hessians;
    bool all_rows;
    // The caller passes histograms of the first quarter of the rows for the root.
    bool given = false;
  };
  const Case cases[] = {
      {"defaults", {6, 20, 0.0, {}}, true, true},
      {"deep, small leaves, regularised", {9, 3, 1.5, {}}, true, true},
      {"second-order hessians", {6, 20, 0.0, {}}, false, true},
      {"sampled rows", {5, 10, 0.0, {}}, true, false},
      {"monotone, sampled, hessians", {6, 15, 0.5, constraints}, false, false},
      {"only the root can split", {6, 15000, 0.0, {}}, true, true},
      {"no leaf minimum", {4, 0, 0.0, {}}, false, true},
      // Many nodes with fewer samples than bins, whose subtracted histograms keep
      // rounding residues in bins left without a sample.
      {"deep, tiny leaves, sampled, hessians", {12, 1, 0.0, {}}, false, false},
      // Counts that are not the nodes' own: every piece of a partition is counted.
      {"caller's histograms of other rows", {6, 20, 0.0, {}}, true, true, true},
      {"caller's histograms of other rows, sampled, hessians", {5, 10, 0.5, {}}, false, false, true},
  };
  for (const Case& c : cases) {
    const std::vector<double>& h = c.unit_hessians ? unit : varied;
    const std::vector<std::size_t> rows = c.all_rows ? all(n) : sampled;
    const std::vector<FeatureHistogram> given = c.given ? histograms_of(b, g, h, all(n / 4)) : std::vector<FeatureHistogram>{};
    ReferenceGrower reference{b, g, h, c.settings, {}};
    reference.grow(rows, 0, given);
    for (const std::size_t threads : {1u, 8u}) {
      HistTree tree;
      std::vector<FeatureHistogram> passed = given;
      parallel::run_with_threads(threads, [&] {
        grow_hist_tree(b, g, h, rows, c.settings, 0, tree, c.given ? &passed : nullptr);
      });
      EXPECT_TRUE(same_bits(tree, reference.tree)) << c.name << ", " << threads << " threads";
    }
    EXPECT_GT(reference.tree.nodes.size(), c.settings.min_samples_leaf > 1000 ? 2u : 20u) << c.name;
  }
}

TEST(HistTree, NodeSumsMadeSideBySideAreEachNodesOwn) {
  // Three of the four nodes at depth 2 split, each in several pieces of work, and
  // the fourth stays a leaf: the six nodes below them, of unequal sizes, take more
  // sums than the pool has threads, so their chains run several to a job, the
  // shorter ending before the longer.
  const std::size_t n = 240000;
  ChaChaRng rng = ChaChaRng::from_seed(31, 12);
  Matrix x(n, 3);
  std::vector<double> g(n);
  std::vector<double> unit(n, 1.0);
  std::vector<double> varied(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = uniform01(rng);
    x(i, 1) = uniform01(rng);
    x(i, 2) = uniform01(rng) < 0.05 ? kNaN : standard_normal(rng);
    const std::size_t quarter = std::min<std::size_t>(3, static_cast<std::size_t>(x(i, 0) * 4.0));
    if (quarter == 3) {
      // Equal gradients and equal hessians: every split's gain is exactly 0.
      g[i] = 3.0;
      varied[i] = 0.5;
    } else {
      // Nodes split where x1 = 0.2, 0.35 or 0.5, a little over, or under, twice as
      // many samples on one side as on the other.
      const double cut = 0.2 + 0.15 * static_cast<double>(quarter);
      g[i] = 2.0 * static_cast<double>(quarter) - 3.0 + (x(i, 1) > cut ? 0.5 : -0.5) + 0.1 * standard_normal(rng);
      varied[i] = 0.05 + uniform01(rng);
    }
  }
  const BinnedMatrix b = bin_features(x.view(), 255, false);
  // At depth 3 the nodes summed side by side are the leaves, whose values are
  // their sums; at depth 4 they split further.
  for (const std::uint64_t depth : {3u, 4u}) {
    for (const bool unit_hessians : {true, false}) {
      const std::vector<double>& h = unit_hessians ? unit : varied;
      const HistTreeSettings s{depth, 20, 0.0, {}};
      ReferenceGrower reference{b, g, h, s, {}};
      reference.grow(all(n), 0, {});
      for (const std::size_t threads : {1u, 2u, 3u, 8u}) {
        HistTree tree;
        parallel::run_with_threads(threads, [&] { grow_hist_tree(b, g, h, all(n), s, 0, tree); });
        EXPECT_TRUE(same_bits(tree, reference.tree))
            << "depth " << depth << ", unit hessians " << unit_hessians << ", " << threads << " threads";
      }
      EXPECT_GT(reference.tree.nodes.size(), 10u);
    }
  }
}

// What a growth's leaf entries say of `rows`: entries whose value at a position
// is not the value the tree gives that position's row, entries over two paired
// leaves, and rows listed exactly once.
struct LeafCover {
  std::size_t bad = 0;
  std::size_t pairs = 0;
  std::size_t once = 0;
};
LeafCover cover_of(const HistTree& tree, const BinnedMatrix& b, const std::vector<boost_internal::HistLeafRows>& leaves,
                   const std::vector<std::size_t>& rows) {
  LeafCover c;
  std::vector<int> seen(b.n_rows, 0);
  for (const auto& leaf : leaves) {
    c.pairs += leaf.sides != nullptr ? 1 : 0;
    for (std::size_t q = 0; q < leaf.count; ++q) {
      const std::size_t row = leaf.row(q);
      if (row >= b.n_rows) {
        ++c.bad;
        continue;
      }
      ++seen[row];
      const double reached = tree.leaf_value([&](std::size_t f) { return b.columns[f][row]; });
      const double value = leaf.value_at(q);
      c.bad += std::memcmp(&reached, &value, sizeof reached) != 0 ? 1 : 0;
    }
  }
  for (const std::size_t row : rows) c.once += seen[row] == 1 ? 1 : 0;
  return c;
}

// Grows `rows` on a pool of `threads` and checks the tree against `reference`
// bit for bit, and its leaf entries against the tree: every entry's values are
// the tree's and every row is listed once. Returns the entries' cover.
LeafCover grow_and_check(const BinnedMatrix& b, const std::vector<double>& g, const std::vector<double>& h,
                         const std::vector<std::size_t>& rows, const HistTreeSettings& s, std::size_t threads,
                         bool paired, const HistTree& reference, const std::string& where) {
  HistTree tree;
  boost_internal::HistGrowWorkspace workspace;
  workspace.paired_leaves = paired;
  std::vector<boost_internal::HistLeafRows> leaves;
  parallel::run_with_threads(threads, [&] {
    boost_internal::grow_hist_tree(b, g, h, rows, s, 0, tree, nullptr, workspace, &leaves);
  });
  EXPECT_TRUE(same_bits(tree, reference)) << where;
  const LeafCover cover = cover_of(tree, b, leaves, rows);
  EXPECT_EQ(cover.bad, 0u) << where;
  EXPECT_EQ(cover.once, rows.size()) << where;
  return cover;
}

TEST(HistTree, LevelsLargerThanTheCachesGrowTheTreeOfTheDefinition) {
  // Enough rows that the partitions stream their writes past the caches, with
  // nodes cut into many pieces; the leaves' rows are the partitions' own order.
  const std::size_t n = 1300000;
  ChaChaRng rng = ChaChaRng::from_seed(23, 12);
  Matrix x(n, 3);
  std::vector<double> g(n);
  std::vector<double> unit(n, 1.0);
  std::vector<double> varied(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = standard_normal(rng);
    x(i, 1) = std::floor(uniform01(rng) * 6.0);
    x(i, 2) = uniform01(rng) < 0.05 ? kNaN : uniform01(rng);
    g[i] = x(i, 0) + 0.5 * x(i, 1) + (std::isnan(x(i, 2)) ? 1.5 : x(i, 2)) + 0.3 * standard_normal(rng);
    varied[i] = 0.05 + uniform01(rng);
  }
  const BinnedMatrix b = bin_features(x.view(), 255, false);
  std::vector<std::size_t> sampled;
  for (std::size_t i = 0; i < n; i += 3) sampled.push_back((i * 7919) % n);
  struct Case {
    const char* name;
    bool unit_hessians;
    bool all_rows;
    HistTreeSettings s{5, 20, 0.0, {}};
    std::size_t min_nodes = 40;
  };
  // Leaves too small to split below nodes cut into pieces: their values are the
  // sums of chains begun while their parents' samples move and ended later.
  const HistTreeSettings few{6, 100000, 0.0, {}};
  const Case cases[] = {{"unit hessians", true, true},
                        {"hessians", false, true},
                        {"sampled, hessians", false, false},
                        {"large leaves", true, true, few, 6},
                        {"large leaves, hessians", false, true, few, 6}};
  for (const Case& c : cases) {
    const std::vector<double>& h = c.unit_hessians ? unit : varied;
    const std::vector<std::size_t> rows = c.all_rows ? all(n) : sampled;
    const HistTreeSettings& s = c.s;
    ReferenceGrower reference{b, g, h, s, {}};
    reference.grow(rows, 0, {});
    // Paired: the leaves below the last splits come as one entry over their
    // parent's unmoved rows, each row's value by the side it falls on.
    for (const bool paired : {false, true}) {
      for (const std::size_t threads : {1u, 4u, 15u}) {
        const std::string where =
            std::string(c.name) + ", " + std::to_string(threads) + " threads" + (paired ? ", paired" : "");
        const LeafCover cover = grow_and_check(b, g, h, rows, s, threads, paired, reference.tree, where);
        EXPECT_EQ(cover.pairs > 0, paired && c.s.min_samples_leaf == 20) << where;
      }
    }
    EXPECT_GT(reference.tree.nodes.size(), c.min_nodes) << c.name;
  }
}

TEST(HistTree, NodesSplitWhileTheirLevelStillBuildsGrowTheTreeOfTheDefinition) {
  // An unbalanced first split (15% of the rows left) makes a level of one small
  // pair, whose searches end early and whose partition runs beside the builds of
  // a large pair. The large pair has a node that stays a leaf (equal gradients,
  // every gain exactly 0) and a node whose split leaves 2% of its rows on one
  // side, fewer than the leaf minimum lets grow, so one child grows and the other
  // does not. Nodes large enough to go in several pieces on every pool above one.
  const std::size_t n = 300000;
  ChaChaRng rng = ChaChaRng::from_seed(41, 12);
  Matrix x(n, 4);
  std::vector<double> g(n);
  std::vector<double> unit(n, 1.0);
  std::vector<double> varied(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Few distinct values, a bin each, so that every split falls where it was made.
    x(i, 0) = std::floor(uniform01(rng) * 20.0) / 20.0;
    x(i, 1) = std::floor(uniform01(rng) * 10.0) / 10.0;
    x(i, 2) = std::floor(uniform01(rng) * 4.0) / 4.0;
    x(i, 3) = std::floor(uniform01(rng) * 100.0) / 100.0;
    varied[i] = 0.05 + uniform01(rng);
    if (x(i, 0) < 0.15) {
      g[i] = 4.0 + (x(i, 1) < 0.3 ? 1.0 : -1.0) + 0.2 * standard_normal(rng);
    } else if (x(i, 2) < 0.5) {
      g[i] = -1.0 + (x(i, 3) < 0.02 ? 3.0 : 0.0) + 0.2 * standard_normal(rng);
    } else {
      g[i] = -2.0;
      varied[i] = 0.5;
    }
  }
  const BinnedMatrix b = bin_features(x.view(), 255, false);
  std::vector<std::size_t> sampled;
  for (std::size_t i = 0; i < n; i += 2) sampled.push_back((i * 7919) % n);
  const HistTreeSettings s{6, 1500, 0.0, {}};
  for (const bool unit_hessians : {true, false}) {
    for (const bool all_rows : {true, false}) {
      const std::vector<double>& h = unit_hessians ? unit : varied;
      const std::vector<std::size_t> rows = all_rows ? all(n) : sampled;
      ReferenceGrower reference{b, g, h, s, {}};
      reference.grow(rows, 0, {});
      for (const std::size_t threads : {1u, 2u, 4u, 15u}) {
        const std::string where = std::string(unit_hessians ? "unit hessians" : "hessians") +
                                  (all_rows ? ", all rows, " : ", sampled, ") + std::to_string(threads) + " threads";
        grow_and_check(b, g, h, rows, s, threads, false, reference.tree, where);
      }
      // The first splits are the ones the rows were made for.
      const auto* root = std::get_if<HistSplit>(&reference.tree.nodes[0]);
      ASSERT_NE(root, nullptr);
      EXPECT_EQ(root->feature, 0u);
      const auto* large = std::get_if<HistSplit>(&reference.tree.nodes[root->right]);
      ASSERT_NE(large, nullptr);
      EXPECT_EQ(large->feature, 2u);
      EXPECT_NE(std::get_if<HistLeaf>(&reference.tree.nodes[large->right]), nullptr);
      const auto* narrow = std::get_if<HistSplit>(&reference.tree.nodes[large->left]);
      ASSERT_NE(narrow, nullptr);
      EXPECT_EQ(narrow->feature, 3u);
      EXPECT_NE(std::get_if<HistLeaf>(&reference.tree.nodes[narrow->left]), nullptr);
      EXPECT_NE(std::get_if<HistSplit>(&reference.tree.nodes[narrow->right]), nullptr);
    }
  }
}

// 300 smooth rows, gradients -y and unit hessians, binned.
struct SmallNode {
  test::Data d = test::smooth_data(300);
  std::vector<double> g = negated(d.y);
  std::vector<double> h = std::vector<double>(d.y.size(), 1.0);
  BinnedMatrix b = bin_features(d.view(), 255, false);

  static std::vector<double> negated(const std::vector<double>& y) {
    std::vector<double> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) out[i] = -y[i];
    return out;
  }
  std::vector<FeatureHistogram> histograms_of(const std::vector<std::size_t>& rows) const {
    return rudivir::ml::histograms_of(b, g, h, rows);
  }
};

TEST(HistTree, ParentHistogramsGiveTheSameSubtree) {
  const SmallNode node;
  const auto& [d, g, h, b] = node;
  const auto samples = all(g.size());
  std::vector<FeatureHistogram> hists = node.histograms_of(samples);
  HistTree with;
  HistTree without;
  const HistTreeSettings s{3, 10, 0.0, {}};
  grow_hist_tree(b, g, h, samples, s, 0, with, &hists);
  grow_hist_tree(b, g, h, samples, s, 0, without);
  EXPECT_EQ(with, without);
  // A subtree appended to a non-empty tree returns its own root's index.
  HistTree two = without;
  EXPECT_EQ(grow_hist_tree(b, g, h, samples, s, 0, two), without.nodes.size());
}

TEST(HistTree, CallersHistogramsOfOtherSamplesOnlySteerTheSearch) {
  // Histograms of the first 100 rows passed for a node of 300: the searches use
  // them (and what is subtracted from them) as given, so splits may leave a side
  // empty; the partitions still follow the samples themselves, and every sample
  // ends in exactly one leaf, the one the tree sends it to.
  const SmallNode node;
  const auto& [d, g, h, b] = node;
  const auto samples = all(g.size());
  const std::vector<FeatureHistogram> hists = node.histograms_of(all(100));
  const HistTreeSettings s{4, 10, 0.0, {}};
  ReferenceGrower reference{b, g, h, s, {}};
  reference.grow(samples, 0, hists);
  EXPECT_GT(reference.tree.nodes.size(), 3u);
  for (const std::size_t threads : {1u, 8u}) {
    std::vector<FeatureHistogram> given = hists;
    HistTree tree;
    boost_internal::HistGrowWorkspace workspace;
    std::vector<boost_internal::HistLeafRows> leaves;
    parallel::run_with_threads(threads, [&] {
      boost_internal::grow_hist_tree(b, g, h, samples, s, 0, tree, &given, workspace, &leaves);
    });
    EXPECT_TRUE(same_bits(tree, reference.tree)) << threads << " threads";
    std::vector<int> seen(samples.size(), 0);
    for (const auto& leaf : leaves) {
      for (std::size_t q = 0; q < leaf.count; ++q) {
        const std::size_t row = leaf.row(q);
        ASSERT_LT(row, samples.size());
        ++seen[row];
        const double reached = tree.leaf_value([&](std::size_t f) { return b.columns[f][row]; });
        EXPECT_EQ(std::memcmp(&reached, &leaf.value, sizeof reached), 0) << "row " << row;
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(samples.size())) << threads << " threads";
  }
}

// A matrix of 2^22 bins, large enough that its deep nodes gather their bins from
// a row-major copy: smooth and step columns, a column with NaN, one with few
// levels; gradients that several features explain.
struct LargeMatrix {
  BinnedMatrix binned;
  std::vector<double> g;

  LargeMatrix(std::size_t rows, std::size_t cols, std::uint64_t seed) : g(rows) {
    ChaChaRng rng = ChaChaRng::from_seed(seed, 12);
    Matrix x(rows, cols);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) x(i, j) = standard_normal(rng);
      x(i, 1) = std::floor(uniform01(rng) * 6.0);
      if (uniform01(rng) < 0.1) x(i, 2) = kNaN;
      g[i] = x(i, 0) + 0.5 * x(i, 1) + (std::isnan(x(i, 2)) ? 1.5 : x(i, 2) * x(i, 3)) +
             std::sin(3.0 * x(i, cols - 1)) + 0.2 * standard_normal(rng);
    }
    binned = bin_features(x.view(), 255, false);
  }
};

TEST(HistTree, DeepNodesOfALargeMatrixGrowTheTreeOfTheDefinition) {
  // Deep nodes gather their bins from a row-major copy: rows of 16 bytes, and of
  // 64 whose 40 features fill one whole group of 32 and part of the next.
  const LargeMatrix m(std::size_t{1} << 18, 16, 21);
  const LargeMatrix wide(std::size_t{1} << 18, 40, 22);
  const std::size_t n = m.g.size();
  ChaChaRng rng = ChaChaRng::from_seed(5, 12);
  const std::vector<double> unit(n, 1.0);
  std::vector<double> varied(n);
  for (double& v : varied) v = 0.05 + uniform01(rng);
  // A third of the rows, scrambled, as a sampled iteration passes them: the root
  // itself is sparse in the rows.
  std::vector<std::size_t> sampled;
  for (std::size_t i = 0; i < n; i += 3) sampled.push_back((i * 7919) % n);
  std::vector<std::size_t> first_half = all(n / 2);
  struct Case {
    const char* name;
    const LargeMatrix* matrix;
    HistTreeSettings settings;
    bool unit_hessians;
    const std::vector<std::size_t>* rows;
  };
  const std::vector<std::size_t> everyone = all(n);
  const Case cases[] = {
      {"deep", &m, {8, 20, 0.0, {}}, true, &everyone},
      {"deep, hessians, regularised", &m, {8, 20, 0.5, {}}, false, &everyone},
      {"sampled rows, hessians", &m, {7, 10, 0.0, {}}, false, &sampled},
      {"the first half of the rows", &m, {8, 5, 0.0, {}}, true, &first_half},
      {"40 features, deep", &wide, {8, 20, 0.0, {}}, true, &everyone},
      {"40 features, sampled rows, hessians", &wide, {7, 7, 0.0, {}}, false, &sampled},
  };
  for (const Case& c : cases) {
    const std::vector<double>& h = c.unit_hessians ? unit : varied;
    ReferenceGrower reference{c.matrix->binned, c.matrix->g, h, c.settings, {}};
    reference.grow(*c.rows, 0, {});
    EXPECT_GT(reference.tree.nodes.size(), 200u) << c.name;
    for (const std::size_t threads : {1u, 8u}) {
      HistTree tree;
      boost_internal::HistGrowWorkspace workspace;
      parallel::run_with_threads(threads, [&] {
        boost_internal::grow_hist_tree(c.matrix->binned, c.matrix->g, h, *c.rows, c.settings, 0, tree, nullptr,
                                       workspace, nullptr);
      });
      EXPECT_TRUE(same_bits(tree, reference.tree)) << c.name << ", " << threads << " threads";
    }
  }
}

TEST(HistTree, SignedProbabilitiesGrowTheTreeOfTheirValues) {
  // A two-class fit's rows as their signed probabilities alone (the gradients and
  // hessians given empty, so never read): every tree is the one grown from the
  // values they stand for, over all rows, sampled ones, a leading part, and a
  // root small enough to be packed.
  const LargeMatrix m(std::size_t{1} << 18, 16, 41);
  const std::size_t n = m.g.size();
  std::vector<double> signed_p(n), g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = 1.0 / (1.0 + std::exp(-0.7 * m.g[i]));
    signed_p[i] = (i * 2654435761u) % 7 < 3 ? -p : p;
    const boost_internal::Pair v = boost_internal::binary_values(signed_p[i]);
    g[i] = v[0];
    h[i] = v[1];
  }
  std::vector<std::size_t> sampled;
  for (std::size_t i = 0; i < n; i += 3) sampled.push_back((i * 7919) % n);
  const std::vector<std::size_t> everyone = all(n);
  const std::vector<std::size_t> first_half = all(n / 2);
  const std::vector<std::size_t> few = all(200);
  struct Case {
    const char* name;
    HistTreeSettings settings;
    const std::vector<std::size_t>* rows;
  };
  const Case cases[] = {
      {"all rows", {8, 20, 0.5, {}}, &everyone},
      {"sampled rows", {7, 10, 0.0, {}}, &sampled},
      {"the first half of the rows", {8, 5, 0.0, {}}, &first_half},
      {"a packed root", {6, 2, 0.0, {}}, &few},
  };
  for (const Case& c : cases) {
    for (const std::size_t threads : {1u, 8u}) {
      HistTree want;
      HistTree got;
      boost_internal::HistGrowWorkspace plain;
      boost_internal::HistGrowWorkspace with_signed;
      with_signed.signed_probabilities = signed_p.data();
      parallel::run_with_threads(threads, [&] {
        boost_internal::grow_hist_tree(m.binned, g, h, *c.rows, c.settings, 0, want, nullptr, plain, nullptr);
        boost_internal::grow_hist_tree(m.binned, {}, {}, *c.rows, c.settings, 0, got, nullptr, with_signed, nullptr);
      });
      EXPECT_GT(want.nodes.size(), 20u) << c.name;
      EXPECT_TRUE(same_bits(got, want)) << c.name << ", " << threads << " threads";
    }
  }
}

TEST(HistTree, AWorkspaceServesEachMatrixAndRootItIsGiven) {
  // One workspace through growths over two matrices of one shape, one of another,
  // and roots over all the rows or a leading part of them: each tree is the one a
  // single growth of its own grows (without gathered bins), bit for bit; no copy
  // of bins or root counts of another matrix or root is reused.
  const LargeMatrix a(std::size_t{1} << 18, 16, 31);
  const LargeMatrix b(std::size_t{1} << 18, 16, 32);
  const LargeMatrix wide(std::size_t{1} << 17, 40, 33);
  struct Step {
    const LargeMatrix* m;
    std::size_t rows;
    double scale;
  };
  const Step steps[] = {
      {&a, 0, 1.0}, {&a, 0, -0.5}, {&a, std::size_t{1} << 17, 1.0}, {&a, 0, 2.0},
      {&b, 0, 1.0}, {&wide, 0, 1.0}, {&a, 0, 1.0},
  };
  const HistTreeSettings s{7, 20, 0.0, {}};
  for (const std::size_t threads : {1u, 8u}) {
    boost_internal::HistGrowWorkspace workspace;
    for (std::size_t k = 0; k < std::size(steps); ++k) {
      const Step& step = steps[k];
      const std::size_t n = step.rows == 0 ? step.m->g.size() : step.rows;
      std::vector<double> g(step.m->g.begin(), step.m->g.begin() + static_cast<std::ptrdiff_t>(n));
      for (double& v : g) v *= step.scale;
      g.resize(step.m->g.size(), 0.0);
      const std::vector<double> h(g.size(), 1.0);
      const auto rows = all(n);
      HistTree kept;
      HistTree fresh;
      parallel::run_with_threads(threads, [&] {
        boost_internal::grow_hist_tree(step.m->binned, g, h, rows, s, 0, kept, nullptr, workspace, nullptr);
        grow_hist_tree(step.m->binned, g, h, rows, s, 0, fresh);
      });
      EXPECT_GT(fresh.nodes.size(), 100u) << "step " << k;
      EXPECT_TRUE(same_bits(kept, fresh)) << "step " << k << ", " << threads << " threads";
    }
  }
}

// Rows pending for a growth as a fit's pass leaves them: block b sets the
// gradients (and hessians) of its rows from the leaf each row ended in last tree,
// whose rows the workspace holds, and may take its time.
struct LeafRowsPass {
  const std::vector<boost_internal::HistLeafRows>* leaves;
  std::vector<double>* g;
  std::vector<double>* h;
  bool unit_hessians;
  std::size_t n;
  std::size_t rows_per_block;
  // Blocks that sleep a while first, as a thread the host holds up would.
  std::size_t slow_every = 0;

  void block(std::size_t b) const {
    if (slow_every != 0 && b % slow_every == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    const std::size_t from = b * rows_per_block;
    const std::size_t to = std::min(n, from + rows_per_block);
    for (const boost_internal::HistLeafRows& leaf : *leaves) {
      for (std::size_t q = 0; q < leaf.count; ++q) {
        const std::size_t row = leaf.row(q);
        if (row < from || row >= to) continue;
        (*g)[row] = 0.5 * (*g)[row] - leaf.value + 1e-3 * static_cast<double>(row % 7);
        if (!unit_hessians) (*h)[row] = 0.05 + std::fabs(leaf.value) + 0.01 * static_cast<double>(row % 5);
      }
    }
  }

  boost_internal::PendingRows pending() const {
    return {rows_per_block, (n + rows_per_block - 1) / rows_per_block, unit_hessians, this,
            [](const void* self, std::size_t b) { static_cast<const LeafRowsPass*>(self)->block(b); }};
  }
};

TEST(HistTree, RowsPendingBesideTheRootGiveTheTreeOfAGrowthAfterThem) {
  // A fit's second tree, grown once with the rows' pass left pending (done beside
  // the root's build where the growth can) and once after the pass: the same
  // tree, leaves and gradients bit for bit, on any pool. Blocks that do not divide
  // the rows, one block, a row per few, rows below one block or the pool's
  // threshold, roots that stay leaves and sampled rows (which do the pass first).
  const std::size_t p = 6;
  struct Case {
    const char* name;
    std::size_t n;
    std::size_t rows_per_block;
    HistTreeSettings settings;
    bool unit_hessians = true;
    bool sampled = false;
    std::size_t slow_every = 0;
  };
  const Case cases[] = {
      {"one row", 1, 8192, {6, 1, 0.0, {}}},
      {"below the packed size", 255, 64, {6, 5, 0.0, {}}},
      {"below one block, below the pool's threshold", 3000, 8192, {6, 20, 0.0, {}}, false},
      {"a block and a bit", 12289, 8192, {6, 20, 0.0, {}}},
      {"two whole blocks, hessians", 16384, 8192, {6, 20, 0.0, {}}, false},
      {"blocks not dividing the rows", 40000, 8192, {6, 20, 0.0, {}}},
      {"blocks not dividing the rows, hessians, regularised", 40000, 7000, {7, 10, 1.5, {}}, false},
      {"one block of all rows", 40000, 40000, {6, 20, 0.0, {}}, false},
      {"three rows a block", 40000, 3, {5, 20, 0.0, {}}},
      {"slow blocks, hessians", 40000, 1000, {6, 20, 0.0, {}}, false, false, 3},
      {"slow first block", 40000, 4096, {6, 20, 0.0, {}}, true, false, 1000},
      {"the root stays a leaf", 40000, 8192, {0, 20, 0.0, {}}, false},
      {"sampled rows", 40000, 8192, {6, 20, 0.0, {}}, false, true},
  };
  for (const Case& c : cases) {
    ChaChaRng rng = ChaChaRng::from_seed(c.n + c.rows_per_block, 12);
    Matrix x(c.n, p);
    std::vector<double> g0(c.n);
    std::vector<double> h0(c.n, 1.0);
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t j = 0; j < p; ++j) x(i, j) = standard_normal(rng);
      x(i, 1) = std::floor(uniform01(rng) * 5.0);  // ties
      if (uniform01(rng) < 0.1) x(i, 2) = kNaN;
      g0[i] = x(i, 0) + 0.5 * x(i, 1) + (std::isnan(x(i, 2)) ? 1.0 : x(i, 2)) + 0.3 * standard_normal(rng);
      if (!c.unit_hessians) h0[i] = 0.05 + uniform01(rng);
    }
    const BinnedMatrix b = bin_features(x.view(), 255, false);
    const auto first_rows = all(c.n);
    std::vector<std::size_t> rows = first_rows;
    if (c.sampled) {
      rows.clear();
      for (std::size_t i = 0; i < c.n; i += 2) rows.push_back((i * 7919) % c.n);
    }
    for (const std::size_t threads : {1u, 2u, 8u, 15u}) {
      const std::string where = std::string(c.name) + ", " + std::to_string(threads) + " threads";
      struct Fit {
        boost_internal::HistGrowWorkspace workspace;
        std::vector<double> g;
        std::vector<double> h;
        std::vector<boost_internal::HistLeafRows> first_leaves;
        std::vector<boost_internal::HistLeafRows> leaves;
        HistTree first;
        HistTree second;
      };
      Fit beside{{}, g0, h0, {}, {}, {}, {}};
      Fit after{{}, g0, h0, {}, {}, {}, {}};
      parallel::run_with_threads(threads, [&] {
        for (Fit* fit : {&beside, &after}) {
          boost_internal::grow_hist_tree(b, fit->g, fit->h, first_rows, c.settings, 0, fit->first, nullptr,
                                         fit->workspace, &fit->first_leaves);
          const LeafRowsPass pass{&fit->first_leaves, &fit->g, &fit->h, c.unit_hessians, c.n, c.rows_per_block,
                                  c.slow_every};
          const boost_internal::PendingRows pending = pass.pending();
          if (fit == &after) {
            for (std::size_t k = 0; k < pending.blocks; ++k) pass.block(k);
          }
          boost_internal::grow_hist_tree(b, fit->g, fit->h, rows, c.settings, 0, fit->second, nullptr,
                                         fit->workspace, &fit->leaves, fit == &beside ? &pending : nullptr);
        }
      });
      ASSERT_TRUE(same_bits(beside.first, after.first)) << where;
      EXPECT_TRUE(same_bits(beside.second, after.second)) << where;
      EXPECT_TRUE(same_bits(beside.g, after.g)) << where;
      EXPECT_TRUE(same_bits(beside.h, after.h)) << where;
      ASSERT_EQ(beside.leaves.size(), after.leaves.size()) << where;
      for (std::size_t l = 0; l < after.leaves.size(); ++l) {
        ASSERT_EQ(beside.leaves[l].count, after.leaves[l].count) << where << ", leaf " << l;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(beside.leaves[l].value),
                  std::bit_cast<std::uint64_t>(after.leaves[l].value))
            << where << ", leaf " << l;
        for (std::size_t q = 0; q < after.leaves[l].count; ++q)
          ASSERT_EQ(beside.leaves[l].row(q), after.leaves[l].row(q)) << where << ", leaf " << l;
      }
      if (c.n >= 12289 && c.settings.max_depth > 0) {
        EXPECT_GT(after.second.nodes.size(), 20u) << where;
      }
      // The pass moved the gradients, so the second tree is not the first.
      if (c.n > 1 && c.settings.max_depth > 0) {
        EXPECT_FALSE(same_bits(after.first, after.second)) << where;
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
