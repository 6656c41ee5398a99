#include "ml/linear/internal/row_dots.h"

#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::linear_internal {

namespace {

// One strided row, in feature order.
double strided_dot(MatrixView x, std::size_t i, const double* coef) {
  const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
  double s = 0.0;
  for (std::size_t j = 0; j < x.cols; ++j) s += row[static_cast<std::ptrdiff_t>(j) * x.col_stride] * coef[j];
  return s;
}

// Lane r of the result accumulates row r: a 4×4 block of four rows is loaded
// row by row and transposed, so each product is added to its own row's sum, in
// feature order.
[[gnu::always_inline]] inline void add_block(const double* r0, const double* r1, const double* r2, const double* r3,
                                             const double* coef, Lanes* acc) {
  Lanes a0, a1, a2, a3;
  std::memcpy(&a0, r0, sizeof a0);
  std::memcpy(&a1, r1, sizeof a1);
  std::memcpy(&a2, r2, sizeof a2);
  std::memcpy(&a3, r3, sizeof a3);
  const Lanes lo01 = __builtin_shuffle(a0, a1, LaneMask{0, 4, 2, 6});
  const Lanes hi01 = __builtin_shuffle(a0, a1, LaneMask{1, 5, 3, 7});
  const Lanes lo23 = __builtin_shuffle(a2, a3, LaneMask{0, 4, 2, 6});
  const Lanes hi23 = __builtin_shuffle(a2, a3, LaneMask{1, 5, 3, 7});
  const Lanes t0 = __builtin_shuffle(lo01, lo23, LaneMask{0, 1, 4, 5});
  const Lanes t1 = __builtin_shuffle(hi01, hi23, LaneMask{0, 1, 4, 5});
  const Lanes t2 = __builtin_shuffle(lo01, lo23, LaneMask{2, 3, 6, 7});
  const Lanes t3 = __builtin_shuffle(hi01, hi23, LaneMask{2, 3, 6, 7});
  *acc += t0 * coef[0];
  *acc += t1 * coef[1];
  *acc += t2 * coef[2];
  *acc += t3 * coef[3];
}

[[gnu::always_inline]] inline void add_tail(const double* r0, const double* r1, const double* r2, const double* r3,
                                            std::size_t from, std::size_t d, const double* coef, Lanes* acc) {
  for (std::size_t j = from; j < d; ++j) *acc += Lanes{r0[j], r1[j], r2[j], r3[j]} * coef[j];
}

// G groups of four rows from row i: G independent lanes of sums, so the adds of
// one group wait on those of another only every G-th step.
template <std::size_t G>
[[gnu::always_inline]] inline void group_dots(const double* data, std::ptrdiff_t stride, std::size_t i, std::size_t d,
                                              const double* coef, double* out) {
  const std::size_t full = d / kLaneCount * kLaneCount;
  const auto row = [&](std::size_t k) { return data + static_cast<std::ptrdiff_t>(k) * stride; };
  Lanes acc[G] = {};
  for (std::size_t j = 0; j < full; j += kLaneCount)
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t r = i + 4 * g;
      add_block(row(r) + j, row(r + 1) + j, row(r + 2) + j, row(r + 3) + j, coef + j, &acc[g]);
    }
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t r = i + 4 * g;
    add_tail(row(r), row(r + 1), row(r + 2), row(r + 3), full, d, coef, &acc[g]);
    std::memcpy(out + r, &acc[g], sizeof acc[g]);
  }
}

// Rows with contiguous entries, sixteen at a time, then four, then one by one.
RUDIVIR_VECTOR_LOOP void contiguous_dots(const double* data, std::ptrdiff_t stride, std::size_t rows, std::size_t d,
                                         const double* coef, double* out) {
  std::size_t i = 0;
  for (; i + 16 <= rows; i += 16) group_dots<4>(data, stride, i, d, coef, out);
  for (; i + 4 <= rows; i += 4) group_dots<1>(data, stride, i, d, coef, out);
  for (; i < rows; ++i) {
    const double* r = data + static_cast<std::ptrdiff_t>(i) * stride;
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) s += r[j] * coef[j];
    out[i] = s;
  }
}

}  // namespace

void row_dots(MatrixView x, const double* coef, std::size_t begin, std::size_t end, double* out) {
  if (x.col_stride == 1) {
    contiguous_dots(x.data + static_cast<std::ptrdiff_t>(begin) * x.row_stride, x.row_stride, end - begin, x.cols,
                    coef, out);
    return;
  }
  for (std::size_t i = begin; i < end; ++i) out[i - begin] = strided_dot(x, i, coef);
}

}  // namespace rudivir::ml::linear_internal
