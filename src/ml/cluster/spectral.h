// Spectral clustering: an RBF affinity, its symmetric normalised Laplacian, the
// eigenvectors of its smallest eigenvalues as a row-normalised embedding, and
// k-means on that embedding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedSpectralClustering {
  std::vector<std::uint64_t> labels;
  Matrix embedding;  // n x n_clusters, rows normalised
  Matrix affinity;   // n x n, zero diagonal
};

struct SpectralClustering {
  std::optional<std::uint64_t> random_state;
  std::uint64_t n_clusters = 8;
  std::uint64_t n_neighbors = 10;  // reported and settable only
  double gamma = 1.0;

  std::expected<FittedSpectralClustering, MlError> fit(MatrixView x) const;
};

// Eigenpairs of a symmetric matrix: up to 100 largest-pivot Jacobi rotations; when
// those do not bring every off-diagonal entry below 1e-12, the exact eigenpairs of
// the same matrix from a direct solver, columns signed so their largest-magnitude
// entry is positive. Values in column order of the vectors (not sorted).
struct SymmetricEigen {
  std::vector<double> values;
  Matrix vectors;  // eigenvectors as columns
  bool jacobi_converged = false;
};
SymmetricEigen spectral_eigen(const Matrix& symmetric);

}  // namespace rudivir::ml
