// The few smallest eigenpairs of a large symmetric matrix from a block Krylov
// subspace: blocks of vectors multiplied by the matrix, each orthogonalised
// against every earlier vector (twice), and Rayleigh-Ritz on the subspace until
// every wanted pair's residual ||A y - t y|| is below 1e-10. A block holds more
// vectors than are wanted, so an eigenvalue repeated up to that many times is
// found in full. The start block comes from a fixed seed and every product runs
// in fixed bands, so the result does not depend on the thread count.
#pragma once

#include <cstddef>

#include "ml/cluster/spectral.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::cluster_internal {

// `count` pairs, values ascending, vectors as columns signed so that their first
// largest-magnitude entry is positive. Falls back to every eigenpair of the
// direct solver (then cut to `count`) when the subspace reaches its size cap
// first or the matrix is small.
SymmetricEigen smallest_eigenpairs(const Matrix& symmetric, std::size_t count);

// Every eigenpair from the direct solver, values ascending, signed as above.
SymmetricEigen direct_eigenpairs(const Matrix& symmetric);

}  // namespace rudivir::ml::cluster_internal
