/*
 * Solves the kernel SVM duals for classification and regression. The classifier moves two
 * coefficients per step, picked from scores it keeps up to date, while the regressor recomputes
 * one row's fit at a time and moves that row's two coefficients. Both read kernel rows through a
 * cache and fail if max_iter runs out before tol is met. The intercept comes last, because it is
 * an average or bound over residuals of the finished fit.
 */
#include "ml/svm/smo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ml/core/number_text.h"
#include "ml/svm/cache.h"
#include "ml/svm/internal/common.h"
#include "ml/svm/internal/working_set.h"

namespace rudivir::ml {

MlError not_converged(const char* what, std::uint64_t count, double tol) {
  std::string reason = what;
  reason += " did not converge in " + std::to_string(count) + " iterations (tol=" + scientific_text(tol, 2) + ")";
  return MlError::convergence_failed(count, std::move(reason));
}

namespace {

constexpr double kBoundSlack = 1e-12;
constexpr double kSweepCoef = 1e-15;
constexpr double kFree = 1e-7;
constexpr double kInterceptCoef = 1e-10;

std::expected<SmoSolution, MlError> classify(const SmoParams& p, const Matrix& x, std::span<const double> y,
                                             const KernelFn& kernel) {
  const std::size_t n = x.rows;
  const double c = p.c;
  std::vector<double> alpha(n, 0.0);
  // The scores −y∘G of the gradient G (see the working set), G = −1 at the start.
  std::vector<double> score(y.begin(), y.end());
  const SampleColumns samples(x);
  auto cache = *KernelCache::create(kernel_cache_capacity(n));
  std::uint64_t count = 0;
  bool converged = false;
  // The pair of the current gradient and coefficients: after a step, the
  // gradient update also finds the next one; an iteration that changes nothing
  // leaves it as it is.
  svm_internal::WorkingSets sets(y, alpha, c, kBoundSlack);
  svm_internal::WorkingPair pair{n, n, 0.0, 0.0};
  if (p.max_iter > 0) pair = svm_internal::select_working_set(sets, score);
  while (count < p.max_iter) {
    // The convergence check uses up an iteration itself: with max_iter 1 the call succeeds only if
    // the starting pair already passes it.
    ++count;
    const std::size_t i = pair.i, j = pair.j;
    const double best_up = pair.up, best_low = pair.low;
    if (i == n || j == n || best_up - best_low < p.tol) {
      converged = true;
      break;
    }
    const KernelRow& ki = cache.fetch(samples, i, kernel);
    // ki is still read after this fetch, so the cache must keep row i in place while it brings in
    // row j.
    const KernelRow& kj = cache.fetch(samples, j, kernel);
    const double yi = y[i], yj = y[j];
    const double ai = alpha[i], aj = alpha[j];
    double lo, hi;
    // The step keeps y_i·alpha_i + y_j·alpha_j fixed, and lo and hi bound alpha_j so that both
    // stay in [0, C]. With opposite labels, C = 1, alpha_i = 0.2 and alpha_j = 0.5, the range is
    // 0.3 to 1; at 1, alpha_i becomes 0.7.
    if (yi != yj) {
      lo = std::max(0.0, aj - ai);
      hi = std::min(c, c + aj - ai);
    } else {
      lo = std::max(0.0, ai + aj - c);
      hi = std::min(c, ai + aj);
    }
    if (std::abs(hi - lo) < kBoundSlack) continue;
    const double eta = ki[i] + kj[j] - 2.0 * ki[j];
    double new_aj;
    if (eta > 0) {
      // y_i·G_i − y_j·G_j
      new_aj = std::clamp(aj + yj * (score[j] - score[i]) / eta, lo, hi);
    } else {
      const double gj = -yj * score[j];
      new_aj = gj * (lo - aj) < gj * (hi - aj) ? lo : hi;
    }
    if (std::abs(new_aj - aj) < kBoundSlack) continue;
    const double new_ai = ai + yi * yj * (aj - new_aj);
    alpha[i] = new_ai;
    alpha[j] = new_aj;
    // Both refreshes must follow the writes to alpha and precede the next selection, which reads
    // the sets.
    sets.refresh(i);
    sets.refresh(j);
    const double si = yi * (new_ai - ai);
    const double sj = yj * (new_aj - aj);
    pair = svm_internal::update_and_select(score, si, ki.data(), sj, kj.data(), sets);
  }
  if (!converged) return std::unexpected(not_converged("SMO", count, p.tol));

  std::vector<std::size_t> active;
  std::vector<double> weight(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    weight[k] = alpha[k] * y[k];
    if (std::abs(alpha[k]) > kInterceptCoef) active.push_back(k);
  }
  std::vector<std::size_t> free;
  for (std::size_t k = 0; k < n; ++k)
    if (alpha[k] > kFree && alpha[k] < c - kFree) free.push_back(k);
  double b = 0.0;
  if (!free.empty()) {
    // f[t] belongs to row free[t], not to row t. For a free row f + b should equal the label, so
    // each one gives an estimate y − f, and the mean evens out what the tolerance leaves.
    const std::vector<double> f = svm_internal::kernel_sums(x, kernel, active, weight, free, &cache);
    double sum = 0.0;
    for (std::size_t t = 0; t < free.size(); ++t) sum += y[free[t]] - f[t];
    b = sum / static_cast<double>(free.size());
  } else {
    const std::vector<double> f = svm_internal::kernel_sums(x, kernel, active, weight, active, &cache);
    double upper = -std::numeric_limits<double>::infinity();
    double lower = std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t < active.size(); ++t) {
      const double r = y[active[t]] - f[t];
      if (y[active[t]] > 0)
        upper = std::max(upper, r);
      else
        lower = std::min(lower, r);
    }
    // A label with no active row keeps its infinite start value, so the finite test tells which
    // sides contributed. With no active row at all, b stays 0.
    const bool has_upper = std::isfinite(upper), has_lower = std::isfinite(lower);
    if (has_upper && has_lower)
      b = (upper + lower) / 2.0;
    else if (has_upper)
      b = upper;
    else if (has_lower)
      b = lower;
  }
  return SmoSolution{std::move(alpha), b, count};
}

std::expected<SmoSolution, MlError> regress(const SmoParams& p, const Matrix& x, std::span<const double> y,
                                            const KernelFn& kernel) {
  const std::size_t n = x.rows;
  const double c = p.c, eps = p.epsilon;
  std::vector<double> alpha(n, 0.0), alpha_star(n, 0.0);
  const SampleColumns samples(x);
  auto cache = *KernelCache::create(kernel_cache_capacity(n));
  std::uint64_t count = 0;
  bool converged = false;
  while (count < p.max_iter) {
    ++count;
    double max_change = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // Row j stands in for column j, which relies on a symmetric kernel. Because f is summed
      // afresh, each row sees the changes made earlier in the same sweep.
      const KernelRow& kj = cache.fetch(samples, j, kernel);
      double f = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double beta = alpha[k] - alpha_star[k];
        if (std::abs(beta) > kSweepCoef) f += beta * kj[k];
      }
      const double diff = y[j] - f;
      const double kjj = std::max(kj[j], 1e-12);
      const double r = diff - eps;
      // With eps = 0.1, C = 0.5, a diagonal of 1 and diff = 0.9, r is 0.8 and alpha_j goes from 0
      // to the cap of 0.5. With diff = 0.05 both r and s are negative, so either coefficient can
      // only shrink.
      if ((alpha[j] < c - kBoundSlack && r > 0) || (alpha[j] > kBoundSlack && r < 0)) {
        const double next = std::clamp(alpha[j] + r / kjj, 0.0, c);
        max_change = std::max(max_change, std::abs(next - alpha[j]));
        alpha[j] = next;
      }
      const double s = -diff - eps;
      if ((s > 0 && alpha_star[j] < c - kBoundSlack) || (s < 0 && alpha_star[j] > kBoundSlack)) {
        const double next = std::clamp(alpha_star[j] + s / kjj, 0.0, c);
        max_change = std::max(max_change, std::abs(next - alpha_star[j]));
        alpha_star[j] = next;
      }
      // Taking off the common part puts one of the two at 0 and leaves their difference, which is
      // all f depends on, unchanged: 0.5 and 0.2 become 0.3 and 0.
      if (alpha[j] > 0 && alpha_star[j] > 0) {
        const double m = std::min(alpha[j], alpha_star[j]);
        alpha[j] -= m;
        alpha_star[j] -= m;
      }
    }
    // Here tol limits the largest single coefficient move of a sweep, not a gap between scores as
    // in classify.
    if (max_change < p.tol) {
      converged = true;
      break;
    }
  }
  if (!converged) return std::unexpected(not_converged("SMO (SVR)", count, p.tol));

  std::vector<double> beta(n);
  std::vector<std::size_t> active, all(n);
  for (std::size_t k = 0; k < n; ++k) {
    beta[k] = alpha[k] - alpha_star[k];
    all[k] = k;
    if (std::abs(beta[k]) > kInterceptCoef) active.push_back(k);
  }
  const std::vector<double> f = svm_internal::kernel_sums(x, kernel, active, beta, all, &cache);
  double sum = 0.0;
  std::size_t used = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // At the tube's edge y − f − b is +eps for a free alpha and −eps for a free alpha_star. With y
    // = 2, f = 1.5 and eps = 0.1 the estimates of b are 0.4 and 0.6.
    if (alpha[k] > kFree && alpha[k] < c - kFree) {
      sum += y[k] - f[k] - eps;
      ++used;
    }
    if (alpha_star[k] > kFree && alpha_star[k] < c - kFree) {
      sum += y[k] - f[k] + eps;
      ++used;
    }
  }
  double b = 0.0;
  if (used > 0) {
    b = sum / static_cast<double>(used);
  } else if (!active.empty()) {
    double s = 0.0;
    for (const std::size_t k : active) s += y[k] - f[k];
    b = s / static_cast<double>(active.size());
  }
  return SmoSolution{std::move(beta), b, count};
}

}  // namespace

std::expected<SmoSolution, MlError> Smo::solve(const SmoParams& params, const Matrix& x, std::span<const double> y,
                                               const KernelFn& kernel) {
  return params.regression ? regress(params, x, y, kernel) : classify(params, x, y, kernel);
}

std::expected<SmoSolution, MlError> Smo::solve(const SmoParams& params, MatrixView x, VectorView y,
                                               const KernelFn& kernel) {
  const Matrix copy = Matrix::copy_of(x);
  // The other overload takes y as a span, which needs contiguous values, so the view is read out
  // element by element.
  std::vector<double> targets(y.size);
  for (std::size_t i = 0; i < y.size; ++i) targets[i] = y[i];
  return solve(params, copy, targets, kernel);
}

}  // namespace rudivir::ml
