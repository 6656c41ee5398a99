#include "ml/decomposition/tsne.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ml/core/number_text.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/tsne_barnes_hut.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

constexpr std::size_t kRowBlock = 32;
// Side of the square tiles the symmetric n×n passes work in: a tile's entries and
// their mirror images stay in cache together.
constexpr std::size_t kPairTile = 64;

// Calls pair(i, j) once for every i <= j < n, tile by tile on the pool. A call may
// read and write entries (i, j) and (j, i) only, so calls never touch the same
// entry and the result does not depend on the order or the thread count.
template <typename Pair>
void for_each_upper_pair(std::size_t n, Pair&& pair) {
  const std::size_t blocks = (n + kPairTile - 1) / kPairTile;
  parallel::for_each(blocks * blocks, [&](std::size_t t) {
    const std::size_t band = t / blocks, col = t % blocks;
    if (col < band) return;
    const std::size_t i_end = std::min(n, (band + 1) * kPairTile), j_end = std::min(n, (col + 1) * kPairTile);
    for (std::size_t i = band * kPairTile; i < i_end; ++i)
      for (std::size_t j = std::max(i, col * kPairTile); j < j_end; ++j) pair(i, j);
  });
}

double squared_distance(const double* a, const double* b, std::size_t c) {
  double s = 0.0;
  for (std::size_t k = 0; k < c; ++k) {
    const double d = a[k] - b[k];
    s += d * d;
  }
  return s;
}

// Row i of the conditional probabilities from row i of the distances, in place:
// 50 bisection steps on the Gaussian width, the last one's row kept.
void conditional_row(double* row, std::size_t i, std::size_t n, double target, std::vector<double>& d2,
                     std::vector<double>& p) {
  for (std::size_t j = 0; j < n; ++j) d2[j] = row[j] * row[j];
  double lo = 1e-10, hi = 10000.0;
  for (int evaluation = 0; evaluation < 50; ++evaluation) {
    const double sigma = (lo + hi) * 0.5;
    const double denominator = sigma * (sigma * 2.0);
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      p[j] = j == i ? 0.0 : std::exp(-d2[j] / denominator);
      s += p[j];
    }
    if (s < 1e-300) {
      lo = sigma;
      continue;
    }
    double h = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      p[j] /= s;
      if (p[j] > 1e-300) h -= p[j] * std::log(p[j]);
    }
    p[i] = 0.0;
    if (h > target) {
      hi = sigma;
    } else {
      lo = sigma;
    }
  }
  for (std::size_t j = 0; j < n; ++j) row[j] = p[j];
}

}  // namespace

void tsne_joint_probabilities(Matrix& m, double perplexity) {
  const std::size_t n = m.rows;
  const double target = std::log(perplexity);
  parallel::for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    std::vector<double> d2(n), p(n);
    for (std::size_t i = begin; i < end; ++i) conditional_row(&m.data[i * n], i, n, target, d2, p);
  });
  const double scale = 1.0 / (2.0 * static_cast<double>(n));
  for_each_upper_pair(n, [&](std::size_t i, std::size_t j) {
    if (i == j) {
      m(i, i) = 0.0;
      return;
    }
    const double v = std::fmax((m(i, j) + m(j, i)) * scale, 1e-12);
    m(i, j) = v;
    m(j, i) = v;
  });
}

TsneGradient tsne_exact_gradient(const Matrix& y, const Matrix& p, double exaggeration, bool divergence) {
  const std::size_t n = y.rows, c = y.cols;
  std::vector<double> z_part(n, 0.0);
  parallel::for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) s += 1.0 / (1.0 + squared_distance(&y.data[i * c], &y.data[j * c], c));
      z_part[i] = s;
    }
  });
  double z = 0.0;
  for (double v : z_part) z += v;
  TsneGradient out{Matrix(n, c), 0.0};
  if (z < 1e-300) return out;
  std::vector<double> kl_part(n, 0.0);
  parallel::for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double* yi = &y.data[i * c];
      double* g = &out.grad.data[i * c];
      double kl = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        const double* yj = &y.data[j * c];
        const double w = 1.0 / (1.0 + squared_distance(yi, yj, c));
        const double q = std::fmax(w / z, 1e-12);
        const double pe = exaggeration * p(i, j);
        if (divergence && p(i, j) > 1e-300) kl += pe * std::log(pe / q);
        const double factor = 4.0 * (pe - q) * w;
        for (std::size_t k = 0; k < c; ++k) g[k] += factor * (yi[k] - yj[k]);
      }
      kl_part[i] = kl;
    }
  });
  for (double v : kl_part) out.kl += v;
  return out;
}

std::expected<FittedTSNE, MlError> TSNE::fit(MatrixView x) const {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  const std::size_t n = x.rows;
  if (n < 2) return std::unexpected(MlError::invalid_input("t-SNE requires at least 2 samples"));
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  if (!(perplexity > 0.0)) return std::unexpected(MlError::invalid_parameter("perplexity", "must be positive"));
  if (perplexity >= static_cast<double>(n))
    return std::unexpected(MlError::invalid_parameter(
        "perplexity", "perplexity (" + number_text(perplexity) + ") must be less than n_samples (" +
                          std::to_string(n) + ")"));
  if (std::isnan(learning_rate))
    return std::unexpected(MlError::invalid_parameter("learning_rate", "must not be NaN"));
  const std::size_t c = static_cast<std::size_t>(n_components);
  static_cast<void>(di::checked_elements(n, n));
  static_cast<void>(di::checked_elements(n, c));

  // The distances, then P in their place.
  Matrix p = di::times_transposed(x, x);
  {
    std::vector<double> norms(n);
    for (std::size_t i = 0; i < n; ++i) norms[i] = p(i, i);
    for_each_upper_pair(n, [&](std::size_t i, std::size_t j) {
      const double d = std::sqrt(std::fmax(norms[i] + norms[j] - 2.0 * p(i, j), 0.0));
      p(i, j) = d;
      p(j, i) = d;
    });
  }
  tsne_joint_probabilities(p, perplexity);

  ChaChaRng rng = seeded_rng(random_state);
  FittedTSNE model;
  model.embedding = Matrix(n, c);
  Matrix& y = model.embedding;
  for (double& v : y.data) v = uniform01(rng) * 1e-4;
  std::vector<double> gains(n * c, 1.0), update(n * c, 0.0);
  for (std::uint64_t t = 0; t < n_iter; ++t) {
    const double e = t < early_exaggeration_iter ? early_exaggeration : 1.0;
    const bool last = t + 1 == n_iter;  // only the last divergence is reported
    TsneGradient step = theta > 0.0 && c == 2 ? tsne_barnes_hut_gradient(y, p, theta, e, last)
                                              : tsne_exact_gradient(y, p, e, last);
    const double momentum = t < 250 ? 0.5 : 0.8;
    for (std::size_t i = 0; i < n * c; ++i) {
      const double g = step.grad.data[i];
      if ((update[i] > 0.0) == (g > 0.0)) {
        gains[i] = std::fmax(gains[i] * 0.8, 0.01);
      } else {
        gains[i] = std::fmin(gains[i] + 0.2, 10.0);
      }
      update[i] = momentum * update[i] - learning_rate * gains[i] * g;
      y.data[i] += update[i];
    }
    for (std::size_t k = 0; k < c; ++k) {
      double mean = 0.0;
      for (std::size_t i = 0; i < n; ++i) mean += y(i, k);
      mean /= static_cast<double>(n);
      for (std::size_t i = 0; i < n; ++i) y(i, k) -= mean;
    }
    model.kl_divergence = step.kl;
  }
  model.n_iter = n_iter;
  return model;
}

}  // namespace rudivir::ml
