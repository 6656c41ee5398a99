#include "ml/core/checks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ml/core/number_text.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

// The first element of p[0, n) that `bad` picks, or null. Blocks are tested
// without a branch per element (so the test vectorises) and searched only when
// one of their elements is bad.
template <typename Bad>
const double* first_in_run(const double* p, std::size_t n, Bad bad) {
  constexpr std::size_t kBlock = 64;
  std::size_t start = 0;
  for (; start + kBlock <= n; start += kBlock) {
    bool any = false;
    for (std::size_t k = 0; k < kBlock; ++k) any |= bad(p[start + k]);
    if (any) break;
  }
  for (std::size_t k = start; k < n; ++k)
    if (bad(p[k])) return p + k;
  return nullptr;
}

// Visits the elements in row-major order of the view and returns the first one
// `bad` picks, walking a contiguous matrix as one run. Large inputs are searched
// in fixed pieces on the pool and the first piece with a bad element answers, so
// the answer is the one a single walk gives.
template <typename Bad>
const double* first_element(MatrixView x, Bad bad) {
  if (x.empty()) return nullptr;
  constexpr std::size_t kPiece = std::size_t{1} << 15;  // elements
  const std::size_t n = x.rows * x.cols;
  const bool contiguous = x.is_contiguous_row_major();
  auto row_first = [&](std::size_t i) -> const double* {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    if (x.col_stride == 1) return first_in_run(row, x.cols, bad);
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double* p = row + static_cast<std::ptrdiff_t>(j) * x.col_stride;
      if (bad(*p)) return p;
    }
    return nullptr;
  };
  if (n < 2 * kPiece) {
    if (contiguous) return first_in_run(x.data, n, bad);
    for (std::size_t i = 0; i < x.rows; ++i)
      if (const double* p = row_first(i)) return p;
    return nullptr;
  }
  // Pieces of whole rows (or of the one run) of about kPiece elements.
  const std::size_t unit = contiguous ? 1 : x.cols;
  const std::size_t count = contiguous ? n : x.rows;
  const std::size_t per_piece = std::max<std::size_t>(1, kPiece / unit);
  const std::size_t pieces = (count + per_piece - 1) / per_piece;
  std::vector<const double*> found(pieces, nullptr);
  parallel::for_each(pieces, [&](std::size_t k) {
    const std::size_t begin = k * per_piece, end = std::min(count, begin + per_piece);
    if (contiguous) {
      found[k] = first_in_run(x.data + begin, end - begin, bad);
      return;
    }
    for (std::size_t i = begin; i < end && found[k] == nullptr; ++i) found[k] = row_first(i);
  });
  for (const double* p : found)
    if (p != nullptr) return p;
  return nullptr;
}

// The first non-finite element of x, named by what it is: "<what> contains NaN —
// ..." or "<what> contains Inf — ...".
std::expected<void, MlError> check_finite_as(MatrixView x, std::string_view what) {
  const double* p = first_element(x, [](double v) { return is_non_finite(v); });
  if (p == nullptr) return {};
  std::string message(what);
  message += std::isnan(*p) ? " contains NaN \xE2\x80\x94 preprocess with imputation or removal"
                            : " contains Inf \xE2\x80\x94 scale or clip extreme values";
  return std::unexpected(MlError::invalid_input(std::move(message)));
}

}  // namespace

std::expected<void, MlError> check_finite(MatrixView x) { return check_finite_as(x, "input"); }

std::expected<void, MlError> check_predict_input(MatrixView x) {
  const double* p = first_element(x, [](double v) { return is_non_finite(v); });
  if (p == nullptr) return {};
  // Only a refusal looks for the row the element sits in.
  std::size_t row = 0;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double* start = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    bool here = false;
    for (std::size_t j = 0; j < x.cols && !here; ++j) here = start + static_cast<std::ptrdiff_t>(j) * x.col_stride == p;
    if (here) {
      row = i;
      break;
    }
  }
  std::string message = std::isnan(*p) ? "input contains NaN \xE2\x80\x94 preprocess with imputation or removal"
                                        : "input contains Inf \xE2\x80\x94 scale or clip extreme values";
  message += " (row " + std::to_string(row) + ")";
  return std::unexpected(MlError::invalid_input(std::move(message)));
}

std::expected<void, MlError> check_finite_target(VectorView y) {
  // A vector is a one-column matrix whose rows are its elements.
  return check_finite_as(MatrixView{y.data, y.size, 1, y.stride, 1}, "target");
}

std::expected<void, MlError> check_regression_input(MatrixView x, VectorView y) {
  if (auto ok = check_consistent_length(x, y); !ok) return ok;
  if (auto ok = check_finite(x); !ok) return ok;
  return check_finite_target(y);
}

std::expected<void, MlError> check_continuous_target(MatrixView x, VectorView y) {
  if (auto ok = check_consistent_length(x, y); !ok) return ok;
  return check_finite_target(y);
}

std::expected<void, MlError> check_non_negative(MatrixView x, std::string_view context) {
  if (first_element(x, [](double v) { return !(v >= 0.0); }) == nullptr) return {};
  std::string message = "negative values in ";
  message.append(context).append(" \xE2\x80\x94 this is not supported");
  return std::unexpected(MlError::invalid_input(std::move(message)));
}

std::expected<void, MlError> check_consistent_length(std::size_t n_x, std::size_t n_y) {
  if (n_x != n_y)
    return std::unexpected(MlError::dimension_mismatch("X has " + std::to_string(n_x) + " samples",
                                                       "y has " + std::to_string(n_y) + " samples"));
  if (n_x == 0) return std::unexpected(MlError::invalid_input("X has 0 samples"));
  return {};
}

std::expected<void, MlError> check_consistent_length(MatrixView x, VectorView y) {
  return check_consistent_length(x.rows, y.size);
}

std::expected<void, MlError> check_param_range(std::string_view name, double value, std::optional<double> min,
                                               std::optional<double> max) {
  auto fail = [&](std::string reason) {
    return std::unexpected(MlError::invalid_parameter(std::string(name), std::move(reason)));
  };
  if (min && value < *min) return fail("must be >= " + number_text(*min) + ", got " + number_text(value));
  if (max && value > *max) return fail("must be <= " + number_text(*max) + ", got " + number_text(value));
  if (std::isinf(value)) return fail("must not be Inf");
  if (std::isnan(value)) return fail("must not be NaN");
  return {};
}

std::vector<double> balanced_sample_weight(VectorView y) {
  std::unordered_map<std::uint64_t, std::size_t> counts;
  for (std::size_t i = 0; i < y.size; ++i) ++counts[std::bit_cast<std::uint64_t>(y[i])];
  std::vector<double> weights(y.size);
  const double n = static_cast<double>(y.size);
  const double k = static_cast<double>(counts.size());
  for (std::size_t i = 0; i < y.size; ++i)
    weights[i] = n / (k * static_cast<double>(counts[std::bit_cast<std::uint64_t>(y[i])]));
  return weights;
}

}  // namespace rudivir::ml
