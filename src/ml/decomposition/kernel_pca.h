// Kernel PCA: the leading eigenpairs of the centred training kernel matrix. The
// model keeps unit eigenvectors and λ = |eigenvalue| in non-increasing order
// (components with λ <= 1e-15 are zero); new rows project as Kc·u_j / √λ_j, so the
// training rows project exactly to fit_transform's embedding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class KernelKind : std::uint32_t { Linear = 0, Rbf = 1, Poly = 2, Sigmoid = 3, Cosine = 4 };

// "linear", "rbf", "poly", "sigmoid" or "cosine", exactly; anything else is none.
std::optional<KernelKind> kernel_kind_named(std::string_view name);

struct KernelSpec {
  KernelKind kind = KernelKind::Rbf;
  double gamma = 0.0;
  std::uint32_t degree = 3;
  double coef0 = 1.0;

  friend bool operator==(const KernelSpec&, const KernelSpec&) = default;
};

// The n×m matrix of k(a_i, b_j); A and B have the same width (callers ensure it).
// Products come from one A·Bᵀ (rbf: from the squared norms, clamped at 0).
Matrix kernel_matrix(MatrixView a, MatrixView b, const KernelSpec& kernel);
// The same with B's row norms already taken by kernel_norms(b, kernel), for a B
// that meets many A.
Matrix kernel_matrix(MatrixView a, MatrixView b, const KernelSpec& kernel, std::span<const double> b_norms);
// The squared row norms the kernel reads (rbf and cosine); empty for the others.
std::vector<double> kernel_norms(MatrixView x, const KernelSpec& kernel);

struct FittedKernelPCA {
  KernelSpec kernel;                 // gamma resolved
  Matrix eigenvectors;               // n_train×m, unit columns or zeros
  std::vector<double> eigenvalues;   // m, non-increasing, >= 0
  Matrix x_fit;                      // copy of the training rows
  std::vector<double> fit_norms;     // kernel_norms of x_fit
  std::vector<double> kernel_means;  // row means of the training kernel
  double grand_mean = 0.0;
  std::size_t n_features = 0;

  std::expected<Matrix, MlError> transform(MatrixView x) const;
};

struct KernelPCA {
  KernelKind kernel = KernelKind::Rbf;
  std::uint32_t degree = 3;
  double gamma = 0.0;  // <= 0: 1 / n_features for rbf, poly and sigmoid
  double coef0 = 1.0;
  std::uint64_t n_components = 2;

  struct FitTransform {
    FittedKernelPCA model;
    Matrix embedding;  // n×m, equal to model.transform of the training rows
  };
  std::expected<FittedKernelPCA, MlError> fit(MatrixView x) const;
  std::expected<FitTransform, MlError> fit_transform(MatrixView x) const;
};

}  // namespace rudivir::ml
