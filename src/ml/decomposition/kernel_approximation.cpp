#include "ml/decomposition/kernel_approximation.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/internal/symmetric_eigen.h"
#include "ml/decomposition/internal/vector_math.h"
#include "ml/decomposition/kernel_pca.h"
#include "ml/linalg/decomposition.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

constexpr std::size_t kRowGrain = 256;
// Rows from which Nystroem draws its landmarks beside the finite scan.
constexpr std::size_t kOverlapRows = 1u << 16;

KernelSpec spec_of(const FittedNystroem& model) {
  switch (model.kernel) {
    case NystroemKernel::Linear:
      return {KernelKind::Linear, model.gamma, model.degree, model.coef0};
    case NystroemKernel::Poly:
      return {KernelKind::Poly, model.gamma, model.degree, model.coef0};
    case NystroemKernel::Rbf:
      break;
  }
  return {KernelKind::Rbf, model.gamma, model.degree, model.coef0};
}

// U·diag(w) of the landmark kernel's decomposition K = U·diag(s)·Vᵀ, w_i = 1/√s_i
// for s_i > 1e-12, else 0; columns by non-increasing s. K is symmetric, so its
// singular values are the |λ| of its eigenvalues and U's columns its eigenvectors
// (the sign of each column is free, as in any SVD): the symmetric solver gives
// the same factor for a fraction of the cost. A kernel with a non-finite entry
// takes the general decomposition, which turns it into NaN throughout.
Matrix whitening_of(const Matrix& k) {
  const std::size_t m = k.rows;
  Matrix out(m, m);
  const bool finite = std::all_of(k.data.begin(), k.data.end(), [](double v) { return std::isfinite(v); });
  if (!finite) {
    const Svd svd = ml::svd(k.view());
    for (std::size_t c = 0; c < m && c < svd.s.size(); ++c) {
      const double s = svd.s[c];
      const double w = s > 1e-12 ? 1.0 / std::sqrt(s) : 0.0;
      for (std::size_t r = 0; r < m; ++r) out(r, c) = svd.u(r, c) * w;
    }
    return out;
  }
  const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> km(
      k.data.data(), static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  const di::EigenPairs pairs = di::leading_symmetric_pairs(Eigen::MatrixXd(km), m);
  for (std::size_t c = 0; c < m; ++c) {
    const double s = std::abs(pairs.values[c]);
    const double w = s > 1e-12 ? 1.0 / std::sqrt(s) : 0.0;
    for (std::size_t r = 0; r < m; ++r)
      out(r, c) = pairs.vectors(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) * w;
  }
  return out;
}

}  // namespace

std::expected<FittedRBFSampler, MlError> RBFSampler::fit(MatrixView x) const {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  if (!(gamma > 0.0)) return std::unexpected(MlError::invalid_parameter("gamma", "must be > 0"));
  const std::size_t p = x.cols, k = static_cast<std::size_t>(n_components);
  di::checked_elements(k, p);
  ChaChaRng rng = seeded_rng(random_state);
  FittedRBFSampler model;
  model.n_features = p;
  model.n_components = n_components;
  model.random_weights = Matrix(k, p);
  const double scale = std::sqrt(2.0 * gamma);
  for (double& w : model.random_weights.data) w = scale * standard_normal(rng);
  model.random_offset.resize(k);
  for (double& b : model.random_offset) b = 2.0 * uniform01(rng) * std::numbers::pi;
  return model;
}

std::expected<Matrix, MlError> FittedRBFSampler::transform(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(di::feature_mismatch(n_features, x.cols));
  Matrix z(x.rows, output_columns());
  if (auto done = transform_into(x, z.data.data()); !done) return std::unexpected(std::move(done.error()));
  return z;
}

std::expected<void, MlError> FittedRBFSampler::transform_into(MatrixView x, double* out) const {
  if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  const double s = std::sqrt(2.0 / static_cast<double>(n_components));
  const std::size_t cols = output_columns();
  // Each block is projected straight into its rows of the output and turned into
  // features there while it is in cache: no scratch block per chunk.
  parallel::for_each_chunk(x.rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
    MatrixView rows = x;
    rows.data = x.data + static_cast<std::ptrdiff_t>(begin) * x.row_stride;
    rows.rows = end - begin;
    double* band = out + begin * cols;
    if (rows.cols == 0) std::fill_n(band, rows.rows * cols, 0.0);
    di::project_rows_into(rows, random_weights, band);
    for (std::size_t i = 0; i < rows.rows; ++i)
      di::scaled_cos(band + i * cols, random_offset.data(), s, band + i * cols, cols);
  });
  return {};
}

std::expected<FittedNystroem, MlError> Nystroem::fit(MatrixView x) const {
  const std::size_t n = x.rows, d = x.cols;
  const std::size_t m = std::min<std::size_t>(n, n_components);
  // The landmarks take one draw per row of X, in sequence: on a large input they
  // are drawn on one thread while the others scan X for non-finite values. A
  // refused input discards them, so the refusals keep their order.
  std::expected<void, MlError> finite;
  std::vector<std::size_t> order;
  auto draw = [&] {
    if (n_components == 0) return;
    ChaChaRng rng = seeded_rng(random_state);
    // The first m places of the shuffle of 0 … n − 1, from the same draws.
    order = sample_indices(n, m, rng);
  };
  if (n < kOverlapRows) {
    finite = di::check_finite_rows(x);
    if (finite) draw();
  } else {
    parallel::for_each(2, [&](std::size_t task) {
      if (task == 0) {
        draw();
      } else {
        finite = di::check_finite_rows(x);
      }
    });
  }
  if (!finite) return std::unexpected(finite.error());
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));

  FittedNystroem model;
  model.kernel = kernel;
  model.degree = degree;
  model.coef0 = coef0;
  model.gamma = gamma ? *gamma : 1.0 / static_cast<double>(std::max<std::size_t>(d, 1));
  model.n_features = d;
  model.n_components = m;
  model.components = Matrix(m, d);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < d; ++j) model.components(i, j) = x(order[i], j);

  const Matrix k = kernel_matrix(model.components.view(), model.components.view(), spec_of(model));
  model.normalization = whitening_of(k);
  return model;
}

std::expected<Matrix, MlError> FittedNystroem::transform(MatrixView x) const {
  if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  const Matrix k = kernel_matrix(x, components.view(), spec_of(*this));
  return di::times(k.view(), normalization.view());
}

}  // namespace rudivir::ml
