#include "ml/misc/internal/dense_kernels.h"

#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::misc_internal {

namespace {

enum class Finish { Store, StoreBias, Add };

// The bias entries from j on (only the storing form has a bias).
template <Finish F>
[[gnu::always_inline]] inline const double* bias_from(const double* bias, std::size_t j) {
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

template <Finish F>
[[gnu::always_inline]] inline void finish_one(double sum, double scale, const double* bias, double* out) {
  if constexpr (F == Finish::Add)
    *out += scale * sum;
  else if constexpr (F == Finish::StoreBias)
    *out = sum + *bias;
  else
    *out = sum;
}

// R rows (1 or 4) by C chunks of four columns (1 or 2): the sums stay in registers
// over the whole q loop.
template <std::size_t R, std::size_t C, Finish F>
[[gnu::always_inline]] inline void lane_tile(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                             const double* b, std::size_t width, double scale, const double* bias,
                                             double* out) {
  Lanes sum[R][C] = {};
  for (std::size_t q = 0; q < nq; ++q) {
    Lanes bv[C];
    for (std::size_t k = 0; k < C; ++k) std::memcpy(&bv[k], b + q * width + k * kLaneCount, sizeof bv[k]);
    for (std::size_t r = 0; r < R; ++r) {
      const double v = c[r * ci + q * cq];
      const Lanes s = {v, v, v, v};
      for (std::size_t k = 0; k < C; ++k) sum[r][k] += s * bv[k];
    }
  }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t k = 0; k < C; ++k)
      finish_lanes<F>(sum[r][k], scale, bias_from<F>(bias, k * kLaneCount), out + r * width + k * kLaneCount);
}

// R rows by the last T (< 4) columns, one scalar sum per entry; R·T independent
// sums keep the adds from waiting on each other.
template <std::size_t R, std::size_t T, Finish F>
[[gnu::always_inline]] inline void scalar_tile(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                               const double* b, std::size_t width, double scale,
                                               const double* bias, double* out) {
  double sum[R][T] = {};
  for (std::size_t q = 0; q < nq; ++q)
    for (std::size_t r = 0; r < R; ++r) {
      const double v = c[r * ci + q * cq];
      for (std::size_t t = 0; t < T; ++t) sum[r][t] += v * b[q * width + t];
    }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t t = 0; t < T; ++t) finish_one<F>(sum[r][t], scale, bias_from<F>(bias, t), out + r * width + t);
}

// Rows [i0, i1) of the columns starting at j: four rows at a time, then one.
template <std::size_t C, std::size_t T, Finish F>
[[gnu::always_inline]] inline void column_block(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                                const double* b, std::size_t width, double scale,
                                                const double* bias, double* out, std::size_t i0, std::size_t i1,
                                                std::size_t j) {
  const auto run = [&]<std::size_t R>(std::size_t i) {
    if constexpr (T == 0)
      lane_tile<R, C, F>(c + i * ci, ci, cq, nq, b + j, width, scale, bias_from<F>(bias, j), out + i * width + j);
    else
      scalar_tile<R, T, F>(c + i * ci, ci, cq, nq, b + j, width, scale, bias_from<F>(bias, j), out + i * width + j);
  };
  std::size_t i = i0;
  for (; i + 4 <= i1; i += 4) run.template operator()<4>(i);
  for (; i < i1; ++i) run.template operator()<1>(i);
}

template <Finish F>
[[gnu::always_inline]] inline void product(const double* c, std::size_t ci, std::size_t cq, std::size_t nq,
                                           const double* b, std::size_t width, double scale, const double* bias,
                                           double* out, std::size_t i0, std::size_t i1) {
  std::size_t j = 0;
  for (; j + 2 * kLaneCount <= width; j += 2 * kLaneCount)
    column_block<2, 0, F>(c, ci, cq, nq, b, width, scale, bias, out, i0, i1, j);
  if (j + kLaneCount <= width) {
    column_block<1, 0, F>(c, ci, cq, nq, b, width, scale, bias, out, i0, i1, j);
    j += kLaneCount;
  }
  switch (width - j) {
    case 1:
      column_block<0, 1, F>(c, ci, cq, nq, b, width, scale, bias, out, i0, i1, j);
      break;
    case 2:
      column_block<0, 2, F>(c, ci, cq, nq, b, width, scale, bias, out, i0, i1, j);
      break;
    case 3:
      column_block<0, 3, F>(c, ci, cq, nq, b, width, scale, bias, out, i0, i1, j);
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
