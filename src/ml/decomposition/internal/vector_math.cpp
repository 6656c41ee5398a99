#include "ml/decomposition/internal/vector_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::decomposition_internal {

namespace {

using Lanes = double __attribute__((vector_size(16)));
using Bits = std::uint64_t __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(double);

// Beyond this the three-part reduction below loses bits; std::cos takes over.
constexpr double kReduceLimit = 1e5;
// Adding and subtracting 1.5·2^52 rounds to the nearest integer; the sum's low
// mantissa bits are that integer in two's complement (its parity is bit 0).
constexpr double kRound = 6755399441055744.0;
constexpr double kOneOverPi = 0.31830988618379067154;
// π in three parts of 33 significant bits, so q·part is exact for |q| < 2^20,
// and the remainder of the third.
constexpr double kPiA = 3.14159265346825122833e+00;
constexpr double kPiB = 1.21542010126079319532e-10;
constexpr double kPiC = 4.04453249742233291160e-21;
constexpr double kPiD = 1.69568553207377991399e-31;

// cos(x) = (−1)^q · cos(r) for x = q·π + r, |r| <= π/2, cos r by its Taylor
// series through r^20 (the first omitted term is below 2e-17).
Lanes cos_lanes(Lanes x) {
  const Lanes shifted = x * kOneOverPi + kRound;
  const Lanes q = shifted - kRound;
  Bits flip;
  std::memcpy(&flip, &shifted, sizeof flip);
  flip = (flip & 1) << 63;
  const Lanes r = (((x - q * kPiA) - q * kPiB) - q * kPiC) - q * kPiD;
  const Lanes z = r * r;
  Lanes p = z * 4.1103176233121648585e-19 - 1.5619206968586225271e-16;
  p = p * z + 4.7794773323873852974e-14;
  p = p * z - 1.1470745597729724714e-11;
  p = p * z + 2.0876756987868098979e-09;
  p = p * z - 2.7557319223985890653e-07;
  p = p * z + 2.4801587301587301587e-05;
  p = p * z - 1.3888888888888888889e-03;
  p = p * z + 4.1666666666666666667e-02;
  p = p * z - 0.5;
  const Lanes c = p * z + 1.0;
  Bits bits;
  std::memcpy(&bits, &c, sizeof bits);
  bits ^= flip;
  Lanes out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// One group of lanes; arguments the reduction cannot take go to std::cos.
void cos_group(Lanes x, double scale, double* out, std::size_t count) {
  const Lanes y = scale * cos_lanes(x);
  for (std::size_t l = 0; l < count; ++l)
    out[l] = std::abs(x[l]) <= kReduceLimit ? y[l] : scale * std::cos(x[l]);
}

}  // namespace

void scaled_cos(const double* in, const double* offset, double scale, double* out, std::size_t n) {
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    Lanes a, b;
    std::memcpy(&a, in + j, sizeof a);
    std::memcpy(&b, offset + j, sizeof b);
    cos_group(a + b, scale, out + j, kLanes);
  }
  if (j < n) {
    // The tail through the same lanes, so a value's cosine never depends on its place.
    Lanes x{};
    for (std::size_t l = 0; j + l < n; ++l) x[l] = in[j + l] + offset[j + l];
    cos_group(x, scale, out + j, n - j);
  }
}

RUDIVIR_VECTOR_LOOP void project_rows(const double* x, std::size_t k, const double* wt, std::size_t nc,
                                      std::size_t count, double* out) {
  // Two rows against sixteen, then four, output columns at a time: each x value
  // broadcast across the lanes of a row of Wᵀ, so every load of Wᵀ serves two rows.
  using Wide = ml::Lanes;
  constexpr std::size_t kWide = kLaneCount;
  for (std::size_t j = 0; j < count; j += 2) {
    const bool pair = j + 1 < count;
    const double* x0 = x + j * k;
    const double* x1 = pair ? x0 + k : x0;
    double* out0 = out + j * nc;
    double* out1 = pair ? out0 + nc : out0;
    std::size_t a = 0;
    for (; a + 4 * kWide <= nc; a += 4 * kWide) {
      Wide s0[4] = {}, s1[4] = {};
      for (std::size_t t = 0; t < k; ++t) {
        const double* row = wt + t * nc + a;
        for (std::size_t l = 0; l < 4; ++l) {
          Wide wv;
          std::memcpy(&wv, row + l * kWide, sizeof wv);
          s0[l] += x0[t] * wv;
          s1[l] += x1[t] * wv;
        }
      }
      for (std::size_t l = 0; l < 4; ++l) {
        std::memcpy(out0 + a + l * kWide, &s0[l], sizeof(Wide));
        if (pair) std::memcpy(out1 + a + l * kWide, &s1[l], sizeof(Wide));
      }
    }
    for (; a + kWide <= nc; a += kWide) {
      Wide s0 = {}, s1 = {};
      for (std::size_t t = 0; t < k; ++t) {
        Wide wv;
        std::memcpy(&wv, wt + t * nc + a, sizeof wv);
        s0 += x0[t] * wv;
        s1 += x1[t] * wv;
      }
      std::memcpy(out0 + a, &s0, sizeof s0);
      if (pair) std::memcpy(out1 + a, &s1, sizeof s1);
    }
    for (; a < nc; ++a) {
      double s0 = 0.0, s1 = 0.0;
      for (std::size_t t = 0; t < k; ++t) {
        s0 += x0[t] * wt[t * nc + a];
        s1 += x1[t] * wt[t * nc + a];
      }
      out0[a] = s0;
      if (pair) out1[a] = s1;
    }
  }
}

namespace {

// Up to four lanes of a row from `offset` on, the rest zero (by pointer: the
// vector's by-value ABI differs between the loop versions).
inline void tail_lanes(const double* row, std::size_t offset, std::size_t d, ml::Lanes* v) {
  *v = ml::Lanes{0.0, 0.0, 0.0, 0.0};
  std::memcpy(v, row + offset, (d - offset) * sizeof(double));
}

inline double lanes_total(const ml::Lanes& v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// R rows of X (minus the mean when `Centre`) against L rows of W: R·L sums of
// four lanes held in registers (the loops over R and L are unrolled for that),
// each W vector loaded once for the R rows and each centred X vector once for
// the L rows. out points at entry (0, 0).
template <std::size_t R, std::size_t L, bool Centre>
[[gnu::always_inline]] inline void dot_tile(const double* x, std::ptrdiff_t x_stride, const double* mean,
                                            const double* w, std::size_t d, double* out, std::size_t out_stride) {
  using Wide = ml::Lanes;
  constexpr std::size_t kWide = kLaneCount;
  const std::size_t whole = d - d % kWide;
  Wide s[R][L];
  #pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (std::size_t l = 0; l < L; ++l) s[r][l] = Wide{0.0, 0.0, 0.0, 0.0};
  Wide xv[R], mv, wv;
  for (std::size_t t = 0; t < whole; t += kWide) {
    if constexpr (Centre) std::memcpy(&mv, mean + t, sizeof mv);
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      std::memcpy(&xv[r], x + static_cast<std::ptrdiff_t>(r) * x_stride + t, sizeof(Wide));
      if constexpr (Centre) xv[r] -= mv;
    }
    #pragma GCC unroll 8
    for (std::size_t l = 0; l < L; ++l) {
      std::memcpy(&wv, w + l * d + t, sizeof wv);
      #pragma GCC unroll 8
      for (std::size_t r = 0; r < R; ++r) s[r][l] += xv[r] * wv;
    }
  }
  if (whole < d) {
    if constexpr (Centre) tail_lanes(mean, whole, d, &mv);
    #pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      tail_lanes(x + static_cast<std::ptrdiff_t>(r) * x_stride, whole, d, &xv[r]);
      if constexpr (Centre) xv[r] -= mv;
    }
    #pragma GCC unroll 8
    for (std::size_t l = 0; l < L; ++l) {
      tail_lanes(w + l * d, whole, d, &wv);
      #pragma GCC unroll 8
      for (std::size_t r = 0; r < R; ++r) s[r][l] += xv[r] * wv;
    }
  }
  #pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (std::size_t l = 0; l < L; ++l) out[r * out_stride + l] = lanes_total(s[r][l]);
}

// Rows j0 … j1 − 1 of X against W rows a … a + L − 1, R rows at a time and the
// last few alone.
template <std::size_t R, std::size_t L, bool Centre>
[[gnu::always_inline]] inline void dot_band(const double* x, std::ptrdiff_t x_stride, std::size_t j0, std::size_t j1,
                                            const double* mean, const double* w, std::size_t a, std::size_t d,
                                            double* out, std::size_t out_stride) {
  std::size_t j = j0;
  for (; j + R <= j1; j += R)
    dot_tile<R, L, Centre>(x + static_cast<std::ptrdiff_t>(j) * x_stride, x_stride, mean, w + a * d, d,
                           out + j * out_stride + a, out_stride);
  for (; j < j1; ++j)
    dot_tile<1, L, Centre>(x + static_cast<std::ptrdiff_t>(j) * x_stride, x_stride, mean, w + a * d, d,
                           out + j * out_stride + a, out_stride);
}

// Tiles of up to sixteen rows, which stay in the first cache level while W passes
// over them: four rows of W against pairs of rows, then the last one to three W
// rows against two or four rows at a time, so that every pass keeps at least four
// independent sums in flight.
template <bool Centre>
[[gnu::always_inline]] inline void dot_rows_of(const double* x, std::ptrdiff_t x_stride, std::size_t count,
                                               const double* mean, const double* w, std::size_t nw, std::size_t d,
                                               double* out, std::size_t out_stride) {
  constexpr std::size_t kTile = 16;
  for (std::size_t j0 = 0; j0 < count; j0 += kTile) {
    const std::size_t j1 = std::min(count, j0 + kTile);
    std::size_t a = 0;
    for (; a + 4 <= nw; a += 4) dot_band<2, 4, Centre>(x, x_stride, j0, j1, mean, w, a, d, out, out_stride);
    switch (nw - a) {
      case 3:
        dot_band<2, 3, Centre>(x, x_stride, j0, j1, mean, w, a, d, out, out_stride);
        break;
      case 2:
        dot_band<4, 2, Centre>(x, x_stride, j0, j1, mean, w, a, d, out, out_stride);
        break;
      case 1:
        dot_band<4, 1, Centre>(x, x_stride, j0, j1, mean, w, a, d, out, out_stride);
        break;
      default:
        break;
    }
  }
}

}  // namespace

RUDIVIR_VECTOR_LOOP void dot_rows(const double* x, std::ptrdiff_t x_stride, std::size_t count, const double* w,
                                  std::size_t nw, std::size_t d, double* out, std::size_t out_stride) {
  dot_rows_of<false>(x, x_stride, count, nullptr, w, nw, d, out, out_stride);
}

RUDIVIR_VECTOR_LOOP void dot_centred_rows(const double* x, std::ptrdiff_t x_stride, std::size_t count,
                                          const double* mean, const double* w, std::size_t nw, std::size_t d,
                                          double* out, std::size_t out_stride) {
  dot_rows_of<true>(x, x_stride, count, mean, w, nw, d, out, out_stride);
}

RUDIVIR_VECTOR_LOOP bool all_finite(const double* p, std::size_t n) {
  // v − v is 0 for a finite v and NaN for an infinity or NaN, and a NaN stays in
  // every sum it enters: the sums are all 0 exactly when every element is finite.
  using Wide = ml::Lanes;
  constexpr std::size_t kWide = kLaneCount;
  Wide sums[4] = {};
  std::size_t i = 0;
  for (; i + 4 * kWide <= n; i += 4 * kWide) {
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) {
      Wide v;
      std::memcpy(&v, p + i + l * kWide, sizeof v);
      sums[l] += v - v;
    }
  }
  double rest = 0.0;
  for (; i < n; ++i) rest += p[i] - p[i];
  const Wide total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  return lanes_total(total) + rest == 0.0;
}

RUDIVIR_VECTOR_LOOP void accumulate_gram(const double* g, std::size_t gc, const double* x, std::size_t k,
                                         std::size_t count, double* out) {
  // Two rows of the result against sixteen columns at a time, the eight sums of
  // four lanes held in registers across the samples; each entry still adds its
  // terms in sample order, as a plain loop would.
  using Wide = ml::Lanes;
  constexpr std::size_t kWide = kLaneCount;
  std::size_t a = 0;
  for (; a < gc; a += 2) {
    const bool pair = a + 1 < gc;
    double* out0 = out + a * k;
    double* out1 = pair ? out0 + k : out0;
    std::size_t t = 0;
    for (; t + 4 * kWide <= k; t += 4 * kWide) {
      Wide s0[4], s1[4];
      for (std::size_t l = 0; l < 4; ++l) {
        std::memcpy(&s0[l], out0 + t + l * kWide, sizeof(Wide));
        std::memcpy(&s1[l], out1 + t + l * kWide, sizeof(Wide));
      }
      for (std::size_t j = 0; j < count; ++j) {
        const double* xj = x + j * k + t;
        const double g0 = g[j * gc + a], g1 = pair ? g[j * gc + a + 1] : 0.0;
        for (std::size_t l = 0; l < 4; ++l) {
          Wide xv;
          std::memcpy(&xv, xj + l * kWide, sizeof xv);
          s0[l] += g0 * xv;
          s1[l] += g1 * xv;
        }
      }
      for (std::size_t l = 0; l < 4; ++l) {
        std::memcpy(out0 + t + l * kWide, &s0[l], sizeof(Wide));
        if (pair) std::memcpy(out1 + t + l * kWide, &s1[l], sizeof(Wide));
      }
    }
    for (; t < k; ++t) {
      double s0 = out0[t], s1 = out1[t];
      for (std::size_t j = 0; j < count; ++j) {
        const double xv = x[j * k + t];
        s0 += g[j * gc + a] * xv;
        if (pair) s1 += g[j * gc + a + 1] * xv;
      }
      out0[t] = s0;
      if (pair) out1[t] = s1;
    }
  }
}

}  // namespace rudivir::ml::decomposition_internal
