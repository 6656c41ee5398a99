// Building small row-major test matrices from nested lists.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ml/core/matrix.h"

namespace rudivir::ml::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline Matrix rows_of(std::initializer_list<std::initializer_list<double>> rows) {
  Matrix out;
  out.rows = rows.size();
  // An empty list has no first row to measure, so its width is set to 0. Otherwise the first row
  // sets the width.
  out.cols = rows.size() == 0 ? 0 : rows.begin()->size();
  // Row lengths are not compared: a shorter or longer later row would leave data out of step with
  // rows times cols.
  for (const auto& row : rows) out.data.insert(out.data.end(), row.begin(), row.end());
  return out;
}

// One column.
inline Matrix column_of(std::initializer_list<double> values) {
  return Matrix(values.size(), 1, MatrixStorage(values));
}

// Element-wise within tol; NaN matches NaN.
inline void expect_near(const Matrix& got, const Matrix& want, double tol = 1e-12) {
  // The shapes must agree before the loop, which indexes want by got's size. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  ASSERT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.cols, want.cols);
  for (std::size_t at = 0; at < got.data.size(); ++at) {
    // Equality also accepts +0.0 for -0.0, even with tol 0; same_bits tells them apart.
    if (got.data[at] == want.data[at]) continue;  // also equal infinities
    if (std::isnan(want.data[at])) {
      EXPECT_TRUE(std::isnan(got.data[at])) << "at " << at;
    } else {
      EXPECT_NEAR(got.data[at], want.data[at], tol) << "at " << at;
    }
  }
}

// A deterministic pseudo-random matrix (values in [-scale, scale)).
inline Matrix noise(std::size_t rows, std::size_t cols, unsigned seed, double scale = 1.0) {
  Matrix out(rows, cols);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * (seed + 1);
  for (double& v : out.data) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits fit a double exactly. A shifted value of 2^52 becomes 0.5, then 0.0 after
    // stretching to [-1, 1).
    v = (static_cast<double>(state >> 11) * 0x1.0p-53 * 2.0 - 1.0) * scale;
  }
  return out;
}

}  // namespace rudivir::ml::testing

namespace rudivir::ml::testing {

inline std::vector<double> column_values(const Matrix& x, std::size_t j) {
  std::vector<double> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) out[i] = x(i, j);
  return out;
}

// Equal shapes and bit patterns (NaN equal to itself).
inline bool same_bits(const Matrix& a, const Matrix& b) {
  // Shapes come first so that memcmp reads equally many bytes from both.
  return a.rows == b.rows && a.cols == b.cols &&
         (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0);
}

}  // namespace rudivir::ml::testing
