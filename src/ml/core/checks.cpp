#include "ml/core/checks.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "ml/core/number_text.h"

namespace rudivir::ml {
namespace {

// Visits the elements in row-major order of the view and returns the first one
// `bad` picks, walking a contiguous matrix as one run.
template <typename Bad>
const double* first_element(MatrixView x, Bad bad) {
  if (x.empty()) return nullptr;
  if (x.is_contiguous_row_major()) {
    const double* end = x.data + x.rows * x.cols;
    for (const double* p = x.data; p != end; ++p)
      if (bad(*p)) return p;
    return nullptr;
  }
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double* p = row + static_cast<std::ptrdiff_t>(j) * x.col_stride;
      if (bad(*p)) return p;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<void, MlError> check_finite(MatrixView x) {
  const double* p = first_element(x, [](double v) { return !std::isfinite(v); });
  if (p == nullptr) return {};
  if (std::isnan(*p)) return std::unexpected(MlError::invalid_input("input contains NaN \xE2\x80\x94 preprocess with imputation or removal"));
  return std::unexpected(MlError::invalid_input("input contains Inf \xE2\x80\x94 scale or clip extreme values"));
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
