#include "ml/decomposition/truncated_svd.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/linalg/decomposition.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

std::expected<FittedTruncatedSVD, MlError> TruncatedSVD::fit(MatrixView x) const {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  const std::size_t n = x.rows, d = x.cols, m = std::min(n, d);
  if (n_components > m)
    return std::unexpected(
        MlError::invalid_parameter("n_components", "must be <= min(n_samples, n_features) = " + std::to_string(m) +
                                                       ", got " + std::to_string(n_components)));
  ChaChaRng rng = seeded_rng(random_state);
  // The total's sum is one chain of additions in row order, as long as a fair
  // part of the factorisation: it runs beside it when a second thread is free.
  std::expected<Svd, MlError> svd;
  double total = 0.0;
  parallel::for_each(2, [&](std::size_t task) {
    if (task == 0) {
      svd = randomized_svd(x, n_components, n_oversamples, n_iter, rng);
      return;
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) total += x(i, j) * x(i, j);
  });
  if (!svd) return std::unexpected(svd.error());
  svd_flip(svd->u, svd->vt);

  FittedTruncatedSVD model;
  model.n_features = d;
  model.components = std::move(svd->vt);
  model.singular_values = std::move(svd->s);
  const double denominator = std::max(static_cast<double>(n) - 1.0, 1.0);
  total /= denominator;
  for (double s : model.singular_values) {
    const double variance = s * s / denominator;
    model.explained_variance.push_back(variance);
    model.explained_variance_ratio.push_back(total > 0.0 ? variance / total : 0.0);
  }
  return model;
}

std::expected<Matrix, MlError> FittedTruncatedSVD::transform(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(di::feature_mismatch(n_features, x.cols));
  return di::project(x, {}, components);
}

}  // namespace rudivir::ml
