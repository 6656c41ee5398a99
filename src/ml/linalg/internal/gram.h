// XᵀX and Xᵀy of a strided X, summed over fixed blocks of rows. The blocks depend
// on the row count only and are added in block order, and a block is read the
// same way whatever the layout of X, so the sums never depend on the thread
// count or on the strides.
#pragma once

#include <Eigen/Core>

#include <span>

#include "ml/core/matrix.h"

namespace rudivir::ml::internal {

struct GramSums {
  Eigen::MatrixXd xtx;  // p×p, both triangles filled
  Eigen::VectorXd xty;  // p
};

// y must have one entry per row of x.
GramSums gram_sums(MatrixView x, VectorView y);
// The same for the rows of x read as (x_ij − shift_j)·keep_j (a centred copy of x
// that is never formed); shift and keep have one entry per column.
GramSums gram_sums(MatrixView x, VectorView y, std::span<const double> shift, std::span<const double> keep);
// The same for rows read as scale_i·(x_ij − shift_j)·keep_j (a weighted copy of x
// centred before its weights, never formed); scale has one entry per row.
GramSums gram_sums(MatrixView x, VectorView y, std::span<const double> scale, std::span<const double> shift,
                   std::span<const double> keep);

}  // namespace rudivir::ml::internal
