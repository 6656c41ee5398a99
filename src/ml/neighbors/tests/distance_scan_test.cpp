#include "ml/neighbors/distance_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ml/core/large_buffers.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

// Every squared distance the scan gives for the queries [0, queries) of q, against
// the plain loop over the pair's features.
void expect_plain_distances(const DistanceScan& scan, MatrixView x, MatrixView q, std::size_t queries) {
  std::size_t checked = 0;
  scan.scan(q, 0, queries, [&](const DistanceTile& tile) {
    for (std::size_t r = 0; r < tile.count; ++r) {
      double plain = 0.0;
      for (std::size_t j = 0; j < x.cols; ++j) {
        const double d = q(tile.query, j) - x(tile.first + r, j);
        plain += d * d;
      }
      ASSERT_EQ(tile.squared[r], plain) << "query " << tile.query << " row " << tile.first + r;
      ++checked;
    }
  });
  EXPECT_EQ(checked, queries * x.rows);
}

std::vector<double> normal_values(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g;
  std::vector<double> v(count);
  for (double& e : v) e = g(gen);
  return v;
}

// Widths around the four-feature groups and row counts around the eight-row blocks,
// read through every layout a view can have.
TEST(DistanceScanTest, LayoutsOfEveryShapeGiveThePlainDistances) {
  for (const std::size_t p : {1, 3, 4, 5, 8, 13, 32}) {
    for (const std::size_t n : {1, 7, 8, 9, 70}) {
      const std::vector<double> values = normal_values(2 * n * p, n * 100 + p);
      const std::vector<double> queries = normal_values(3 * p, p);
      const MatrixView q = MatrixView::row_major(queries.data(), 3, p);
      const MatrixView contiguous = MatrixView::row_major(values.data(), n, p);
      const MatrixView every_other_row{values.data(), n, p, static_cast<std::ptrdiff_t>(2 * p), 1};
      const MatrixView column_major{values.data(), n, p, 1, static_cast<std::ptrdiff_t>(n)};
      for (const MatrixView& x : {contiguous, every_other_row, column_major}) {
        SCOPED_TRACE("p " + std::to_string(p) + " n " + std::to_string(n) + " row stride " +
                     std::to_string(x.row_stride));
        const auto scan = DistanceScan::of_finite(x);
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->rows(), n);
        expect_plain_distances(*scan, x, q, 3);
      }
    }
  }
}

// Above a few MiB the rows are laid out one page per task: blocks that straddle two
// pages (13 features) and any thread count give the same values.
TEST(DistanceScanTest, LargeLayoutsAgreeAtAnyThreadCount) {
  constexpr std::size_t n = 60013, p = 13;  // 6.2 MB of blocks
  const std::vector<double> values = normal_values(n * p, 7);
  const MatrixView x = MatrixView::row_major(values.data(), n, p);
  const std::vector<double> queries = normal_values(2 * p, 8);
  const MatrixView q = MatrixView::row_major(queries.data(), 2, p);
  std::vector<double> one, eight;
  const auto collect = [&](std::vector<double>& out) {
    const DistanceScan scan = DistanceScan::of(x);
    scan.scan(q, 0, 2, [&](const DistanceTile& tile) { out.insert(out.end(), tile.squared, tile.squared + tile.count); });
  };
  parallel::run_with_threads(1, [&] { collect(one); });
  parallel::run_with_threads(8, [&] { collect(eight); });
  EXPECT_EQ(one, eight);
  parallel::run_with_threads(8, [&] { expect_plain_distances(DistanceScan::of(x), x, q, 2); });
}

// A refit of the same shape lays its rows out in the buffer the last one freed:
// every value the scan reads is the new one, through either layout writer.
TEST(DistanceScanTest, ALayoutInAReusedBufferHoldsOnlyTheNewRows) {
  constexpr std::size_t n = 20011, p = 32;  // 5.1 MB of blocks, the last block short
  const std::vector<double> old_values = normal_values(n * p, 11), new_values = normal_values(n * p, 12);
  const std::vector<double> queries = normal_values(3 * p, 13);
  const MatrixView q = MatrixView::row_major(queries.data(), 3, p);
  for (const bool column_major : {false, true}) {
    large_buffers::drop_kept();
    { const DistanceScan old_scan = DistanceScan::of(MatrixView::row_major(old_values.data(), n, p)); }
    ASSERT_EQ(large_buffers::kept_buffers(), 1u);
    const MatrixView x = column_major ? MatrixView{new_values.data(), n, p, 1, static_cast<std::ptrdiff_t>(n)}
                                      : MatrixView::row_major(new_values.data(), n, p);
    const DistanceScan scan = DistanceScan::of(x);
    EXPECT_EQ(large_buffers::kept_buffers(), 0u);  // the freed buffer was taken
    expect_plain_distances(scan, x, q, 3);
  }
}

// A value that is not finite is found wherever it sits: inside a four-feature
// group, in the features past the last group, in the last short block, in a
// large layout, or in a view that is not row-major.
TEST(DistanceScanTest, NonFiniteValuesAreFoundInEveryPartOfTheLayout) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::string nan_text = "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal";
  const std::string inf_text = "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values";
  struct Case {
    std::size_t n, p, row, col;
    bool column_major;
  };
  for (const Case& c : {Case{16, 6, 3, 2, false}, Case{16, 6, 12, 5, false}, Case{19, 6, 18, 1, false},
                        Case{20011, 32, 15000, 31, false}, Case{20011, 32, 20010, 0, false},
                        Case{40, 9, 33, 8, true}}) {
    for (const double bad : {kInf, -kInf, std::numeric_limits<double>::quiet_NaN()}) {
      std::vector<double> values = normal_values(c.n * c.p, c.n);
      const MatrixView x = c.column_major
                               ? MatrixView{values.data(), c.n, c.p, 1, static_cast<std::ptrdiff_t>(c.n)}
                               : MatrixView::row_major(values.data(), c.n, c.p);
      ASSERT_TRUE(DistanceScan::of_finite(x));
      values[c.column_major ? c.col * c.n + c.row : c.row * c.p + c.col] = bad;
      const auto scan = DistanceScan::of_finite(x);
      ASSERT_FALSE(scan) << c.n << " " << c.row << " " << c.col;
      EXPECT_EQ(scan.error().to_string(), std::isnan(bad) ? nan_text : inf_text);
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
