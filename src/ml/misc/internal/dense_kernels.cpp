/*
 * Multiplies a strided left factor by a row-major right factor, and stores the sums, stores them
 * plus a bias, or adds them scaled to the output. Both entry points fix that finish at compile
 * time and go through product, which cuts the columns into blocks of eight, then four, then a
 * padded remainder. A block walks the requested rows in tiles, whose sums reach the output only
 * after the depth loop ends. Output rows are addressed by absolute index, so calls on disjoint row
 * ranges write disjoint entries.
 */
#include "ml/misc/internal/dense_kernels.h"

#include <cstring>
#include <vector>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::misc_internal {

namespace {

enum class Finish { Store, StoreBias, Add };

// The bias entries from j on (only the storing form has a bias).
template <Finish F>
[[gnu::always_inline]] inline const double* bias_from(const double* bias, std::size_t j) {
  // Offsets add up: column_block moves the pointer by j and lane_tile by k * kLaneCount, so j = 8
  // and k = 1 start at bias[12]. The other forms do no arithmetic on a null bias.
  if constexpr (F == Finish::StoreBias)
    return bias + j;
  else
    return nullptr;
}

// One chunk of four sums written to out[0, 4).
template <Finish F>
[[gnu::always_inline]] inline void finish_lanes(const Lanes& sum, double scale, const double* bias, double* out) {
  Lanes v;
  if constexpr (F == Finish::Add) {
    // Copying with memcpy asks no alignment of out or bias. Four whole entries are touched, so the
    // chunk must lie fully inside its row.
    std::memcpy(&v, out, sizeof v);
    v += scale * sum;
  } else if constexpr (F == Finish::StoreBias) {
    std::memcpy(&v, bias, sizeof v);
    v = sum + v;
  } else {
    v = sum;
  }
  std::memcpy(out, &v, sizeof v);
}

// The first T (< 4) of four sums written to out[0, T).
template <std::size_t T, Finish F>
[[gnu::always_inline]] inline void finish_part(const Lanes& sum, double scale, const double* bias, double* out) {
  double lanes[kLaneCount];
  std::memcpy(lanes, &sum, sizeof lanes);
  // Stopping at T matters: out[T] is already the first column of the next row, or lies past the
  // end of the matrix.
  for (std::size_t t = 0; t < T; ++t) {
    if constexpr (F == Finish::Add)
      out[t] += scale * lanes[t];
    else if constexpr (F == Finish::StoreBias)
      out[t] = lanes[t] + bias[t];
    else
      out[t] = lanes[t];
  }
}

// R rows (1 or 4) by C chunks of four columns (1 or 2) whose last chunk holds
// `Last` columns: the sums stay in registers over the whole q loop. b's rows are
// ldb apart, out's ldo.
template <std::size_t R, std::size_t C, std::size_t Last, Finish F>
[[gnu::always_inline]] inline void lane_tile(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                             const double* b, std::size_t ldb, double scale, const double* bias,
                                             double* out, std::size_t ldo) {
  Lanes sum[R][C] = {};
  for (std::size_t q = 0; q < nq; ++q) {
    Lanes bv[C];
    for (std::size_t k = 0; k < C; ++k) std::memcpy(&bv[k], b + q * ldb + k * kLaneCount, sizeof bv[k]);
    for (std::size_t r = 0; r < R; ++r) {
      // With (ci, cq) = (3, 1), r = 2 and q = 1 this reads c[7]; with the transposed strides (1,
      // 3) it reads c[5].
      const double v = c[r * ci + q * cq];
      const Lanes s = {v, v, v, v};
      for (std::size_t k = 0; k < C; ++k) sum[r][k] += s * bv[k];
    }
  }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t k = 0; k < C; ++k) {
      const double* chunk_bias = bias_from<F>(bias, k * kLaneCount);
      double* chunk_out = out + r * ldo + k * kLaneCount;
      if constexpr (Last == kLaneCount)
        finish_lanes<F>(sum[r][k], scale, chunk_bias, chunk_out);
      else if (k + 1 < C)
        finish_lanes<F>(sum[r][k], scale, chunk_bias, chunk_out);
      else
        finish_part<Last, F>(sum[r][k], scale, chunk_bias, chunk_out);
    }
}

// Rows [i0, i1), four at a time, then one, of the columns of b (rows ldb apart)
// that land at column j of out.
template <std::size_t C, std::size_t Last, Finish F>
[[gnu::always_inline]] inline void column_block(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                                const double* b, std::size_t ldb, std::size_t width, double scale,
                                                const double* bias, double* out, std::size_t i0, std::size_t i1,
                                                std::size_t j) {
  const double* block_bias = bias_from<F>(bias, j);
  std::size_t i = i0;
  // For i0 = 2 and i1 = 9, one tile takes rows 2 to 5, then 6, 7 and 8 go singly.
  for (; i + 4 <= i1; i += 4)
    lane_tile<4, C, Last, F>(c + i * ci, ci, cq, nq, b, ldb, scale, block_bias, out + i * width + j, width);
  for (; i < i1; ++i)
    lane_tile<1, C, Last, F>(c + i * ci, ci, cq, nq, b, ldb, scale, block_bias, out + i * width + j, width);
}

// The last T (< 4) columns: copied, padded with zeros to four, into a buffer
// (on the stack for the usual depths), then the lane tiles on the copy.
constexpr std::size_t kStackDepth = 512;

template <std::size_t T, Finish F>
[[gnu::always_inline]] inline void padded_tail(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                               const double* b, std::size_t width, double scale, const double* bias,
                                               double* out, std::size_t i0, std::size_t i1, std::size_t j) {
  // Only the first nq rows get filled. The vector stays empty up to kStackDepth; beyond it, padded
  // points into the vector, which must outlive the call below.
  double local[kStackDepth * kLaneCount];
  std::vector<double> heap;
  double* padded = local;
  if (nq > kStackDepth) {
    heap.resize(nq * kLaneCount);
    padded = heap.data();
  }
  // A four-wide load from b would run into the next row and, on the last row, past the end. With
  // width 7, T = 3 and j = 4, q = 1 copies b[11] to b[13] into padded[4] to padded[6] and zeroes
  // padded[7].
  for (std::size_t q = 0; q < nq; ++q)
    for (std::size_t t = 0; t < kLaneCount; ++t) padded[q * kLaneCount + t] = t < T ? b[q * width + j + t] : 0.0;
  column_block<1, T, F>(c, ci, cq, nq, padded, kLaneCount, width, scale, bias, out, i0, i1, j);
}

template <Finish F>
[[gnu::always_inline]] inline void product(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                           const double* b, std::size_t width, double scale, const double* bias,
                                           double* out, std::size_t i0, std::size_t i1) {
  std::size_t j = 0;
  // A width of 15 gives eight columns at j = 0, four at j = 8 and a tail of three at j = 12.
  for (; j + 2 * kLaneCount <= width; j += 2 * kLaneCount)
    column_block<2, kLaneCount, F>(c, ci, cq, nq, b + j, width, width, scale, bias, out, i0, i1, j);
  if (j + kLaneCount <= width) {
    column_block<1, kLaneCount, F>(c, ci, cq, nq, b + j, width, width, scale, bias, out, i0, i1, j);
    j += kLaneCount;
  }
  // Fewer than four columns remain here; the switch turns that run-time count into the template
  // argument the tail needs.
  switch (width - j) {
    case 1:
      padded_tail<1, F>(c, ci, cq, nq, b, width, scale, bias, out, i0, i1, j);
      break;
    case 2:
      padded_tail<2, F>(c, ci, cq, nq, b, width, scale, bias, out, i0, i1, j);
      break;
    case 3:
      padded_tail<3, F>(c, ci, cq, nq, b, width, scale, bias, out, i0, i1, j);
      break;
    default:
      break;
  }
}

}  // namespace

RUDIVIR_VECTOR_LOOP void product_rows(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                      const double* b, std::size_t width, const double* bias, double* out,
                                      std::size_t i0, std::size_t i1) {
  if (bias != nullptr)
    product<Finish::StoreBias>(c, ci, cq, nq, b, width, 0.0, bias, out, i0, i1);
  else
    product<Finish::Store>(c, ci, cq, nq, b, width, 0.0, nullptr, out, i0, i1);
}

RUDIVIR_VECTOR_LOOP void product_rows_add(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                          const double* b, std::size_t width, double scale, double* out,
                                          std::size_t i0, std::size_t i1) {
  product<Finish::Add>(c, ci, cq, nq, b, width, scale, nullptr, out, i0, i1);
}

}  // namespace rudivir::ml::misc_internal
