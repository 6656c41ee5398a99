/*
 * Fits principal components from a singular value decomposition of column-centred data, then maps
 * rows into and out of that basis. Fitting takes either a full or a randomized route; both leave
 * right singular vectors as the component rows and singular values in `kept`, which a shared tail
 * turns into variances. Mapping relies on the stored means and components, so it needs a fitted
 * model.
 */
#include "ml/decomposition/pca.h"

#include <algorithm>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/random.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/internal/right_singular.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/internal/randomized_svd.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

bool PCA::uses_randomized(std::size_t n, std::size_t d) const {
  if (svd_solver != SvdSolver::Auto) return svd_solver == SvdSolver::Randomized;
  const std::size_t m = std::min(n, d);
  // Integer halving sets the limit: with m = 51, up to 24 components go randomized and 25 take the
  // full route.
  return m >= 51 && n_components < m / 2;
}

std::expected<FittedPCA, MlError> PCA::fit(MatrixView x) const {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  const std::size_t n = x.rows, d = x.cols;
  // The variance divisor is n - 1, which would be zero for one row and wrap around for none.
  if (n < 2) return std::unexpected(MlError::invalid_input("PCA requires at least 2 samples"));
  if (n_components > d)
    return std::unexpected(MlError::invalid_parameter(
        "n_components", "must be <= n_features (" + std::to_string(d) + "), got " + std::to_string(n_components)));

  FittedPCA model;
  model.n_features = d;
  model.mean = di::column_means(x);
  const double denominator = static_cast<double>(n - 1);

  std::vector<double> kept;
  double total = 0.0;
  if (uses_randomized(n, d)) {
    ChaChaRng rng = seeded_rng(random_state);
    if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
    // Centred once, straight into the layout the products read; U is discarded.
    Svd svd = internal::randomized_svd_of(di::centred_columns(x, model.mean), n_components, n_oversamples, n_iter,
                                          rng, false);
    model.components = std::move(svd.vt);
    kept = std::move(svd.s);
    // Row by row, as the centred rows come.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) {
        // Only leading singular values exist on this route, so the total comes from the centred
        // entries, whose squares sum to that of all singular values.
        const double v = x(i, j) - model.mean[j];
        total += v * v;
      }
    total /= denominator;
  } else {
    // U is discarded, so only the singular values and right vectors are computed.
    di::RightSingular svd = di::centred_right_singular(x, model.mean);
    const std::size_t k = std::min<std::size_t>(n_components, svd.s.size());
    model.components = Matrix(k, d);
    std::copy_n(svd.vt.data.begin(), k * d, model.components.data.begin());
    // Sums before truncation, so ratios refer to the whole variance: s = {3, 1}, n = 11, k = 1
    // gives 0.9 / 1.0.
    for (double s : svd.s) total += s * s;
    total /= denominator;
    kept.assign(svd.s.begin(), svd.s.begin() + static_cast<std::ptrdiff_t>(k));
  }
  // Constant data has total 0; the floor makes its ratios 0 instead of NaN.
  const double floor = std::max(total, 1e-300);
  for (double s : kept) {
    const double variance = s * s / denominator;
    model.explained_variance.push_back(variance);
    model.explained_variance_ratio.push_back(variance / floor);
  }
  return model;
}

std::expected<Matrix, MlError> FittedPCA::transform(MatrixView x) const {
  if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  return di::project(x, mean, components);
}

std::expected<Matrix, MlError> FittedPCA::inverse_transform(MatrixView z) const {
  if (z.cols != components.rows) return std::unexpected(di::feature_mismatch(components.rows, z.cols));
  Matrix out = di::times(z, components.view());
  // Components describe centred data, so the means go back on last.
  for (std::size_t i = 0; i < out.rows; ++i)
    for (std::size_t j = 0; j < out.cols; ++j) out(i, j) += mean[j];
  return out;
}

}  // namespace rudivir::ml
