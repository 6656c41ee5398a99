/*
 * Trains kernel regressors and predicts with them. Both fits validate their input, copy it, find
 * one signed coefficient per row and an intercept, and then keep only the rows whose coefficient
 * is large enough to matter. One takes coefficients and intercept from the shared solver; the
 * other runs its own sweeps and then averages residuals for the intercept. Either way the trimmed
 * model passes a finiteness check before it is returned.
 */
#include "ml/svm/svr.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ml/core/checks.h"
#include "ml/svm/cache.h"
#include "ml/svm/internal/common.h"
#include "ml/svm/smo.h"

namespace rudivir::ml {

using namespace svm_internal;

namespace {

constexpr double kSupport = 1e-7;

// A fit whose dual coefficients or intercept overflowed (a target near the
// largest doubles) fails rather than predicting infinities.
std::expected<SvrModel, MlError> finite_model(SvrModel model) {
  bool finite = !is_non_finite(model.intercept);
  for (const double c : model.dual_coef) finite &= !is_non_finite(c);
  if (finite) return model;
  return std::unexpected(MlError::numerical("dual coefficients are not finite \xE2\x80\x94 scale the target"));
}

SvrModel make_model(const Matrix& x, const std::vector<double>& beta, double intercept,
                    const KernelSettings& settings) {
  SvrModel model;
  // Rows are visited in order, so support is ascending and dual_coef[t] belongs to row t of
  // support_vectors. The intercept was computed before this trimming and is not adjusted for the
  // rows dropped.
  for (std::size_t i = 0; i < beta.size(); ++i)
    if (std::abs(beta[i]) > kSupport) {
      model.support.push_back(i);
      model.dual_coef.push_back(beta[i]);
    }
  model.support_vectors = gather_rows(x, model.support);
  model.support_columns = SampleColumns(model.support_vectors);
  model.intercept = intercept;
  model.n_features = x.cols;
  model.kernel = settings;
  return model;
}

// beta is alpha − alpha_star, which is all the model keeps. The two parts are returned as well
// because the intercept rule tests each of them against the bounds.
struct NuState {
  std::vector<double> alpha, alpha_star, beta;
};

// The sample-by-sample sweeps of NuSVR.
std::expected<NuState, MlError> nu_sweeps(const NuSVR& config, const Matrix& x,
                                                      const std::vector<double>& y, const KernelFn& kernel) {
  const std::size_t n = x.rows;
  const double c = config.C;
  // The n factors cancel, leaving nu·C/2: nu = 0.5 and C = 1 start every coefficient at 0.25. As
  // both halves start equal, beta is 0 throughout and the first row visited sees a fit of 0.
  const double start = std::min(config.nu * c * static_cast<double>(n) * 0.5 / static_cast<double>(n), c);
  std::vector<double> alpha(n, start), alpha_star(n, start);
  const SampleColumns samples(x);
  auto cache = *KernelCache::create(kernel_cache_capacity(n));
  std::uint64_t count = 0;
  for (;;) {
    // The limit is tested before a sweep, so max_iter 0 fails at once, while a last permitted
    // sweep that meets tol still succeeds.
    if (count == config.max_iter) return std::unexpected(not_converged("NuSVR", count, config.tol));
    ++count;
    double max_change = 0.0;
    for (std::size_t u = 0; u < n; ++u) {
      const KernelRow& ku = cache.fetch(samples, u, kernel);
      double f = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double beta = alpha[k] - alpha_star[k];
        if (std::abs(beta) > 1e-15) f += beta * ku[k];
      }
      const double diff = y[u] - f;
      // The floor keeps the division below finite when a row's kernel value with itself is 0, as
      // for the dot product of an all-zero row.
      const double kuu = std::max(ku[u], 1e-12);
      // A positive diff raises alpha and lowers alpha_star by the same step, each clamped to [0,
      // C]. From 0.25 each, with C = 1, diff = 1 and kuu = 1, they become 1 and 0.
      if ((alpha[u] < c - 1e-12 && diff > 0) || (alpha[u] > 1e-12 && diff < 0)) {
        const double next = std::clamp(alpha[u] + diff / kuu, 0.0, c);
        max_change = std::max(max_change, std::abs(next - alpha[u]));
        alpha[u] = next;
      }
      if ((diff > 0 && alpha_star[u] > 1e-12) || (alpha_star[u] < c - 1e-12 && diff < 0)) {
        const double next = std::clamp(alpha_star[u] - diff / kuu, 0.0, c);
        max_change = std::max(max_change, std::abs(next - alpha_star[u]));
        alpha_star[u] = next;
      }
      // Removing the common part leaves beta as it was, and with it every later f, and makes at
      // least one of the two 0.
      if (alpha[u] > 0 && alpha_star[u] > 0) {
        const double m = std::min(alpha[u], alpha_star[u]);
        alpha[u] -= m;
        alpha_star[u] -= m;
      }
    }
    if (max_change < config.tol) break;
  }
  std::vector<double> beta(n);
  for (std::size_t k = 0; k < n; ++k) beta[k] = alpha[k] - alpha_star[k];
  return NuState{std::move(alpha), std::move(alpha_star), std::move(beta)};
}

double nu_svr_intercept(const Matrix& x, const std::vector<double>& y, const KernelFn& kernel, double c,
                        std::span<const double> beta, std::span<const double> alpha,
                        std::span<const double> alpha_star) {
  const std::size_t n = x.rows;
  std::vector<std::size_t> active;
  for (std::size_t k = 0; k < n; ++k)
    if (std::abs(beta[k]) > 1e-10) active.push_back(k);
  auto is_free = [&](double a) { return a > 1e-7 && a < c - 1e-7; };
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  // No cache is passed, unlike in the shared solver, and f covers all rows, so f[i] can be indexed
  // by training row below.
  const std::vector<double> f = kernel_sums(x, kernel, active, beta, all);
  double sum = 0.0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (is_free(alpha[i]) || is_free(alpha_star[i])) {
      // A row enters the mean once even if both its coefficients are free. There is no epsilon
      // term, since the sweeps drive y − f itself towards 0.
      sum += y[i] - f[i];
      ++used;
    }
  if (used > 0) return sum / static_cast<double>(used);
  if (active.empty()) return 0.0;
  // sum is still 0 at this point, because used is 0 and nothing was added to it above.
  for (const std::size_t i : active) sum += y[i] - f[i];
  return sum / static_cast<double>(active.size());
}

}  // namespace

std::expected<SvrModel, MlError> fit(const SVR& config, MatrixView x, VectorView y) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(ok.error());
  if (!(config.C > 0)) return std::unexpected(MlError::invalid_parameter("C", "must be > 0"));
  if (!(config.epsilon >= 0)) return std::unexpected(MlError::invalid_parameter("epsilon", "must be >= 0"));
  auto gamma = resolve_gamma(config.gamma, x.cols, false);
  if (!gamma) return std::unexpected(std::move(gamma.error()));
  const KernelSettings settings{config.kernel, *gamma, config.coef0, config.degree};
  const Matrix data = Matrix::copy_of(x);
  const std::vector<double> targets = copy_of(y);
  SmoParams params{.c = config.C, .tol = config.tol, .max_iter = config.max_iter, .epsilon = config.epsilon,
                   .regression = true};
  auto solution = Smo::solve(params, data, targets, settings.make());
  if (!solution) return std::unexpected(std::move(solution.error()));
  return finite_model(make_model(data, solution->coefficients, solution->intercept, settings));
}

std::expected<SvrModel, MlError> fit(const NuSVR& config, MatrixView x, VectorView y) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(ok.error());
  if (!(config.nu > 0 && config.nu <= 1)) return std::unexpected(MlError::invalid_parameter("nu", "must be in (0, 1]"));
  if (!(config.C > 0)) return std::unexpected(MlError::invalid_parameter("C", "must be > 0"));
  auto gamma = resolve_gamma(config.gamma, x.cols, false);
  if (!gamma) return std::unexpected(std::move(gamma.error()));
  const KernelSettings settings{config.kernel, *gamma, config.coef0, config.degree};
  const KernelFn kernel = settings.make();
  const Matrix data = Matrix::copy_of(x);
  const std::vector<double> targets = copy_of(y);
  auto state = nu_sweeps(config, data, targets, kernel);
  if (!state) return std::unexpected(std::move(state.error()));
  // The last three arguments have the same type, so the compiler will not notice if beta, alpha
  // and alpha_star are swapped.
  const double b = nu_svr_intercept(data, targets, kernel, config.C, state->beta, state->alpha, state->alpha_star);
  return finite_model(make_model(data, state->beta, b, settings));
}

std::expected<std::vector<double>, MlError> SvrModel::predict(MatrixView x) const {
  return expand_kernel(kernel, support_vectors, dual_coef, intercept, n_features, x, &support_columns);
}

}  // namespace rudivir::ml
