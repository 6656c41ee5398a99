/*
 * Computes kernel matrices between two sets of rows and builds kernel PCA on top of them. Fitting
 * runs through decompose, which evaluates the training kernel, centres it in place and takes its
 * leading eigenpairs. fit keeps only the model, while fit_transform also uses the eigenvalue signs
 * to scale the eigenvectors into the embedding. transform evaluates new rows against the stored
 * training rows, centres them with the stored training means and projects them, so the kernel
 * parameters, norms and means in a model must stay those of its x_fit.
 */
#include "ml/decomposition/kernel_pca.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_exp.h"
#include "ml/core/vector_tanh.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/internal/symmetric_eigen.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

// Shared by decompose, fit_transform and transform: a component at or below it has a zero
// eigenvector and a zero scale, so nothing is divided by a vanishing √λ.
constexpr double kEigenFloor = 1e-15;
constexpr std::size_t kRowGrain = 64;

// Square-and-multiply over the bits of the exponent: for 5 (binary 101) the result takes base,
// skips base², then takes base⁴. Exponent 0 gives 1 for every base, zero included.
double integer_power(double base, std::uint32_t exponent) {
  double result = 1.0;
  while (exponent != 0) {
    if ((exponent & 1U) != 0) result *= base;
    base *= base;
    exponent >>= 1U;
  }
  return result;
}

std::vector<double> squared_norms(MatrixView x) {
  std::vector<double> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < x.cols; ++j) sum += x(i, j) * x(i, j);
    out[i] = sum;
  }
  return out;
}

bool reads_norms(const KernelSpec& kernel) {
  return kernel.kind == KernelKind::Rbf || kernel.kind == KernelKind::Cosine;
}

// Declared ahead because decompose calls it before its definition. row_means is either null or has
// room for a.rows values.
Matrix kernel_matrix_with_means(MatrixView a, MatrixView b, const KernelSpec& kernel, std::span<const double> nb,
                                double* row_means);

// The model stores |λ|, so the sign has to travel beside it; signs[j] belongs to eigenvalues[j].
struct Decomposed {
  FittedKernelPCA model;
  std::vector<double> signs;  // of the kept eigenvalues, for the embedding
};

std::expected<Decomposed, MlError> decompose(const KernelPCA& config, MatrixView x) {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  const std::size_t n = x.rows, p = x.cols;
  if (n < 2) return std::unexpected(MlError::invalid_input("KernelPCA requires at least 2 samples"));
  // Bounds m by n before the narrowing cast and the solver call below. Zero passes and yields a
  // model without components.
  if (config.n_components > n)
    return std::unexpected(MlError::invalid_parameter(
        "n_components", "must be <= n_samples (" + std::to_string(n) + "), got " + std::to_string(config.n_components)));
  // A NaN would fail the `> 0.0` test below and silently be replaced by the default gamma.
  if (std::isnan(config.gamma)) return std::unexpected(MlError::invalid_parameter("gamma", "must not be NaN"));

  Decomposed out;
  FittedKernelPCA& model = out.model;
  model.kernel = {config.kernel, config.gamma, config.degree, config.coef0};
  const bool scaled = config.kernel == KernelKind::Rbf || config.kernel == KernelKind::Poly ||
                      config.kernel == KernelKind::Sigmoid;
  // With 4 features the default is 0.25; without features it is 1, which avoids a division by
  // zero.
  if (scaled && !(config.gamma > 0.0)) model.kernel.gamma = p == 0 ? 1.0 : 1.0 / static_cast<double>(p);
  model.n_features = p;
  model.x_fit = Matrix::copy_of(x);
  model.fit_norms = kernel_norms(model.x_fit.view(), model.kernel);

  // Sized before the call, which writes the means through the raw pointer.
  model.kernel_means.assign(n, 0.0);
  Matrix k = kernel_matrix_with_means(model.x_fit.view(), model.x_fit.view(), model.kernel, model.fit_norms,
                                      model.kernel_means.data());
  model.grand_mean =
      std::accumulate(model.kernel_means.begin(), model.kernel_means.end(), 0.0) / static_cast<double>(n);

  const std::size_t m = static_cast<std::size_t>(config.n_components);
  model.eigenvectors = Matrix(n, m);
  if (m == 0) return out;

  // The kernel is symmetric, so its row-major buffer is also its column-major
  // form: centre it in place and hand it to the solver without a copy.
  const std::vector<double>& r = model.kernel_means;
  const double g = model.grand_mean;
  parallel::for_each_chunk(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = k.data.data() + i * n;
      // By symmetry the column means equal the row means, so r serves for both. For K = [2 0; 0
      // 4], r = (1, 2) and g = 1.5, giving [1.5 −1.5; −1.5 1.5], whose rows and columns sum to
      // zero.
      for (std::size_t j = 0; j < n; ++j) row[j] = g + (row[j] - r[i] - r[j]);
    }
  });
  const Eigen::Map<const Eigen::MatrixXd> centred(k.data.data(), static_cast<Eigen::Index>(n),
                                                  static_cast<Eigen::Index>(n));
  const di::EigenPairs pairs = di::leading_symmetric_pairs(centred, m);
  for (std::size_t j = 0; j < m; ++j) {
    const double value = pairs.values[j];
    // A NaN eigenvalue counts as 0, so its column stays zero.
    const double lambda = std::isnan(value) ? 0.0 : std::abs(value);
    model.eigenvalues.push_back(lambda);
    out.signs.push_back(value < 0.0 ? -1.0 : 1.0);
    // Skipped only after both pushes, so that eigenvalues, signs and columns keep the same index.
    if (lambda <= kEigenFloor) continue;
    for (std::size_t i = 0; i < n; ++i)
      model.eigenvectors(i, j) = pairs.vectors(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  }
  return out;
}

}  // namespace

std::optional<KernelKind> kernel_kind_named(std::string_view name) {
  if (name == "linear") return KernelKind::Linear;
  if (name == "rbf") return KernelKind::Rbf;
  if (name == "poly") return KernelKind::Poly;
  if (name == "sigmoid") return KernelKind::Sigmoid;
  if (name == "cosine") return KernelKind::Cosine;
  return std::nullopt;
}

std::vector<double> kernel_norms(MatrixView x, const KernelSpec& kernel) {
  return reads_norms(kernel) ? squared_norms(x) : std::vector<double>();
}

Matrix kernel_matrix(MatrixView a, MatrixView b, const KernelSpec& kernel) {
  // The temporary norms live until the end of this full expression, long enough for the span that
  // views them.
  return kernel_matrix(a, b, kernel, kernel_norms(b, kernel));
}

Matrix kernel_matrix(MatrixView a, MatrixView b, const KernelSpec& kernel, std::span<const double> nb) {
  return kernel_matrix_with_means(a, b, kernel, nb, nullptr);
}

namespace {

// The kernel matrix, and with `row_means` each row's mean taken while the row is
// still in cache.
Matrix kernel_matrix_with_means(MatrixView a, MatrixView b, const KernelSpec& kernel, std::span<const double> nb,
                                double* row_means) {
  di::checked_elements(a.rows, b.rows);
  // The products below write every entry, except that without features there
  // are none to write (all zero).
  Matrix k = a.cols == 0 ? Matrix(a.rows, b.rows) : Matrix::uninitialized(a.rows, b.rows);
  const std::vector<double> na = kernel_norms(a, kernel);
  std::vector<double> own_nb;
  // Only the length is compared, so a caller passing norms must take them from this b. own_nb is
  // declared outside the branch because nb goes on viewing it.
  if (reads_norms(kernel) && nb.size() != b.rows) {
    own_nb = squared_norms(b);
    nb = own_nb;
  }
  // B is read in place when its rows are contiguous, else copied once.
  Matrix b_copy;
  MatrixView b_rows = b;
  if (!b.is_contiguous_row_major()) {
    b_copy = Matrix::copy_of(b);
    b_rows = b_copy.view();
  }
  const std::size_t cols = k.cols;
  // Each chunk of rows takes its products with B, then turns them into kernel
  // values while they are still in cache.
  parallel::for_each_chunk(k.rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
    MatrixView rows = a;
    rows.data = a.data + static_cast<std::ptrdiff_t>(begin) * a.row_stride;
    rows.rows = end - begin;
    // Each chunk writes only its own rows of k, so chunks share no output.
    di::project_rows_into(rows, b_rows, k.data.data() + begin * cols);
    for (std::size_t i = begin; i < end; ++i) {
      double* row = k.data.data() + i * cols;
      switch (kernel.kind) {
        case KernelKind::Linear:
          break;
        case KernelKind::Rbf:  // the exponents, then their exponentials four at a time
          // ‖a‖² + ‖b‖² − 2a·b: for a = (1, 0), b = (0, 2) and gamma 0.5 the exponent is −0.5·5 =
          // −2.5. Rounding can push the distance of near-equal rows below zero; the clamp keeps
          // the kernel value from exceeding 1.
          for (std::size_t j = 0; j < cols; ++j) row[j] = -kernel.gamma * std::max(na[i] + nb[j] - 2.0 * row[j], 0.0);
          vector_exp_in_place(row, cols);
          break;
        case KernelKind::Poly:
          for (std::size_t j = 0; j < cols; ++j) row[j] = integer_power(kernel.coef0 + kernel.gamma * row[j], kernel.degree);
          break;
        case KernelKind::Sigmoid:
          for (std::size_t j = 0; j < cols; ++j) row[j] = kernel.coef0 + kernel.gamma * row[j];
          vector_tanh_in_place(row, cols);
          break;
        case KernelKind::Cosine:
          for (std::size_t j = 0; j < cols; ++j) {
            // Roots are taken before multiplying because the product of two large squared norms
            // could overflow. A zero row gives 0 instead of 0/0.
            const double norm = std::sqrt(na[i]) * std::sqrt(nb[j]);
            row[j] = norm > 1e-15 ? row[j] / norm : 0.0;
          }
          break;
      }
      if (row_means != nullptr) {
        double sum = 0.0;
        for (std::size_t j = 0; j < cols; ++j) sum += row[j];
        row_means[i] = sum / static_cast<double>(cols);
      }
    }
  });
  return k;
}

}  // namespace

std::expected<FittedKernelPCA, MlError> KernelPCA::fit(MatrixView x) const {
  auto decomposed = decompose(*this, x);
  if (!decomposed) return std::unexpected(decomposed.error());
  return std::move(decomposed->model);
}

std::expected<KernelPCA::FitTransform, MlError> KernelPCA::fit_transform(MatrixView x) const {
  auto decomposed = decompose(*this, x);
  if (!decomposed) return std::unexpected(decomposed.error());
  // Moves only the model out; the signs in decomposed are still read below.
  FitTransform out{std::move(decomposed->model), Matrix()};
  const FittedKernelPCA& model = out.model;
  // Kc·u_j / √λ_j = λ_signed·u_j / √λ_j for the training rows.
  out.embedding = model.eigenvectors;
  for (std::size_t j = 0; j < model.eigenvalues.size(); ++j) {
    const double lambda = model.eigenvalues[j];
    // For eigenvalue −4, Kc·u = −4u, and dividing by √4 gives −2u, which is sign·√λ. No kernel
    // product is needed.
    const double scale = lambda > kEigenFloor ? decomposed->signs[j] * std::sqrt(lambda) : 0.0;
    for (std::size_t i = 0; i < out.embedding.rows; ++i) out.embedding(i, j) *= scale;
  }
  return out;
}

std::expected<Matrix, MlError> FittedKernelPCA::transform(MatrixView x) const {
  if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  Matrix k = kernel_matrix(x, x_fit.view(), kernel, fit_norms);
  const std::size_t n_train = x_fit.rows;
  for (std::size_t i = 0; i < k.rows; ++i) {
    double* row = k.data.data() + i * n_train;
    double sum = 0.0;
    for (std::size_t t = 0; t < n_train; ++t) sum += row[t];
    const double row_mean = sum / static_cast<double>(n_train);
    // The same centring as in fitting, with the training column means and the new row's own mean.
    // Linear kernel, training rows 1 and 3: means (2, 6), grand mean 4; the new row 2 gives (2, 6)
    // with mean 4 and centres to (0, 0), as it is the training mean.
    for (std::size_t t = 0; t < n_train; ++t) row[t] = grand_mean + (row[t] - kernel_means[t] - row_mean);
  }
  Matrix z = di::times(k.view(), eigenvectors.view());
  for (std::size_t j = 0; j < eigenvalues.size(); ++j) {
    // The sign is not needed here, since the product with the centred kernel already carries it.
    const double scale = eigenvalues[j] > kEigenFloor ? 1.0 / std::sqrt(eigenvalues[j]) : 0.0;
    for (std::size_t i = 0; i < z.rows; ++i) z(i, j) *= scale;
  }
  return z;
}

}  // namespace rudivir::ml
