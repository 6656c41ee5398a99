// Small pieces every preprocessing family shares: the column-count refusal of
// transforms, the total order that every sort uses, column copies, and the row
// chunks of element-wise loops.
#pragma once

#include <cmath>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/parallel.h"
#include "ml/core/cpu_features.h"

namespace rudivir::ml::preprocessing_internal {

// "dimension mismatch: expected {fitted} features, got {given} features".
inline std::expected<void, MlError> check_features(std::size_t fitted, std::size_t given) {
  if (fitted == given) return {};
  return std::unexpected(
      MlError::dimension_mismatch(std::to_string(fitted) + " features", std::to_string(given) + " features"));
}

// The transform's checks of a transformer whose fit refuses a non-finite X:
// check_features, then a non-finite value (check_predict_input, naming the row).
inline std::expected<void, MlError> check_finite_features(std::size_t fitted, MatrixView x) {
  if (auto ok = check_features(fitted, x.cols); !ok) return ok;
  return check_predict_input(x);
}

// A strict weak order on all doubles: the usual order, -0.0 before +0.0, and every
// NaN after every number (NaNs equivalent to each other). Sorting with it never
// reaches the undefined behaviour of a NaN under operator<.
inline bool total_less(double a, double b) noexcept {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return !a_nan && b_nan;
  if (a < b) return true;
  if (b < a) return false;
  return std::signbit(a) && !std::signbit(b);
}

inline std::vector<double> column_of(MatrixView x, std::size_t j) {
  std::vector<double> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) out[i] = x(i, j);
  return out;
}

// Rows per task of element-wise loops: the chunks depend on the row count only.
inline constexpr std::size_t kRowGrain = 4096;

// task(begin, end) over row chunks, on the pool when there is more than one chunk.
template <typename Task>
void for_row_chunks(std::size_t rows, Task&& task) {
  if (rows <= kRowGrain) {
    if (rows > 0) task(std::size_t{0}, rows);
    return;
  }
  parallel::for_each_chunk(rows, kRowGrain, task);
}

}  // namespace rudivir::ml::preprocessing_internal
