#include "ml/decomposition/tsne.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/internal/precise_exp_lanes.h"
#include "ml/core/number_text.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/vector_loop.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/tsne_barnes_hut.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

constexpr std::size_t kRowBlock = 32;
// Side of the square tiles the symmetric n×n passes work in: a tile's entries and
// their mirror images stay in cache together.
constexpr std::size_t kPairTile = 64;
// Coordinates per task of the gradient steps.
constexpr std::size_t kStepBlock = 2048;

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

using Quad = double __attribute__((vector_size(4 * sizeof(double))));
using QuadAt = double __attribute__((vector_size(4 * sizeof(double)), aligned(alignof(double)), may_alias));

constexpr std::size_t kExpBlock = 4;  // vectors in flight, so the exponentials' chains overlap

constexpr std::size_t kEntropyStep = 4 * kExpBlock;

// Adds e^a_j to s and e^a_j a_j to t for the kEntropyStep terms a_j = -d_j / den.
// Always inlined: it then takes the vector width of its caller.
[[gnu::always_inline]] inline void entropy_terms(const double* d, double denominator, Quad& s, Quad& t,
                                                 Quad& u) {
  Quad a[kExpBlock], e[kExpBlock];
#pragma GCC unroll 4
  for (std::size_t v = 0; v < kExpBlock; ++v) a[v] = -*reinterpret_cast<const QuadAt*>(d + 4 * v) / denominator;
#pragma GCC unroll 4
  for (std::size_t v = 0; v < kExpBlock; ++v) internal::precise_exp_lanes(&a[v], &e[v]);
#pragma GCC unroll 4
  for (std::size_t v = 0; v < kExpBlock; ++v) {
    const Quad live = a[v] < -700.0 ? Quad{} : a[v];  // e^a is at most 1e-304 there: no 0 times infinity
    const Quad ea = e[v] * live;
    s += e[v];
    t += ea;
    u += ea * live;
  }
}

// The entropy of a row's Gaussian with the exponents a_j = -d_j / den, estimated as
// H = ln s - sum e_j a_j / s: the logarithms taken apart, so it differs from the
// exact sum by rounding only (which the caller's margin bounds), and the spread
// Var(a), dH / d ln den. NaN when the sum is far below the exact sums' cut-off of
// 1e-300 (`narrow` then holds) or an exponent is NaN. d2[i] is infinite, so row i's
// own term is 0.
struct EntropyEstimate {
  double h, spread;
  bool narrow;
};
RUDIVIR_VECTOR_LOOP EntropyEstimate entropy_estimate(const double* d2, std::size_t n, double denominator) {
  Quad s = {}, t = {}, u = {};
  std::size_t j = 0;
  for (; j + kEntropyStep <= n; j += kEntropyStep) entropy_terms(d2 + j, denominator, s, t, u);
  if (j < n) {  // the last, partial block, padded with terms like row i's own (0)
    double rest[kEntropyStep];
    for (std::size_t k = 0; k < kEntropyStep; ++k)
      rest[k] = j + k < n ? d2[j + k] : std::numeric_limits<double>::infinity();
    entropy_terms(rest, denominator, s, t, u);
  }
  const double sum = (s[0] + s[1]) + (s[2] + s[3]), first = (t[0] + t[1]) + (t[2] + t[3]),
               second = (u[0] + u[1]) + (u[2] + u[3]);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!(sum >= 1e-200)) return {nan, nan, sum < 1e-200};
  const double mean = first / sum;
  return {std::log(sum) - mean, second / sum - mean * mean, false};
}

// Row i of the conditional probabilities from row i of the distances, in place:
// 50 bisection steps on the Gaussian width, the last one's row kept. A step only
// moves the width by the side of the target its entropy falls on, and the entropy
// grows with the width. So a few estimates at widths found by Newton's method on
// ln den first bound the widths known to lie above and below the target; the steps
// before the last take their side from those bounds or from an estimate where it
// is clear, and the exact sums run where it is not, and for the row kept.
void conditional_row(double* row, std::size_t i, std::size_t n, double target, double margin,
                     std::vector<double>& d2, std::vector<double>& p) {
  for (std::size_t j = 0; j < n; ++j) d2[j] = row[j] * row[j];
  d2[i] = std::numeric_limits<double>::infinity();
  // Denominators whose entropy is known above (at or past `above`) or below (at or
  // before `below`) the target.
  double above = std::numeric_limits<double>::infinity(), below = -above;
  const auto side = [&](const EntropyEstimate& est, double denominator) {
    if (est.h > target + margin) {
      above = std::fmin(above, denominator);
      return 1;
    }
    if (est.h < target - margin) {
      below = std::fmax(below, denominator);
      return -1;
    }
    return 0;  // NaN too
  };
  {
    // From about the perplexity-th neighbour's squared distance less the nearest's,
    // damped Newton steps on ln den inside the bracket found so far, then one probe
    // just past each side of where they end, so that both bounds are tight.
    std::copy(d2.begin(), d2.end(), p.begin());
    const std::size_t k = std::min(n - 1, static_cast<std::size_t>(std::exp(target)));
    std::nth_element(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k), p.end());
    const double start = p[k] - *std::min_element(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    double lo = 1e-10 * (1e-10 * 2.0), hi = 10000.0 * (10000.0 * 2.0);
    double denominator = start > lo && start < hi ? start : std::sqrt(lo * hi);
    double next = denominator;
    for (int pass = 0; pass < 16; ++pass) {
      const EntropyEstimate est = entropy_estimate(d2.data(), n, denominator);
      if (est.narrow) {
        lo = denominator;
        next = std::sqrt(lo * hi);
      } else {
        const int known = side(est, denominator);
        if (known != 0) (known > 0 ? hi : lo) = denominator;
        const double step = std::clamp(-(est.h - target) / est.spread, -2.0, 2.0);
        next = denominator * std::exp(step);
        if (known == 0 || !(std::fabs(next - denominator) > 1e-12 * denominator)) break;
      }
      denominator = next > lo && next < hi ? next : std::sqrt(lo * hi);
    }
    const double past_above = next * (1.0 + 1e-10), past_below = next * (1.0 - 1e-10);
    if (std::isfinite(next) && next > 0.0) {
      if (above > past_above) side(entropy_estimate(d2.data(), n, past_above), past_above);
      if (below < past_below) side(entropy_estimate(d2.data(), n, past_below), past_below);
    }
  }
  constexpr int kEvaluations = 50;
  double lo = 1e-10, hi = 10000.0;
  for (int evaluation = 0; evaluation < kEvaluations; ++evaluation) {
    const double sigma = (lo + hi) * 0.5;
    const double denominator = sigma * (sigma * 2.0);
    const bool last = evaluation + 1 == kEvaluations;
    if (!last) {
      const int known = denominator >= above   ? 1
                        : denominator <= below ? -1
                                               : side(entropy_estimate(d2.data(), n, denominator), denominator);
      if (known != 0) {
        (known > 0 ? hi : lo) = sigma;
        continue;
      }
    }
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      p[j] = j == i ? 0.0 : std::exp(-d2[j] / denominator);
      s += p[j];
    }
    if (s < 1e-300) {
      lo = sigma;
      continue;
    }
    if (last) {
      for (std::size_t j = 0; j < n; ++j) p[j] /= s;
      break;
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
  p[i] = 0.0;
  for (std::size_t j = 0; j < n; ++j) row[j] = p[j];
}

}  // namespace

void tsne_joint_probabilities(Matrix& m, double perplexity) {
  const std::size_t n = m.rows;
  const double target = std::log(perplexity);
  // How far the entropy's estimate and its exact sum may lie apart: n terms, each
  // summed with a few roundings of relative size 2^-53 on values of at most
  // 2 ln n + 4 (ln p_j and the sums' logarithms), with room to spare; the extra
  // 1000 covers the estimate's exponentials.
  const double size = static_cast<double>(n);
  const double margin = (size + 1000.0) * 1e-15 * (2.0 * std::log(size) + 4.0);
  parallel::for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    std::vector<double> d2(n), p(n);
    for (std::size_t i = begin; i < end; ++i) conditional_row(&m.data[i * n], i, n, target, margin, d2, p);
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
  if (learning_rate <= 0.0)
    return std::unexpected(MlError::invalid_parameter("learning_rate", "must be positive"));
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
  const bool barnes_hut = theta > 0.0 && c == 2;
  std::optional<PackedAffinities> packed =
      barnes_hut && n_iter > 0 ? std::optional<PackedAffinities>(std::in_place, p) : std::nullopt;
  for (std::uint64_t t = 0; t < n_iter; ++t) {
    const double e = t < early_exaggeration_iter ? early_exaggeration : 1.0;
    const bool last = t + 1 == n_iter;  // only the last divergence is reported
    if (packed && (t == 0 || t == early_exaggeration_iter)) packed->weigh(e);
    TsneGradient step = barnes_hut ? tsne_barnes_hut_gradient(y, p, *packed, theta, e, last)
                                   : tsne_exact_gradient(y, p, e, last);
    const double momentum = t < 250 ? 0.5 : 0.8;
    // Each coordinate on its own, by blocks on the pool where the gradient was made.
    parallel::for_each_chunk(n * c, kStepBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double g = step.grad.data[i];
        if ((update[i] > 0.0) == (g > 0.0)) {
          gains[i] = std::fmax(gains[i] * 0.8, 0.01);
        } else {
          gains[i] = std::fmin(gains[i] + 0.2, 10.0);
        }
        update[i] = momentum * update[i] - learning_rate * gains[i] * g;
        y.data[i] += update[i];
      }
    });
    std::vector<double> mean(c, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < c; ++k) mean[k] += y(i, k);
    for (double& m : mean) m /= static_cast<double>(n);
    // A non-finite coordinate makes its column's mean non-finite, so the means,
    // formed every step anyway, tell whether the step ran away.
    if (!std::all_of(mean.begin(), mean.end(), [](double m) { return std::isfinite(m); }))
      return std::unexpected(MlError::numerical("t-SNE embedding is not finite after " + std::to_string(t + 1) +
                                                " iterations \xE2\x80\x94 lower learning_rate"));
    parallel::for_each_chunk(n, kStepBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        for (std::size_t k = 0; k < c; ++k) y(i, k) -= mean[k];
    });
    model.kl_divergence = step.kl;
  }
  model.n_iter = n_iter;
  return model;
}

}  // namespace rudivir::ml
