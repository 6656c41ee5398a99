// Row-against-all distance scans for the density fits. No n x n matrix is held:
// each pair's Euclidean distance is recomputed when needed, with the same bits.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::cluster_internal {

// Throws std::bad_alloc (the caller's out-of-memory) when `count` n x n matrices
// of doubles cannot even be sized, before anything is allocated.
void check_square_matrices(std::size_t n, std::size_t count);

// A contiguous copy of x; its size is checked before allocating.
std::expected<Matrix, MlError> contiguous_copy(MatrixView x);

// For every row (in parallel over rows), the entry at position `rank` of its
// ascending distances to the other rows that are <= max_distance; +inf when there
// are not that many.
std::vector<double> ranked_other_distance(const Matrix& x, std::size_t rank, double max_distance);

}  // namespace rudivir::ml::cluster_internal
