#include "ml/linalg/internal/small_lu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::internal {
namespace {

// Σ u_k·v_k over len values: four lanes of partial sums added in a fixed order,
// then the remainder in order.
inline double dot(const double* u, const double* v, std::size_t len) {
  Lanes s = {0.0, 0.0, 0.0, 0.0}, p, q;
  std::size_t k = 0;
  for (; k + kLaneCount <= len; k += kLaneCount) {
    std::memcpy(&p, u + k, sizeof p);
    std::memcpy(&q, v + k, sizeof q);
    s += p * q;
  }
  double t = (s[0] + s[1]) + (s[2] + s[3]);
  for (; k < len; ++k) t += u[k] * v[k];
  return t;
}

// Right-looking elimination on the n×n array with rows `stride` apart, a
// multiple of four: U on and above the diagonal, L's multipliers below, swaps[j]
// the row exchanged with row j (whole rows, in order). Each row update runs over
// the whole four-column groups from the one that holds the pivot's column, the
// columns up to the pivot's kept as they were, so every load and store of a row
// falls on the same groups (the padding past n is updated too and never read
// back). A NaN entry is never chosen over a number, and once met it spreads along
// its row until that row gives a pivot, so it ends in a non-finite pivot.
RUDIVIR_VECTOR_LOOP bool factor(double* __restrict a, std::size_t n, std::size_t stride, std::size_t* swaps) {
  Lanes t, r;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = j;
    double largest = std::abs(a[j * stride + j]);
    for (std::size_t i = j + 1; i < n; ++i) {
      const double v = std::abs(a[i * stride + j]);
      if (v > largest) {
        largest = v;
        p = i;
      }
    }
    swaps[j] = p;
    if (p != j) std::swap_ranges(a + j * stride, a + j * stride + n, a + p * stride);
    const double* top = a + j * stride;
    const double pivot = top[j];
    if (pivot == 0.0 || !std::isfinite(pivot)) return false;
    const std::size_t first = j - j % kLaneCount;
    LaneMask after, at;  // the lanes of the first group past column j, and at it
    for (std::size_t q = 0; q < kLaneCount; ++q) {
      after[q] = first + q > j ? -1 : 0;
      at[q] = first + q == j ? -1 : 0;
    }
    for (std::size_t i = j + 1; i < n; ++i) {
      double* row = a + i * stride;
      // The multiplier goes back with its group, one store.
      std::memcpy(&t, top + first, sizeof t);
      std::memcpy(&r, row + first, sizeof r);
      const double l = row[j] / pivot;
      const Lanes lv = {l, l, l, l};
      r = after ? r - lv * t : r;
      r = at ? lv : r;
      std::memcpy(row + first, &r, sizeof r);
      for (std::size_t k = first + kLaneCount; k < stride; k += kLaneCount) {
        std::memcpy(&t, top + k, sizeof t);
        std::memcpy(&r, row + k, sizeof r);
        r -= l * t;
        std::memcpy(row + k, &r, sizeof r);
      }
    }
  }
  return true;
}

// The row exchanges, then L·Y = P·B and U·X = Y by substitution. One right-hand
// side goes by dot products along A's rows; several by whole rows of X.
RUDIVIR_VECTOR_LOOP void substitute(const double* __restrict a, std::size_t n, std::size_t stride,
                                    const std::size_t* swaps, double* __restrict x, std::size_t c) {
  for (std::size_t j = 0; j < n; ++j)
    if (swaps[j] != j) std::swap_ranges(x + j * c, x + (j + 1) * c, x + swaps[j] * c);
  if (c == 1) {
    for (std::size_t i = 1; i < n; ++i) x[i] -= dot(a + i * stride, x, i);
    for (std::size_t i = n; i-- > 0;) x[i] = (x[i] - dot(a + i * stride + i + 1, x + i + 1, n - i - 1)) / a[i * stride + i];
    return;
  }
  for (std::size_t i = 1; i < n; ++i) {
    double* __restrict xi = x + i * c;
    for (std::size_t j = 0; j < i; ++j) {
      const double l = a[i * stride + j];
      const double* __restrict xj = x + j * c;
      for (std::size_t k = 0; k < c; ++k) xi[k] -= l * xj[k];
    }
  }
  for (std::size_t i = n; i-- > 0;) {
    double* __restrict xi = x + i * c;
    for (std::size_t j = i + 1; j < n; ++j) {
      const double u = a[i * stride + j];
      const double* __restrict xj = x + j * c;
      for (std::size_t k = 0; k < c; ++k) xi[k] -= u * xj[k];
    }
    const double pivot = a[i * stride + i];
    for (std::size_t k = 0; k < c; ++k) xi[k] /= pivot;
  }
}

}  // namespace

bool small_lu_solve(MatrixView a, double* x, std::size_t c) {
  const std::size_t n = a.rows, stride = (n + kLaneCount - 1) / kLaneCount * kLaneCount;
  // Written in full below; rows start on whole vectors.
  MatrixStorage work(n * stride + kLaneCount);
  double* lu = work.data();
  while (reinterpret_cast<std::uintptr_t>(lu) % sizeof(Lanes) != 0) ++lu;
  for (std::size_t i = 0; i < n; ++i) {
    double* row = lu + i * stride;
    if (a.col_stride == 1) {
      std::memcpy(row, a.data + static_cast<std::ptrdiff_t>(i) * a.row_stride, n * sizeof(double));
    } else {
      for (std::size_t j = 0; j < n; ++j) row[j] = a(i, j);
    }
    std::fill(row + n, row + stride, 0.0);
  }
  std::size_t swaps[kSmallLuOrder];
  if (!factor(lu, n, stride, swaps)) return false;
  substitute(lu, n, stride, swaps, x, c);
  return true;
}

}  // namespace rudivir::ml::internal
