#include "ml/svm/one_class.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/svm/cache.h"
#include "ml/svm/internal/common.h"
#include "ml/svm/internal/working_set.h"
#include "ml/svm/smo.h"

namespace rudivir::ml {

using namespace svm_internal;

namespace {

constexpr double kBound = 1e-12;
// The least curvature a pair step assumes.
constexpr double kCurvature = 1e-12;

// The partner of i: among the samples whose coefficient may grow (offset 0 in
// `low`, +inf otherwise) and whose gradient is below G_i, the one whose pair step
// lowers the objective most, (G_i − G_t)² / (K_ii + K_tt − 2·K_it); the first
// index wins a tie, and n is returned when no sample qualifies. Against the
// smallest gradient alone, the tight stop needs many times the iterations on
// data of few columns.
std::size_t second_order_partner(std::size_t i, const double* grad, const double* low, const double* ki,
                                 const double* diagonal, std::size_t n) {
  std::size_t best = n;
  double best_gain = 0.0;
  const double gi = grad[i], kii = ki[i];
  for (std::size_t t = 0; t < n; ++t) {
    const double b = gi - (grad[t] + low[t]);
    if (!(b > 0.0)) continue;
    double a = kii + diagonal[t] - 2.0 * ki[t];
    if (!(a > kCurvature)) a = kCurvature;
    const double gain = b * b / a;
    if (gain > best_gain) {
      best_gain = gain;
      best = t;
    }
  }
  return best;
}

}  // namespace

std::expected<OneClassSvmModel, MlError> fit(const OneClassSVM& config, MatrixView x) {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (x.rows == 0) return std::unexpected(MlError::invalid_input("OneClassSVM requires at least 1 sample"));
  if (!(config.nu > 0 && config.nu <= 1))
    return std::unexpected(MlError::invalid_parameter("nu", "must be in (0.0, 1.0]"));
  auto gamma = resolve_gamma(config.gamma, x.cols, true);
  if (!gamma) return std::unexpected(std::move(gamma.error()));
  const KernelSettings settings{config.kernel, *gamma, config.coef0, config.degree};
  const KernelFn kernel = settings.make();
  const Matrix data = Matrix::copy_of(x);
  const std::size_t n = data.rows;
  const double nd = static_cast<double>(n);

  const double u = 1.0 / (config.nu * nd);
  const std::size_t k = std::max<std::size_t>(static_cast<std::size_t>(std::floor(config.nu * nd)), 1);
  std::vector<double> alpha(n, 0.0);
  double sum = 0.0;
  for (std::size_t i = 0; i < std::min(k, n); ++i) {
    alpha[i] = u;
    sum += u;
  }
  if (k < n && sum < 1.0) alpha[k] = std::min(1.0 - sum, u);
  double s = 0.0;
  for (const double a : alpha) s += a;
  if (s > 0 && std::abs(s - 1.0) > 1e-12)
    for (double& a : alpha) a = std::min(a / s, u);

  const SampleColumns samples(data);
  auto cache = *KernelCache::create(kernel_cache_capacity(n));
  // G = Q·alpha over the nonzero coefficients, each gradient summing them in
  // index order; their rows are fetched first, side by side, when they fit the
  // cache (about nu·n of them), and the sums then run over pieces of the
  // gradients at once.
  std::vector<double> grad(n, 0.0);
  std::vector<std::size_t> nonzero;
  for (std::size_t j = 0; j < n; ++j)
    if (std::abs(alpha[j]) > 1e-15) nonzero.push_back(j);
  if (nonzero.size() <= cache.capacity()) {
    cache.fetch_all(samples, nonzero, kernel);  // into the empty cache: none evicted
    std::vector<const double*> rows;
    for (const std::size_t j : nonzero) rows.push_back(cache.peek(j)->data());
    constexpr std::size_t kPiece = 256;
    const std::size_t pieces = (n + kPiece - 1) / kPiece;
    parallel::for_each_if(pieces > 1 && nonzero.size() * n >= 65536, pieces, [&](std::size_t p) {
      const std::size_t begin = p * kPiece, end = std::min(n, begin + kPiece);
      for (std::size_t q = 0; q < nonzero.size(); ++q) {
        const double a = alpha[nonzero[q]];
        const double* kj = rows[q];
        for (std::size_t t = begin; t < end; ++t) grad[t] += a * kj[t];
      }
    });
  } else {
    for (const std::size_t j : nonzero) {
      const KernelRow& kj = cache.fetch(samples, j, kernel);
      for (std::size_t t = 0; t < n; ++t) grad[t] += alpha[j] * kj[t];
    }
  }

  // The stop reads the classification solver's working set with every target −1
  // (its scores −y∘G are G itself, bit for bit): i the first largest gradient
  // among coefficients above 1e-12, against the smallest among those below
  // u − 1e-12. i's partner is then chosen by the second-order gain.
  std::vector<double> diagonal(n);
  for (std::size_t t = 0; t < n; ++t) {
    const std::span<const double> row(data.data.data() + t * data.cols, data.cols);
    diagonal[t] = kernel.evaluate(row, row);
  }
  const std::vector<double> targets(n, -1.0);
  WorkingSets sets(targets, alpha, u, kBound);
  // tol is meant for coefficients bounded by 1 and summing to nu·n; these are
  // that problem scaled by u = 1/(nu·n), and so are their gradients. Judged
  // unscaled, the stop would be nu·n times looser and flag about twice nu.
  const double stop = config.tol * u;
  std::uint64_t count = 0;
  bool converged = false;
  WorkingPair pair = select_working_set(sets, grad);
  while (count < config.max_iter) {
    ++count;
    const std::size_t i = pair.i;
    if (i == n || pair.j == n || grad[i] - grad[pair.j] < stop) {
      converged = true;
      break;
    }
    const KernelRow& ki = cache.fetch(samples, i, kernel);
    std::size_t j = second_order_partner(i, grad.data(), sets.low(), ki.data(), diagonal.data(), n);
    if (j == n) j = pair.j;  // a stop of 0 or below: the gap may be 0
    const KernelRow& kj = cache.fetch(samples, j, kernel);
    const double eta = ki[i] + kj[j] - 2.0 * ki[j];
    double step = eta > 1e-12 ? (grad[i] - grad[j]) / eta : config.tol;
    step = std::max(std::min({step, alpha[i], u - alpha[j]}), 0.0);
    if (step >= 1e-14) {
      alpha[i] -= step;
      alpha[j] += step;
      sets.refresh(i);
      sets.refresh(j);
      // G_t += step·(K_jt − K_it), and the next pair from the same pass.
      pair = update_and_select(grad, step, ki.data(), -step, kj.data(), sets);
    }
  }
  if (!converged) return std::unexpected(not_converged("OneClassSVM", count, config.tol));

  OneClassSvmModel model;
  for (std::size_t i = 0; i < n; ++i)
    if (alpha[i] > 1e-7) {
      model.support.push_back(i);
      model.dual_coef.push_back(alpha[i]);
    }
  model.support_vectors = gather_rows(data, model.support);
  model.support_columns = SampleColumns(model.support_vectors);
  double free_sum = 0.0;
  std::size_t free_count = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (alpha[i] > 1e-7 && alpha[i] < u - 1e-7) {
      free_sum += grad[i];
      ++free_count;
    }
  if (free_count > 0) {
    model.rho = free_sum / static_cast<double>(free_count);
  } else {
    double upper = -std::numeric_limits<double>::infinity(), lower = std::numeric_limits<double>::infinity();
    bool has_upper = false, has_lower = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (alpha[i] > 1e-10) {
        upper = std::max(upper, grad[i]);
        has_upper = true;
      }
      if (alpha[i] < u - 1e-10) {
        lower = std::min(lower, grad[i]);
        has_lower = true;
      }
    }
    model.rho = has_upper && has_lower ? (upper + lower) / 2.0 : has_upper ? upper : has_lower ? lower : 0.0;
  }
  model.n_features = data.cols;
  model.kernel = settings;
  return model;
}

std::expected<std::vector<double>, MlError> OneClassSvmModel::decision_function(MatrixView x) const {
  return expand_kernel(kernel, support_vectors, dual_coef, -rho, n_features, x, &support_columns);
}

std::expected<std::vector<double>, MlError> OneClassSvmModel::predict(MatrixView x) const {
  auto values = decision_function(x);
  if (!values) return values;
  for (double& v : *values) v = v >= 0 ? 1.0 : -1.0;
  return values;
}

}  // namespace rudivir::ml
