// The randomized truncated SVD of a column-major matrix, for fits that already
// hold their data in that layout (PCA centres straight into it) and may not read
// U: the products then run on the caller's matrix with no copy of it.
#pragma once

#include <Eigen/Core>

#include <cstddef>

#include "ml/core/chacha.h"
#include "ml/linalg/decomposition.h"

namespace rudivir::ml::internal {

// randomized_svd's triplets for n_components >= 1 (the caller refuses 0); U is
// formed only with `with_u`, else left 0×0. `by_rows`, when not null, holds a's
// entries row after row with nothing between them: the products with Aᵀ on the
// left then read it where it lies instead of packing a, with the same bits.
Svd randomized_svd_of(const Eigen::MatrixXd& a, std::size_t n_components, std::size_t n_oversamples,
                      std::size_t n_iter, ChaChaRng& rng, bool with_u, const double* by_rows = nullptr);

}  // namespace rudivir::ml::internal
