// The input checks every fit runs before it touches the data. Each reports only
// its first failure and never changes its input.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// Infinite or NaN: every exponent bit set. A test on the bits, so loops that apply
// it to every value vectorise.
inline bool is_non_finite(double v) noexcept {
  constexpr std::uint64_t kExponent = 0x7FF0000000000000ull;
  return (std::bit_cast<std::uint64_t>(v) & kExponent) == kExponent;
}

// Row-major order of the view decides: the first NaN gives "input contains NaN —
// preprocess with imputation or removal", the first infinity "input contains Inf —
// scale or clip extreme values". An empty matrix passes.
std::expected<void, MlError> check_finite(MatrixView x);

// What predict, transform and score check of x wherever the fit refuses a
// non-finite X: check_finite's text with the row of the first non-finite value
// (row-major order of the view), "input contains NaN — preprocess with
// imputation or removal (row {i})". One pass over the values.
std::expected<void, MlError> check_predict_input(MatrixView x);

// The same scan of a continuous target, in order: "target contains NaN — preprocess
// with imputation or removal" or "target contains Inf — scale or clip extreme
// values". Fits with class labels do not call it (NaN is a class of its own there).
std::expected<void, MlError> check_finite_target(VectorView y);

// What a fit with a continuous target runs first: check_consistent_length, then
// check_finite on X, then check_finite_target.
std::expected<void, MlError> check_regression_input(MatrixView x, VectorView y);
// The same for fits that take any X (trees, forests, boosting): the lengths, then
// the target.
std::expected<void, MlError> check_continuous_target(MatrixView x, VectorView y);

// Fails at the first element for which x >= 0 does not hold (a negative value or
// NaN): "negative values in {context} — this is not supported".
std::expected<void, MlError> check_non_negative(MatrixView x, std::string_view context);

// Unequal counts: DimensionMismatch "X has {} samples" / "y has {} samples";
// then no rows: InvalidInput "X has 0 samples".
std::expected<void, MlError> check_consistent_length(MatrixView x, VectorView y);
// The same on bare counts, for callers that hold no views.
std::expected<void, MlError> check_consistent_length(std::size_t n_x, std::size_t n_y);

// Inclusive bounds; then "must not be Inf" and "must not be NaN".
std::expected<void, MlError> check_param_range(std::string_view name, double value, std::optional<double> min,
                                               std::optional<double> max);

// Sample weights n / (classes × count of the sample's class); labels are the same
// class only when their bit patterns are equal.
std::vector<double> balanced_sample_weight(VectorView y);

}  // namespace rudivir::ml
