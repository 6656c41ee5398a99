/*
 * Trains one logistic model by SAGA, stepping on one randomly drawn row at a time. m keeps each
 * row's latest gradient factor and a and a_b their averages over the rows, so a step corrects the
 * drawn row's gradient by what was stored for it. The L1 penalty is applied by shrinking after
 * each step, and epochs end once no coefficient moves by tol or more.
 */
#include "ml/linear/saga.h"

#include <bit>
#include <cmath>

#include "ml/core/chacha.h"
#include "ml/linear/internal/common.h"

namespace rudivir::ml {
namespace {

// One key for every problem: the 8-round generator of seed 42.
ChaChaRng saga_rng() { return ChaChaRng::from_seed(42, 8); }

// Uniform in [0, n) from 64-bit words whatever n is.
std::uint64_t draw_below(ChaChaRng& rng, std::uint64_t n) {
  // The high half of word · n is the draw, and low halves above zone are rejected to keep it
  // uniform. For n = 5 the shift is 61 and 5/8 of the words pass. n must not be 0, as the shift
  // would be 64.
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * n;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

double row_dot(MatrixView x, std::size_t i, const std::vector<double>& c) {
  double s = 0.0;
  for (std::size_t k = 0; k < x.cols; ++k) s += x(i, k) * c[k];
  return s;
}

}  // namespace

SagaResult saga_fit_binary(MatrixView x, std::span<const double> t, std::span<const double> w, double l2, double l1,
                           std::uint64_t max_iter, double tol, bool fit_intercept) {
  const std::size_t n = x.rows, p = x.cols;
  SagaResult result;
  result.coef.assign(p, 0.0);
  if (n == 0) return result;
  const double nn = static_cast<double>(n);
  const auto weight = [&](std::size_t i) { return w.empty() ? 1.0 : w[i]; };
  std::vector<double>& c = result.coef;
  double& b = result.intercept;
  std::vector<double> m(n), a(p, 0.0);
  double a_b = 0.0;
  double largest_norm = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    m[i] = weight(i) * (linear_internal::sigmoid(0.0) - t[i]);
    double norm = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      a[k] += m[i] * x(i, k);
      norm += x(i, k) * x(i, k);
    }
    a_b += m[i];
    if (norm > largest_norm) largest_norm = norm;
  }
  for (double& v : a) v /= nn;
  a_b /= nn;
  // The sigmoid's slope is at most 0.25, so this bounds the curvature of a row of weight 1. A
  // largest squared norm of 4 with l2 = 0 gives 1 and a step of 0.25.
  const double lipschitz = l2 + 0.25 * largest_norm;
  const double eta = 1.0 / std::max(4.0 * lipschitz, 1e-10);
  const double h = l1 * eta;
  const bool shrink = h > 0 && p > 0;

  ChaChaRng rng = saga_rng();
  std::vector<double> c_old(p);
  while (result.epochs < max_iter) {
    c_old = c;
    for (std::size_t draw = 0; draw < n; ++draw) {
      const auto j = static_cast<std::size_t>(draw_below(rng, n));
      const double g = weight(j) * (linear_internal::sigmoid(row_dot(x, j, c) + b) - t[j]);
      const double d = g - m[j];
      // Uses the average from before this draw; a and m[j] are updated only afterwards.
      for (std::size_t k = 0; k < p; ++k) c[k] -= eta * (d * x(j, k) + a[k] + l2 * c[k]);
      if (shrink)
        for (double& v : c) v = v > h ? v - h : (v < -h ? v + h : 0.0);
      if (fit_intercept) b -= eta * (a_b + d);
      for (std::size_t k = 0; k < p; ++k) a[k] += d * x(j, k) / nn;
      m[j] = g;
      a_b += d / nn;
    }
    ++result.epochs;
    double change = 0.0;
    for (std::size_t k = 0; k < p; ++k) change = std::max(change, std::abs(c[k] - c_old[k]));
    if (p == 0 ? tol > 0 : change < tol) break;
  }
  return result;
}

}  // namespace rudivir::ml
