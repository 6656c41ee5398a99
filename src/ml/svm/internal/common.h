// Steps the kernel machines share: the gamma they resolve, the distinct labels,
// the support-vector gathering and the set_params readers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/param_value.h"
#include "ml/svm/cache.h"
#include "ml/svm/kernel.h"

namespace rudivir::ml::svm_internal {

// An explicit gamma must be finite and >= 0; unset means 1/d, and for the
// classifiers and regressors a matrix without columns is refused (1/0 gives NaN
// kernels). The one-class machine divides by max(d, 1).
std::expected<double, MlError> resolve_gamma(std::optional<double> gamma, std::size_t n_features, bool one_class);

// The labels ascending, neighbours that compare equal removed.
std::vector<double> distinct_labels(VectorView y);

// Rows of x at the given indices, row-major.
Matrix gather_rows(const Matrix& x, std::span<const std::size_t> rows);

std::vector<double> copy_of(VectorView y);

// f_t = Σ_{k in active, in order} weight[k]·K(x_k, x_{at[t]}) for every t, with the
// same bits as direct kernel calls; the targets run on the pool. A target whose
// kernel row the solver's cache still holds reads it from there (the kernels are
// symmetric bit for bit).
std::vector<double> kernel_sums(const Matrix& x, const KernelFn& kernel, std::span<const std::size_t> active,
                                std::span<const double> weight, std::span<const std::size_t> at,
                                const KernelCache* rows = nullptr);

// check_consistent_length, then check_finite on x.
std::expected<void, MlError> check_data(MatrixView x, VectorView y);

inline void take_float(const ParamMap& map, const char* key, double& field) {
  const auto it = map.find(key);
  if (it != map.end())
    if (const auto* v = std::get_if<double>(&it->second)) field = *v;
}
// A negative Int for an unsigned count becomes 0.
inline void take_count(const ParamMap& map, const char* key, std::uint64_t& field) {
  const auto it = map.find(key);
  if (it != map.end())
    if (const auto* v = std::get_if<std::int64_t>(&it->second)) field = static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
}
inline ParamValue count_param(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace rudivir::ml::svm_internal
