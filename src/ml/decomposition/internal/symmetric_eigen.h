// The leading eigenpairs (largest |λ| first) of a symmetric matrix, for kernel
// PCA. Small problems, or a block too wide for the matrix, use the dense solver;
// larger ones run block Krylov iteration (full reorthogonalisation, Rayleigh-Ritz
// checks as the basis grows, a restart when it is full) until every kept pair's
// residual is below 1e-12·|λ₀|, and fall back to the dense solver if that does
// not happen. Every product runs on fixed row blocks of the pool, sums over rows
// added block by block in order, and the start is a fixed stream, so results
// never depend on the thread count.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace rudivir::ml::decomposition_internal {

struct EigenPairs {
  std::vector<double> values;  // signed, ordered by |λ| descending (ties: larger value first)
  Eigen::MatrixXd vectors;     // n×m, unit columns
};

// The `count` pairs of largest |λ| of a small symmetric matrix (ordered as above):
// its tridiagonal form, all of that form's eigenvalues, and only the wanted
// vectors by inverse iteration, mapped back through the reflectors. Far cheaper
// than every eigenvector when few are wanted.
EigenPairs leading_small_pairs(const Eigen::Ref<const Eigen::MatrixXd>& t, std::size_t count);

// `a` is read as a symmetric matrix (n×n, column-major).
EigenPairs leading_symmetric_pairs(const Eigen::Ref<const Eigen::MatrixXd>& a, std::size_t m);

}  // namespace rudivir::ml::decomposition_internal
