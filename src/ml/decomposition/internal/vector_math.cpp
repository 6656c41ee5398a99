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

}  // namespace

RUDIVIR_VECTOR_LOOP void dot_rows(const double* x, std::ptrdiff_t x_stride, std::size_t count, const double* w,
                                  std::size_t nw, std::size_t d, double* out, std::size_t out_stride) {
  // Tiles of up to sixteen rows; within a tile, four rows of W at a time against
  // pairs of rows: eight sums of four lanes held in registers, every load of a W
  // vector serving both rows, the tile and the four W rows staying in the first
  // cache level. A last odd row and the last W rows run the same lane sums one
  // at a time.
  using Wide = ml::Lanes;
  constexpr std::size_t kWide = kLaneCount;
  constexpr std::size_t kTile = 16;
  const std::size_t whole = d - d % kWide;
  const Wide zero = {0.0, 0.0, 0.0, 0.0};
  Wide xa, xb, wv;
  for (std::size_t j0 = 0; j0 < count; j0 += kTile) {
    const std::size_t j1 = std::min(count, j0 + kTile);
    std::size_t a = 0;
    for (; a + 4 <= nw; a += 4) {
      const double* wa = w + a * d;
      std::size_t j = j0;
      for (; j + 2 <= j1; j += 2) {
        const double* x0 = x + static_cast<std::ptrdiff_t>(j) * x_stride;
        const double* x1 = x0 + x_stride;
        Wide s0[4] = {zero, zero, zero, zero}, s1[4] = {zero, zero, zero, zero};
        for (std::size_t t = 0; t < whole; t += kWide) {
          std::memcpy(&xa, x0 + t, sizeof xa);
          std::memcpy(&xb, x1 + t, sizeof xb);
          for (std::size_t l = 0; l < 4; ++l) {
            std::memcpy(&wv, wa + l * d + t, sizeof wv);
            s0[l] += xa * wv;
            s1[l] += xb * wv;
          }
        }
        if (whole < d) {
          tail_lanes(x0, whole, d, &xa);
          tail_lanes(x1, whole, d, &xb);
          for (std::size_t l = 0; l < 4; ++l) {
            tail_lanes(wa + l * d, whole, d, &wv);
            s0[l] += xa * wv;
            s1[l] += xb * wv;
          }
        }
        double* out0 = out + j * out_stride + a;
        double* out1 = out0 + out_stride;
        for (std::size_t l = 0; l < 4; ++l) {
          out0[l] = lanes_total(s0[l]);
          out1[l] = lanes_total(s1[l]);
        }
      }
      if (j < j1) {
        const double* x0 = x + static_cast<std::ptrdiff_t>(j) * x_stride;
        Wide s0[4] = {zero, zero, zero, zero};
        for (std::size_t t = 0; t < whole; t += kWide) {
          std::memcpy(&xa, x0 + t, sizeof xa);
          for (std::size_t l = 0; l < 4; ++l) {
            std::memcpy(&wv, wa + l * d + t, sizeof wv);
            s0[l] += xa * wv;
          }
        }
        if (whole < d) {
          tail_lanes(x0, whole, d, &xa);
          for (std::size_t l = 0; l < 4; ++l) {
            tail_lanes(wa + l * d, whole, d, &wv);
            s0[l] += xa * wv;
          }
        }
        for (std::size_t l = 0; l < 4; ++l) out[j * out_stride + a + l] = lanes_total(s0[l]);
      }
    }
    for (; a < nw; ++a) {
      const double* wa = w + a * d;
      for (std::size_t j = j0; j < j1; ++j) {
        const double* x0 = x + static_cast<std::ptrdiff_t>(j) * x_stride;
        Wide s0 = zero;
        for (std::size_t t = 0; t < whole; t += kWide) {
          std::memcpy(&xa, x0 + t, sizeof xa);
          std::memcpy(&wv, wa + t, sizeof wv);
          s0 += xa * wv;
        }
        if (whole < d) {
          tail_lanes(x0, whole, d, &xa);
          tail_lanes(wa, whole, d, &wv);
          s0 += xa * wv;
        }
        out[j * out_stride + a] = lanes_total(s0);
      }
    }
  }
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
