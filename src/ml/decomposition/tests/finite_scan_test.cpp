#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/internal/vector_math.h"

namespace rudivir::ml {
namespace {

using decomposition_internal::all_finite;
using decomposition_internal::check_finite_rows;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// One bad value at every place of runs around the lane groups, and finite runs of
// extreme values (the largest double, its negative, subnormals, −0) that must pass.
TEST(FiniteScan, EachPlaceOfARun) {
  for (std::size_t n : {1u, 3u, 4u, 15u, 16u, 17u, 33u, 70u}) {
    std::vector<double> run(n);
    for (std::size_t i = 0; i < n; ++i) run[i] = i % 4 == 0 ? kMax : i % 4 == 1 ? -kMax : i % 4 == 2 ? kTiny : -0.0;
    EXPECT_TRUE(all_finite(run.data(), n)) << n;
    for (std::size_t at = 0; at < n; ++at)
      for (double bad : {std::nan(""), kInf, -kInf}) {
        std::vector<double> copy = run;
        copy[at] = bad;
        EXPECT_FALSE(all_finite(copy.data(), n)) << n << " at " << at << " " << bad;
      }
  }
  EXPECT_TRUE(all_finite(nullptr, 0));
}

std::string first_fault(MatrixView x) {
  const auto checked = check_finite_rows(x);
  return checked ? "" : checked.error().to_string();
}

// The scan over row blocks gives check_finite's answer: contiguous and padded
// rows, inputs of one block and of many, the bad values in one block or spread
// over several (the first in row order decides, at 1 and 8 threads), a column
// view that takes the element-wise path.
TEST(FiniteScan, RowBlocksAnswerAsCheckFinite) {
  const std::string nan_text = "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal";
  const std::string inf_text = "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values";
  struct Bad {
    std::size_t row, col;
    double value;
  };
  struct Case {
    std::size_t rows, cols, padding;
    std::vector<Bad> bad;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {10, 3, 0, {}, ""},
      {10, 3, 2, {{9, 2, kInf}}, inf_text},
      {200000, 3, 0, {}, ""},
      {200000, 3, 0, {{199999, 2, std::nan("")}}, nan_text},
      {200000, 3, 1, {{150000, 0, std::nan("")}, {170000, 1, -kInf}}, nan_text},
      {200000, 3, 0, {{170000, 1, std::nan("")}, {43691, 2, kInf}, {43691, 1, kInf}}, inf_text},
      {70000, 5, 3, {{69999, 4, -kInf}}, inf_text},
  };
  for (const Case& c : cases) {
    const std::size_t stride = c.cols + c.padding;
    std::vector<double> storage(c.rows * stride, 0.5);
    // The padding holds values the scan must not read.
    for (std::size_t i = 0; i < c.rows; ++i)
      for (std::size_t j = c.cols; j < stride; ++j) storage[i * stride + j] = std::nan("");
    for (const Bad& b : c.bad) storage[b.row * stride + b.col] = b.value;
    const MatrixView x{storage.data(), c.rows, c.cols, static_cast<std::ptrdiff_t>(stride), 1};
    for (std::size_t threads : {1u, 8u})
      parallel::run_with_threads(threads, [&] {
        EXPECT_EQ(first_fault(x), c.expected) << c.rows << "x" << c.cols << " padding " << c.padding;
      });
    const auto reference = check_finite(x);
    EXPECT_EQ(reference ? "" : reference.error().to_string(), c.expected);
  }
  // A column of a row-major matrix (column stride 3).
  std::vector<double> wide(3 * 50, 1.0);
  wide[3 * 40 + 1] = kInf;
  wide[3 * 45] = std::nan("");
  EXPECT_EQ(first_fault(MatrixView{wide.data() + 1, 50, 1, 3, 3}), inf_text);
  EXPECT_EQ(first_fault(MatrixView{wide.data(), 1, 50, 150, 3}), nan_text);
}

}  // namespace
}  // namespace rudivir::ml
