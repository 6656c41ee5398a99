/*
 * Turns an F or chi-square statistic into its upper-tail probability. Both tail functions answer
 * statistics that are not finite and positive before any iteration. Otherwise they form a front
 * factor in logarithms from ln_gamma, so that large gamma values cancel before exp, and multiply
 * it by a series or a continued fraction. The F tail takes its fraction from beta_fraction, which
 * advances through lentz_step, while the chi-square tail iterates inline. A loop that reaches
 * kMaxIterations returns the value it has, with no error.
 */
#include "ml/decomposition/distribution_tails.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rudivir::ml {

namespace {

constexpr double kFpMin = 1e-30;
constexpr double kBig = 9.999999999999999e29;  // 1 / kFpMin, one unit below 1e30
constexpr double kEps = 1e-14;
constexpr int kMaxIterations = 200;

double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

// One Lentz update of C and D; returns C·D.
double lentz_step(double alpha, double& c, double& d) {
  d = 1.0 + alpha * d;
  c = 1.0 + alpha / c;
  // C is a divisor in the next step, so a vanishing value is lifted to kFpMin.
  if (std::abs(c) < kFpMin) c = kFpMin;
  d = std::abs(d) < kFpMin ? kBig : 1.0 / d;
  return c * d;
}

// The continued fraction of I_x(a, b) without its front factor.
double beta_fraction(double a, double b, double x) {
  double c = 1.0;
  double d = 1.0 - (a + b) * x / (a + 1.0);
  d = std::abs(d) < kFpMin ? kBig : 1.0 / d;
  double h = d;
  for (int m = 1; m <= kMaxIterations; ++m) {
    const double md = m;
    const double even = md * (b - md) * x / ((a + 2 * md) * (a + 2 * md - 1));
    h *= lentz_step(even, c, d);
    const double odd = -(a + md) * (a + b + md) * x / ((a + 2 * md) * (a + 2 * md + 1));
    const double delta = lentz_step(odd, c, d);
    h *= delta;
    // Convergence is tested after the odd half only: when md equals b the even term is 0 and its
    // factor exactly 1, which would stop the loop too early.
    if (std::abs(delta - 1.0) < kEps) break;
  }
  return h;
}

}  // namespace

double ln_gamma(double x) {
  // 1 - x is above 0.5 here, so the recursion goes one level deep.
  if (x < 0.5) return std::log(std::numbers::pi / std::sin(std::numbers::pi * x)) - ln_gamma(1.0 - x);
  const double z = x - 1.0;
  const double t = z + 7.0 + 0.5;
  double a = 676.5203681218851 / (z + 1);
  a += 0.9999999999998099;
  a -= 1259.1392167224028 / (z + 2);
  a += 771.3234287776531 / (z + 3);
  a -= 176.6150291621406 / (z + 4);
  a += 12.507343278686905 / (z + 5);
  a -= 0.13857109526572012 / (z + 6);
  a += 9.984369578019572e-6 / (z + 7);
  a += 1.5056327351493116e-7 / (z + 8);
  return (z + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(a);
}

double f_survival(double f, double dfn, double dfd) {
  if (!(std::isfinite(f) && f > 0.0)) return std::isinf(f) ? 0.0 : 1.0;
  const double x = dfd / (dfd + f * dfn);
  // These two exits also keep log(x) and log(1 - x) below away from log(0), for instance when f *
  // dfn is too small to change dfd and x rounds to 1.
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  const double a = dfd * 0.5, b = dfn * 0.5;
  const double ln_beta = ln_gamma(a) + ln_gamma(b) - ln_gamma(a + b);
  // P(F > f) = I_x(a, b). The fraction converges fast only below the symmetry
  // point; above it, I_x(a, b) = 1 - I_{1-x}(b, a).
  if (x > (a + 1.0) / (a + b + 2.0)) {
    const double front = std::exp(b * std::log(1.0 - x) + a * std::log(x) - ln_beta) / b;
    return clamp01(1.0 - front * beta_fraction(b, a, 1.0 - x));
  }
  // For f = 1 and dfn = dfd = 2, x = 0.5 and a = b = 1: front is 0.25, the fraction is 2 and the
  // result 0.5.
  const double front = std::exp(a * std::log(x) + b * std::log(1.0 - x) - ln_beta) / a;
  return clamp01(front * beta_fraction(a, b, x));
}

double chi2_survival(double s, double df) {
  if (!(std::isfinite(s) && s > 0.0)) return std::isinf(s) ? 0.0 : 1.0;
  const double x = s * 0.5, a = df / 2.0;
  if (x <= 0.0) return 1.0;
  const double l = std::exp(a * std::log(x) - x - ln_gamma(a));
  // The series gives the lower tail, hence the 1 - below. For s = 2, df = 2: x = 1, a = 1, the sum
  // tends to e - 1, l is 1/e and the result 1/e, about 0.368.
  if (x < a + 1.0) {
    double term = 1.0 / a, sum = term;
    for (int n = 1; n <= kMaxIterations; ++n) {
      term *= x / (a + n);
      sum += term;
      if (std::abs(term) < std::abs(sum) * kEps) break;
    }
    return 1.0 - clamp01(sum * l);
  }
  // This fraction gives the upper tail directly, so small tails lose no digits to a subtraction.
  // For s = 6, df = 2: x = 3, h = 1/3, l = 3·exp(-3) and the result is exp(-3), about 0.0498.
  double beta = x + 1.0 - a;
  double c = kBig, d = 1.0 / beta, h = d;
  for (int i = 1; i <= kMaxIterations; ++i) {
    const double alpha = -i * (i - a);
    beta = x + (2.0 * i + 1.0) - a;
    d = alpha * d + beta;
    c = beta + alpha / c;
    if (std::abs(c) < kFpMin) c = kFpMin;
    d = std::abs(d) < kFpMin ? kBig : 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::abs(delta - 1.0) < kEps) break;
  }
  return clamp01(h * l);
}

}  // namespace rudivir::ml
