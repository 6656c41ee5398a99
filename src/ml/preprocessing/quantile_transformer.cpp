/*
 * Maps each input column to probabilities, or to standard normal values, by its empirical
 * distribution. Fitting sorts a column and interpolates its quantiles at evenly spaced reference
 * probabilities, which the columns share. Transforming finds where a value falls among its
 * column's quantiles and interpolates between the matching references; for normal output the
 * clamped result then goes through the inverse normal function. Lookups rely on the quantiles
 * being ascending and as many as the references, which fitting ensures.
 */
#include "ml/preprocessing/quantile_transformer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"
#include "ml/preprocessing/internal/columns.h"

namespace rudivir::ml {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

// Column j of x in ascending order, for finite values: each double's bits are
// mapped to an unsigned key of the same order (negatives flipped whole, the
// sign bit set on the others), so -0.0 sorts before +0.0 as the total order
// wants, and the keys are radix-sorted, 11 bits a pass.
std::vector<double> sorted_finite_column(MatrixView x, std::size_t j) {
  const std::size_t m = x.rows;
  std::vector<std::uint64_t> keys(m);
  std::vector<std::uint64_t> spare(m);
  for (std::size_t i = 0; i < m; ++i) {
    const auto bits = std::bit_cast<std::uint64_t>(x(i, j));
    keys[i] = (bits >> 63U) != 0 ? ~bits : bits | (std::uint64_t{1} << 63U);
  }
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  // Six passes from the lowest digit up; the last starts at bit 55 and sees only the 9 bits left.
  for (unsigned shift = 0; shift < 64; shift += kBits) {
    std::array<std::size_t, kBuckets> count{};
    for (std::uint64_t k : keys) ++count[(k >> shift) & (kBuckets - 1)];
    if (count[(keys.empty() ? 0 : keys[0] >> shift) & (kBuckets - 1)] == m) continue;  // one bucket: nothing moves
    // Turns bucket counts into start offsets: counts 3, 0, 2 become 0, 3, 3.
    std::size_t at = 0;
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = at;
      at += here;
    }
    // Scattering front to back keeps keys with equal digits in their current order, which the
    // order built by earlier passes depends on.
    for (std::uint64_t k : keys) spare[count[(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(spare);
  }
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint64_t k = keys[i];
    // Undoes the key mapping: a set top bit marks a value whose sign bit was clear.
    out[i] = std::bit_cast<double>((k >> 63U) != 0 ? k & ~(std::uint64_t{1} << 63U) : ~k);
  }
  return out;
}

// The probability of x within one column's quantiles.
double probability(double x, const std::vector<double>& q, const std::vector<double>& r) {
  const std::size_t m = q.size();
  // A model fitted on zero rows has no quantiles, so each value gets the middle probability.
  if (m == 0) return 0.5;
  if (x <= q[0]) return r[0];
  if (x >= q[m - 1]) return r[m - 1];
  std::size_t lo = 0;
  std::size_t hi = m - 1;
  // Keeps q[lo] <= x < q[hi]. In a run of equal inner quantiles lo ends on the last one: with q =
  // 1, 2, 2, 3 and r = 0, 1/3, 2/3, 1, x = 2 gives 2/3.
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (x >= q[mid]) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // The threshold is an absolute width, not relative to the column's scale; a narrower gap counts
  // as a step and gives the midpoint of its references.
  if (std::abs(q[hi] - q[lo]) < kEpsilon) return (r[lo] + r[hi]) * 0.5;
  return r[lo] + (x - q[lo]) / (q[hi] - q[lo]) * (r[hi] - r[lo]);
}

}  // namespace

std::optional<OutputDistribution> output_distribution_from_text(std::string_view text) {
  if (text == "uniform") return OutputDistribution::Uniform;
  if (text == "normal") return OutputDistribution::Normal;
  return std::nullopt;
}

// Rational approximation in three pieces, with coefficients from the highest power down. The
// centre is odd in p - 0.5, so 0.5 gives exactly 0; the upper tail mirrors the lower one through 1
// - p. p must lie strictly between 0 and 1, since at either end the tail becomes infinity over
// infinity, a NaN.
double normal_quantile(double p) {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  constexpr double low = 0.02425;
  constexpr double high = 1.0 - low;
  auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  if (p < low) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= high) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

std::expected<QuantileTransformerModel, MlError> QuantileTransformer::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  const std::size_t d = x.cols;
  // No more quantiles than rows. A single one keeps reference 0 and so holds the column's minimum.
  const std::size_t n_q = std::min(n_quantiles, x.rows);
  QuantileTransformerModel model{std::vector<std::vector<double>>(d), std::vector<double>(n_q, 0.0), d,
                                 output_distribution};
  if (n_q > 1) {
    const double step = 1.0 / static_cast<double>(n_q - 1);
    for (std::size_t k = 0; k < n_q; ++k) model.references[k] = static_cast<double>(k) * step;
  }
  // Must come before the tasks: with no rows, m - 1 below would wrap around.
  if (n_q == 0) return model;
  const std::vector<double>& refs = model.references;
  // Each task writes only its own column's quantiles and just reads the shared references, so no
  // lock is needed.
  parallel::for_each(d, [&](std::size_t j) {
    const std::vector<double> s = sorted_finite_column(x, j);
    const std::size_t m = s.size();
    std::vector<double>& q = model.quantiles[j];
    q.resize(n_q);
    for (std::size_t k = 0; k < n_q; ++k) {
      // Fractional index into the sorted column. Four values 1, 2, 4, 8 at reference 0.5 give pos
      // 1.5, so lo = 1, hi = 2, f = 0.5 and the quantile is 3.
      const double pos = static_cast<double>(m - 1) * refs[k];
      const std::size_t lo = std::min(saturating_cast<std::size_t>(std::floor(pos)), m - 1);
      const std::size_t hi = std::min(saturating_cast<std::size_t>(std::ceil(pos)), m - 1);
      if (lo == hi) {
        q[k] = s[lo];
      } else {
        const double f = pos - static_cast<double>(lo);
        q[k] = f * s[hi] + (1.0 - f) * s[lo];
      }
    }
  });
  return model;
}

std::expected<Matrix, MlError> QuantileTransformerModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_finite_features(n_features_in, x); !ok)
    return std::unexpected(ok.error());
  Matrix out(x.rows, x.cols);
  const bool normal = output_distribution == OutputDistribution::Normal;
  preprocessing_internal::for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t j = 0; j < x.cols; ++j) {
        const double p = probability(x(i, j), quantiles[j], references);
        // Values at or beyond the fitted extremes have probability 0 or 1; the clamp keeps their
        // normal output finite, at about -5.2 and 5.2.
        out(i, j) = normal ? normal_quantile(std::clamp(p, 1e-7, 0.9999999)) : p;
      }
    }
  });
  return out;
}

}  // namespace rudivir::ml
