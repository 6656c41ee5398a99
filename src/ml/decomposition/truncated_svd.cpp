#include "ml/decomposition/truncated_svd.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/internal/randomized_svd.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {
// Entries below which the fit runs on the caller alone.
constexpr std::size_t kSmallInput = std::size_t{1} << 18;
}  // namespace

std::expected<FittedTruncatedSVD, MlError> TruncatedSVD::fit(MatrixView x) const {
  const std::size_t n = x.rows, d = x.cols, m = std::min(n, d);
  // The total's sum is one chain of additions in row order. Small inputs take it
  // on the caller, in the same pass as the column-major copy the products read,
  // whose work hides in the chain's latency: waking the pool for it would cost
  // more than the chain. That pass comes first, and the input is searched for a
  // non-finite element only when the total is not finite (a square of one makes
  // it so). Larger ones are checked first and sum it beside the factorisation.
  const bool small = n * d < kSmallInput;
  internal::EigenMatrix e;
  double total = 0.0;
  if (small) {
    internal::prepare_blas();
    e.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    // Summed apart from `total`, whose address the pool's branch takes: the
    // stores into the copy could otherwise be taken to alias it.
    double sum = 0.0;
    double* out = e.data();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) {
        const double v = x(i, j);
        sum += v * v;
        out[j * n + i] = v;
      }
    total = sum;
  }
  if (!small || !std::isfinite(total))
    if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  if (n_components > m)
    return std::unexpected(
        MlError::invalid_parameter("n_components", "must be <= min(n_samples, n_features) = " + std::to_string(m) +
                                                       ", got " + std::to_string(n_components)));
  ChaChaRng rng = seeded_rng(random_state);
  Svd svd;
  if (small) {
    svd = internal::randomized_svd_of(e, n_components, n_oversamples, n_iter, rng, true,
                                      x.is_contiguous_row_major() ? x.data : nullptr);
  } else {
    parallel::for_each(2, [&](std::size_t task) {
      if (task == 0) {
        svd = *randomized_svd(x, n_components, n_oversamples, n_iter, rng);
        return;
      }
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) total += x(i, j) * x(i, j);
    });
  }
  svd_flip(svd.u, svd.vt);

  FittedTruncatedSVD model;
  model.n_features = d;
  model.components = std::move(svd.vt);
  model.singular_values = std::move(svd.s);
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
  if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  return di::project(x, {}, components);
}

}  // namespace rudivir::ml
