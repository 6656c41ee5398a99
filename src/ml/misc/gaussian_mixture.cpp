#include "ml/misc/gaussian_mixture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/vector_exp.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/solvers.h"
#include "ml/misc/internal/mixture_kernels.h"
#include "ml/misc/internal/rows.h"
#include "ml/misc/internal/sizes.h"

namespace rudivir::ml {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kTinyMass = 1e-15;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
// Rows per block of every E and M step; partial sums are added in block order.
constexpr std::size_t kBlock = 1024;

std::size_t block_count(std::size_t n) { return (n + kBlock - 1) / kBlock; }

bool uses_matrix(CovarianceType t) { return t == CovarianceType::Full || t == CovarianceType::Tied; }

// Pseudo-inverse (the identity when it is not finite) and the log-determinant term
// (0 unless the determinant is positive) of each covariance matrix.
// The precision and log-determinant term of covariance matrix `slot` (component
// slot for full, 0 for tied); the two vectors already have their size.
void refresh_precision(FittedGaussianMixture& m, std::size_t slot) {
  const Matrix& cov = m.covariance_type == CovarianceType::Full ? m.covariances[slot] : m.tied_covariance;
  Matrix p = pinv_symmetric(cov.view());
  if (!std::all_of(p.data.begin(), p.data.end(), [](double v) { return std::isfinite(v); })) {
    p = Matrix(m.n_features, m.n_features);
    for (std::size_t j = 0; j < m.n_features; ++j) p(j, j) = 1.0;
  }
  m.precisions[slot] = std::move(p);
  const SignLogDet ld = slogdet(cov.view());
  m.log_dets[slot] = ld.sign > 0 ? ld.logdet : 0.0;
}

void size_precisions(FittedGaussianMixture& m) {
  if (!uses_matrix(m.covariance_type)) return;
  const std::size_t count = m.covariance_type == CovarianceType::Full ? m.n_components : 1;
  m.precisions.resize(count);
  m.log_dets.resize(count, 0.0);
}

void refresh_precisions(FittedGaussianMixture& m) {
  if (!uses_matrix(m.covariance_type)) return;
  size_precisions(m);
  parallel::for_each(m.precisions.size(), [&](std::size_t slot) { refresh_precision(m, slot); });
}

// Rows [begin, end) of component c's log-probabilities ln w_c + ln N(x | c), into
// row c of out (k x n: each component's values side by side, so tasks of
// different components never write to the same cache line).
void block_log_prob(const FittedGaussianMixture& m, MatrixView x, std::size_t begin, std::size_t end, std::size_t c,
                    Matrix& out) {
  const std::size_t d = m.n_features;
  const double base = static_cast<double>(d) * kLn2Pi;
  const double log_weight = std::log(std::max(m.weights[c], 1e-300));
  double* values = out.data.data() + c * x.rows;
  if (uses_matrix(m.covariance_type)) {
    const std::size_t slot = m.covariance_type == CovarianceType::Full ? c : 0;
    const std::size_t rows = end - begin;
    // Every entry is written before it is read.
    const auto deltas = std::make_unique_for_overwrite<double[]>(rows * d);
    const auto forms = std::make_unique_for_overwrite<double[]>(rows);
    misc_internal::deviations_by_feature(x, begin, end, m.means.data.data() + c * d, nullptr, deltas.get());
    if (d > 0) misc_internal::quadratic_forms(deltas.get(), rows, d, m.precisions[slot].data.data(), forms.get());
    const double constant = log_weight - 0.5 * (base + m.log_dets[slot]);
    for (std::size_t i = begin; i < end; ++i) values[i] = constant - 0.5 * (d > 0 ? forms[i - begin] : 0.0);
    return;
  }
  double log_sum = 0.0;
  std::vector<double> inverse(d);
  for (std::size_t j = 0; j < d; ++j) {
    const double v = std::max(m.diag_covariances(c, j), 1e-300);
    log_sum += std::log(v);
    inverse[j] = 1.0 / v;
  }
  const double constant = log_weight - 0.5 * (base + log_sum);
  for (std::size_t i = begin; i < end; ++i) {
    double q = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
      const double delta = x(i, j) - m.means(c, j);
      q += delta * delta * inverse[j];
    }
    values[i] = constant - 0.5 * q;
  }
}

// Tasks over (row block, component) pairs; the pairs depend on n and k only.
template <typename Task>
void for_each_block_component(std::size_t n, std::size_t k, Task&& task) {
  const std::size_t blocks = block_count(n);
  parallel::for_each(blocks * k, [&](std::size_t t) {
    const std::size_t b = t / k, c = t % k;
    task(b, b * kBlock, std::min(n, (b + 1) * kBlock), c);
  });
}

// The partial sums of an M step live per (slot, component), a slot being `span`
// consecutive row blocks, so they never take more than about kPartialBudget
// values whatever the row count; span depends on n, k and the width only.
constexpr std::size_t kPartialBudget = std::size_t{1} << 22;

struct Slots {
  std::size_t span;   // row blocks per slot
  std::size_t count;  // slots
};

Slots slots_for(std::size_t n, std::size_t k, std::size_t width) {
  const std::size_t blocks = block_count(n);
  const std::size_t per_block = std::max<std::size_t>(1, misc_internal::checked_product(k, width));
  const std::size_t fit = std::max<std::size_t>(1, kPartialBudget / per_block);
  const std::size_t span = std::max<std::size_t>(1, (blocks + fit - 1) / fit);
  return {span, (blocks + span - 1) / span};
}

// task(slot, begin, end, c) for every block [begin, end) of every slot, a slot's
// blocks in order on one thread.
template <typename Task>
void for_each_slot_component(std::size_t n, std::size_t k, Slots slots, Task&& task) {
  parallel::for_each(slots.count * k, [&](std::size_t t) {
    const std::size_t slot = t / k, c = t % k;
    const std::size_t first = slot * slots.span * kBlock, last = std::min(n, (slot + 1) * slots.span * kBlock);
    for (std::size_t begin = first; begin < last; begin += kBlock) task(slot, begin, std::min(last, begin + kBlock), c);
  });
}

// The log-probabilities of every row, k x n (component by component).
void log_prob(const FittedGaussianMixture& m, MatrixView x, Matrix& out) {
  out.rows = m.n_components;
  out.cols = x.rows;
  out.data.resize(misc_internal::checked_product(m.n_components, x.rows));
  for_each_block_component(x.rows, m.n_components, [&](std::size_t, std::size_t begin, std::size_t end, std::size_t c) {
    block_log_prob(m, x, begin, end, c, out);
  });
}

// Turns the log-probabilities l (k x n) of every sample into responsibilities,
// in place: R = exp(l − max) / Σ exp(l − max), the maximum taken over the non-NaN
// entries, the exponentials a component's block at a time (vector_exp). Returns
// the mean over samples of their log-likelihoods max + ln Σ exp(l − max).
double normalise(Matrix& l) {
  const std::size_t k = l.rows, n = l.cols;
  const std::vector<double> sums = parallel::map<double>(block_count(n), [&](std::size_t b) {
    const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock), size = end - begin;
    std::vector<double> mx(size, kMinusInf), s(size, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
      const double* values = l.data.data() + c * n + begin;
      for (std::size_t i = 0; i < size; ++i) mx[i] = values[i] > mx[i] ? values[i] : mx[i];
    }
    for (std::size_t c = 0; c < k; ++c) {
      double* values = l.data.data() + c * n + begin;
      for (std::size_t i = 0; i < size; ++i) values[i] -= mx[i];
      vector_exp_in_place(values, size);
      for (std::size_t i = 0; i < size; ++i) s[i] += values[i];
    }
    for (std::size_t c = 0; c < k; ++c) {
      double* values = l.data.data() + c * n + begin;
      for (std::size_t i = 0; i < size; ++i) values[i] /= s[i];
    }
    double total = 0.0;
    for (std::size_t i = 0; i < size; ++i) total += mx[i] + std::log(s[i]);
    return total;
  });
  double total = 0.0;
  for (double v : sums) total += v;
  return total / static_cast<double>(n);
}

// One M step from the responsibilities r (k x n) and the precisions of its new
// covariances. When every sample fits in one row block (and the covariances are
// not tied), each component's task goes on to the E step's log-probabilities of
// its new parameters, into `next` (k x n), and true is returned: an iteration is
// then one round trip to the pool. Otherwise `next` is left alone.
bool m_step(FittedGaussianMixture& m, MatrixView x, const Matrix& r, double reg, Matrix& next) {
  const std::size_t n = x.rows, k = m.n_components, d = m.n_features;
  const bool matrices = uses_matrix(m.covariance_type);
  const std::size_t width = matrices ? misc_internal::checked_product(d, d) : d;
  const Slots first = slots_for(n, k, d + 1);
  const Slots second = slots_for(n, k, width);
  // Per (slot, component): the responsibility mass and the weighted row sum, then
  // the scatter around the new mean (a d x d matrix for full and tied, d values
  // for diag and spherical).
  std::vector<double> mass(first.count * k, 0.0);
  std::vector<double> sums(misc_internal::checked_product(first.count * k, d), 0.0);
  std::vector<double> scatter(misc_internal::checked_product(second.count * k, width), 0.0);
  std::vector<double> nk(k, 0.0);

  const auto masses = [&](std::size_t slot, std::size_t begin, std::size_t end, std::size_t c) {
    double total = 0.0;
    double* sum = sums.data() + (slot * k + c) * d;
    for (std::size_t i = begin; i < end; ++i) {
      const double w = r(c, i);
      total += w;
      for (std::size_t j = 0; j < d; ++j) sum[j] += w * x(i, j);
    }
    mass[slot * k + c] += total;
  };
  const auto new_mean = [&](std::size_t c) {
    std::vector<double> total(d, 0.0);
    for (std::size_t slot = 0; slot < first.count; ++slot) {
      nk[c] += mass[slot * k + c];
      for (std::size_t j = 0; j < d; ++j) total[j] += sums[(slot * k + c) * d + j];
    }
    m.weights[c] = nk[c] / static_cast<double>(n);
    if (nk[c] > kTinyMass)
      for (std::size_t j = 0; j < d; ++j) m.means(c, j) = total[j] / nk[c];
  };
  const auto scatters = [&](std::size_t slot, std::size_t begin, std::size_t end, std::size_t c) {
    double* part = scatter.data() + (slot * k + c) * width;
    if (!matrices) {
      for (std::size_t i = begin; i < end; ++i) {
        const double w = r(c, i);
        for (std::size_t j = 0; j < d; ++j) {
          const double delta = x(i, j) - m.means(c, j);
          part[j] += w * delta * delta;
        }
      }
      return;
    }
    // Σ r·δδᵀ as the lower triangle of AᵀA with the rows of A = sqrt(r)·δ.
    const std::size_t rows = end - begin;
    const auto weighted = std::make_unique_for_overwrite<double[]>(rows * d);
    const auto lower = std::make_unique_for_overwrite<double[]>(d * d);
    const auto roots = std::make_unique_for_overwrite<double[]>(rows);
    for (std::size_t i = begin; i < end; ++i) roots[i - begin] = std::sqrt(r(c, i));
    misc_internal::deviations_by_feature(x, begin, end, m.means.data.data() + c * d, roots.get(), weighted.get());
    if (d > 0) {
      misc_internal::lower_scatter(weighted.get(), rows, d, lower.get());
      for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b <= a; ++b) {
          const double v = lower[a * d + b];
          part[a * d + b] += v;
          if (b != a) part[b * d + a] += v;
        }
    }
  };
  // Component c's scatter, its slots added in order.
  const auto scatter_of = [&](std::size_t c) {
    std::vector<double> total(width, 0.0);
    for (std::size_t slot = 0; slot < second.count; ++slot) {
      const double* part = scatter.data() + (slot * k + c) * width;
      for (std::size_t e = 0; e < width; ++e) total[e] += part[e];
    }
    return total;
  };
  // The new covariance of component c (full, diag, spherical).
  const auto new_covariance = [&](std::size_t c) {
    if (!(nk[c] > kTinyMass)) return;
    const std::vector<double> total = scatter_of(c);
    if (m.covariance_type == CovarianceType::Full) {
      Matrix& cov = m.covariances[c];
      for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) cov(a, b) = total[a * d + b] / nk[c] + (a == b ? reg : 0.0);
      return;
    }
    double row_sum = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
      m.diag_covariances(c, j) = total[j] / nk[c] + reg;
      row_sum += m.diag_covariances(c, j);
    }
    if (m.covariance_type == CovarianceType::Spherical)
      for (std::size_t j = 0; j < d; ++j) m.diag_covariances(c, j) = row_sum / static_cast<double>(d);
  };
  const auto whole_slot = [&](std::size_t c, auto&& pass) {
    for (std::size_t begin = 0; begin < n; begin += kBlock) pass(0, begin, std::min(n, begin + kBlock), c);
  };

  const bool tied = m.covariance_type == CovarianceType::Tied;
  // A component's log-probabilities read only its own parameters.
  const bool fused = !tied && block_count(n) == 1 && first.count == 1 && second.count == 1;
  if (fused) {
    next.rows = k;
    next.cols = n;
    next.data.resize(misc_internal::checked_product(k, n));
  }
  size_precisions(m);
  if (first.count == 1 && second.count == 1) {
    // All rows in one slot: each component's whole update is one task (the same
    // sums in the same order as the sliced path would make).
    parallel::for_each(k, [&](std::size_t c) {
      whole_slot(c, masses);
      new_mean(c);
      whole_slot(c, scatters);
      if (tied) return;
      new_covariance(c);
      if (m.covariance_type == CovarianceType::Full) refresh_precision(m, c);
      if (fused) block_log_prob(m, x, 0, n, c, next);
    });
  } else {
    for_each_slot_component(n, k, first, masses);
    for (std::size_t c = 0; c < k; ++c) new_mean(c);
    for_each_slot_component(n, k, second, scatters);
    if (!tied) {
      for (std::size_t c = 0; c < k; ++c) new_covariance(c);
      if (m.covariance_type == CovarianceType::Full) refresh_precisions(m);
    }
  }
  if (tied) {
    std::vector<double> total(width, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
      const std::vector<double> part = scatter_of(c);
      for (std::size_t e = 0; e < width; ++e) total[e] += part[e];
    }
    Matrix& cov = m.tied_covariance;
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = 0; b < d; ++b) cov(a, b) = total[a * d + b] / static_cast<double>(n) + (a == b ? reg : 0.0);
    refresh_precision(m, 0);
  }
  return fused;
}

}  // namespace

std::expected<FittedGaussianMixture, MlError> GaussianMixture::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  const std::size_t n = x.rows, d = x.cols;
  if (n < n_components)
    return std::unexpected(MlError::invalid_parameter(
        "n_components", "must be <= n_samples (" + std::to_string(n) + "), got " + std::to_string(n_components)));
  const std::size_t k = static_cast<std::size_t>(n_components);
  (void)misc_internal::checked_product(n, k);
  (void)misc_internal::checked_product(k, misc_internal::checked_product(d, d));
  ChaChaRng rng = seeded_rng(random_state);

  // Feature variances over all samples (running mean and squared deviations).
  std::vector<double> variance(d, 0.0);
  {
    std::vector<double> mean(d, 0.0), m2(d, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) {
        const double v = x(i, j), delta = v - mean[j];
        mean[j] += delta / static_cast<double>(i + 1);
        m2[j] += delta * (v - mean[j]);
      }
    for (std::size_t j = 0; j < d; ++j) variance[j] = m2[j] / static_cast<double>(n);
  }
  double mean_variance = 0.0;
  for (double v : variance) mean_variance += v;
  mean_variance = d > 0 ? mean_variance / static_cast<double>(d) : 0.0;

  std::optional<FittedGaussianMixture> best;
  for (std::uint64_t init = 0; init < n_init; ++init) {
    const std::vector<std::size_t> order = shuffled_indices(n, rng);
    FittedGaussianMixture m;
    m.n_features = d;
    m.n_components = k;
    m.covariance_type = covariance_type;
    m.weights.assign(k, 1.0 / static_cast<double>(k));
    m.means = Matrix(k, d);
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t j = 0; j < d; ++j) m.means(c, j) = x(order[c], j);
    Matrix diagonal(d, d);
    for (std::size_t j = 0; j < d; ++j) diagonal(j, j) = variance[j] + covariance_reg;
    switch (covariance_type) {
      case CovarianceType::Full:
        m.covariances.assign(k, diagonal);
        break;
      case CovarianceType::Tied:
        m.tied_covariance = diagonal;
        break;
      case CovarianceType::Diag:
        m.diag_covariances = Matrix(k, d);
        for (std::size_t c = 0; c < k; ++c)
          for (std::size_t j = 0; j < d; ++j) m.diag_covariances(c, j) = variance[j] + covariance_reg;
        break;
      case CovarianceType::Spherical:
        m.diag_covariances = Matrix(k, d, mean_variance + covariance_reg);
        break;
    }
    refresh_precisions(m);
    m.lower_bound = kMinusInf;
    if (max_iter > 0) {
      // The log-probabilities of one iteration's parameters give both its bound and
      // the next iteration's responsibilities.
      // r holds the responsibilities, next the following log-probabilities.
      Matrix r, next;
      log_prob(m, x, r);
      normalise(r);
      double previous = kMinusInf;
      while (true) {
        if (!m_step(m, x, r, covariance_reg, next)) log_prob(m, x, next);
        std::swap(r, next);
        ++m.n_iter;
        m.lower_bound = normalise(r);
        if (std::abs(m.lower_bound - previous) < tol) {
          m.converged = true;
          break;
        }
        if (m.n_iter == max_iter) break;
        previous = m.lower_bound;
      }
    }
    if (!best || m.lower_bound > best->lower_bound) best = std::move(m);
  }
  if (!best) return std::unexpected(MlError::invalid_input("GMM fitting produced no results"));
  return std::move(*best);
}

Matrix FittedGaussianMixture::responsibilities(MatrixView x) const {
  Matrix by_component;
  log_prob(*this, x, by_component);
  normalise(by_component);
  Matrix r(x.rows, n_components);
  for (std::size_t c = 0; c < n_components; ++c)
    for (std::size_t i = 0; i < x.rows; ++i) r(i, c) = by_component(c, i);
  return r;
}

std::expected<std::vector<double>, MlError> FittedGaussianMixture::predict(MatrixView x) const {
  if (auto ok = misc_internal::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  const Matrix r = responsibilities(x);
  std::vector<double> labels(x.rows, 0.0);
  for (std::size_t i = 0; i < x.rows; ++i) {
    labels[i] = n_components < 2 ? 0.0 : static_cast<double>(misc_internal::last_arg_max(r, i));
  }
  return labels;
}

}  // namespace rudivir::ml
