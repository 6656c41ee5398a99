// Stochastic average gradient (SAGA) for one binary logistic problem with any
// mix of L1 and L2 penalties. The sample draws come from one fixed generator
// key, so every problem and every fit draws the same sequence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml {

struct SagaResult {
  std::vector<double> coef;
  double intercept = 0.0;
  std::uint64_t epochs = 0;
};

// t holds 0 or 1 per row; an empty w weighs every row 1. Never fails.
SagaResult saga_fit_binary(MatrixView x, std::span<const double> t, std::span<const double> w, double l2, double l1,
                           std::uint64_t max_iter, double tol, bool fit_intercept);

}  // namespace rudivir::ml
