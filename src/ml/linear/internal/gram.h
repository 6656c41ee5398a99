// XᵀX and Xᵀy of prepared rows, summed over fixed row blocks on the pool. The
// blocks depend on the row count only and are added in block order, so the sums
// never depend on the thread count.
#pragma once

#include "ml/linear/internal/common.h"

namespace rudivir::ml::linear_internal {

struct Gram {
  ColMatrix xtx;  // d×d, both triangles filled
  Vector xty;     // d
};

Gram gram_of(const PreparedRows& prep);

// gram_of(prepare_rows(x, y, no weights, fit_intercept)) without forming the
// prepared X: x is read through its centring. `prepared` receives the prepared
// y, y_mean and x_mean (its x stays empty).
Gram unweighted_gram(MatrixView x, VectorView y, bool fit_intercept, PreparedRows& prepared);

}  // namespace rudivir::ml::linear_internal
