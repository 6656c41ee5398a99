// The ridge fit in its two halves, for fits that solve several targets over one
// prepared X (the one-vs-rest ridge classifier).
#pragma once

#include <cstddef>
#include <expected>

#include "ml/linear/internal/common.h"
#include "ml/linear/ridge.h"

namespace rudivir::ml::linear_internal {

// The checks of a ridge fit after the input checks: alpha's range, then the
// sample-weight count.
std::expected<void, MlError> check_ridge(const Ridge& config, std::size_t n, const FitOptions& options);

// The coefficients and intercept for rows prepared with config.fit_intercept and
// the options' sample weights.
std::expected<RidgeModel, MlError> solve_ridge(const Ridge& config, const PreparedRows& prep);

}  // namespace rudivir::ml::linear_internal
