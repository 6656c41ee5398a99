// The full matrix of a value of every pair of rows, from their squared
// Euclidean distance (the squared differences summed in column order): each
// pair is measured once, on the pool, and mirrored, so the matrix is symmetric
// bit for bit.
#pragma once

#include "ml/core/matrix.h"

namespace rudivir::ml::cluster_internal {

enum class PairValue {
  kDistance,       // the square root
  kNegatedSquare,  // minus the squared distance (-0 for a pair at distance 0)
  kGaussian,       // exp(-gamma * squared distance)
};

// out is x.rows x x.rows, row-major; the diagonal holds the value of a row and
// itself. `gamma` serves kGaussian only.
void symmetric_distances(MatrixView x, PairValue value, double* out, double gamma = 0.0);

}  // namespace rudivir::ml::cluster_internal
