#include "ml/linalg/internal/ordered_product.h"

#include <algorithm>
#include <vector>

#include "ml/core/vector_loop.h"
#include "ml/linalg/internal/split_blas.h"

namespace rudivir::ml::internal {

using Eigen::Index;

std::optional<KernelBlocks> kernel_blocks(Index rows, Index cols, Index depth) {
  using Traits = Eigen::internal::gebp_traits<double, double>;
#ifdef EIGEN_HAS_SINGLE_INSTRUCTION_MADD
  constexpr bool kFused = true;
#else
  constexpr bool kFused = false;
#endif
  if constexpr (kSplitBlas || kFused || Eigen::internal::packet_traits<double>::size != 2 || Traits::mr != 4 ||
                Traits::nr != 4) {
    return std::nullopt;
  } else {
    if (rows < 2 || cols < 2 || depth < 1 || rows + cols + depth < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD)
      return std::nullopt;
    KernelBlocks b{depth, rows, cols};
    Eigen::internal::computeProductBlockingSizes<double, double, 1>(b.kc, b.mc, b.nc, Index{1});
    return b;
  }
}

namespace {

using LanesAt = double __attribute__((vector_size(sizeof(Lanes)), aligned(alignof(double)), may_alias));

[[gnu::always_inline]] inline void load(Lanes& v, const double* p) { v = *reinterpret_cast<const LanesAt*>(p); }
[[gnu::always_inline]] inline void store(double* p, const Lanes& v) { *reinterpret_cast<LanesAt*>(p) = v; }

// One block's product: A's m × d block p (column-major, ldp apart) times B's
// d × n block, added to c as sum·alpha + c.
struct Panel {
  const double* p;
  Index ldp;
  StridedOperand b;
  double* c;
  Index ldc, m, n, d;
  double alpha;
};

// NV vectors of four rows by NJ columns, each sum in order of the depth.
template <int NV, int NJ>
[[gnu::always_inline]] inline void tile(const Panel& t, Index i, Index j) {
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  Lanes acc[NV][NJ];
  for (int v = 0; v < NV; ++v)
    for (int c = 0; c < NJ; ++c) acc[v][c] = zero;
  const double* bj = t.b.data + j * t.b.col_stride;
  for (Index k = 0; k < t.d; ++k) {
    const double* pk = t.p + k * t.ldp + i;
    const double* bk = bj + k * t.b.row_stride;
    for (int v = 0; v < NV; ++v) {
      Lanes a;
      load(a, pk + 4 * v);
      for (int c = 0; c < NJ; ++c) acc[v][c] += a * bk[c * t.b.col_stride];
    }
  }
  for (int c = 0; c < NJ; ++c) {
    double* cj = t.c + (j + c) * t.ldc + i;
    for (int v = 0; v < NV; ++v) {
      Lanes old;
      load(old, cj + 4 * v);
      store(cj + 4 * v, acc[v][c] * t.alpha + old);
    }
  }
}

template <int NJ>
[[gnu::always_inline]] inline void column_group(const Panel& t, Index whole_rows, Index j) {
  Index i = 0;
  for (; i + 8 <= whole_rows; i += 8) tile<2, NJ>(t, i, j);
  if (i < whole_rows) tile<1, NJ>(t, i, j);
}

// A row's entry at column j: in order, or (paired) the first 8⌊d/8⌋ terms as
// even and odd sums added before the rest.
inline void scalar_entry(const Panel& t, Index i, Index j, bool paired) {
  const double* bj = t.b.data + j * t.b.col_stride;
  double sum = 0.0, odd = 0.0;
  Index k = 0;
  if (paired) {
    const Index peeled = t.d & ~Index{7};
    for (; k < peeled; k += 2) {
      sum += t.p[k * t.ldp + i] * bj[k * t.b.row_stride];
      odd += t.p[(k + 1) * t.ldp + i] * bj[(k + 1) * t.b.row_stride];
    }
    sum += odd;
  }
  for (; k < t.d; ++k) sum += t.p[k * t.ldp + i] * bj[k * t.b.row_stride];
  double& out = t.c[j * t.ldc + i];
  out = sum * t.alpha + out;
}

RUDIVIR_VECTOR_LOOP void panel_product(const Panel& t) {
  const Index whole = t.m / 4 * 4, pair_end = whole + (t.m - whole) / 2 * 2, paired_cols = t.n / 4 * 4;
  Index j = 0;
  for (; j + 4 <= t.n; j += 4) column_group<4>(t, whole, j);
  for (; j < t.n; ++j) column_group<1>(t, whole, j);
  for (Index i = whole; i < t.m; ++i)
    for (j = 0; j < t.n; ++j) scalar_entry(t, i, j, i < pair_end && j < paired_cols);
}

}  // namespace

void ordered_product(const KernelBlocks& blocks, StridedOperand a, StridedOperand b, double* c, Index ldc,
                     Index rows, Index cols, Index depth, double alpha) {
  // A column-major A is read where it lies; any other is copied a block at a time.
  const bool in_place = a.row_stride == 1;
  std::vector<double> packed(in_place ? 0 : static_cast<std::size_t>(std::min(blocks.mc, rows) * std::min(blocks.kc, depth)));
  for (Index i2 = 0; i2 < rows; i2 += blocks.mc) {
    const Index m = std::min(blocks.mc, rows - i2);
    for (Index k2 = 0; k2 < depth; k2 += blocks.kc) {
      const Index d = std::min(blocks.kc, depth - k2);
      const double* p = a.data + i2 + k2 * a.col_stride;
      Index ldp = a.col_stride;
      if (!in_place) {
        for (Index k = 0; k < d; ++k)
          for (Index i = 0; i < m; ++i)
            packed[static_cast<std::size_t>(k * m + i)] = a.data[(i2 + i) * a.row_stride + (k2 + k) * a.col_stride];
        p = packed.data();
        ldp = m;
      }
      for (Index j2 = 0; j2 < cols; j2 += blocks.nc) {
        const Index n = std::min(blocks.nc, cols - j2);
        const StridedOperand bb{b.data + k2 * b.row_stride + j2 * b.col_stride, b.row_stride, b.col_stride};
        panel_product({p, ldp, bb, c + i2 + j2 * ldc, ldc, m, n, d, alpha});
      }
    }
  }
}

void ordered_assign(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd>& a, bool transpose_a,
                    const Eigen::Ref<const Eigen::MatrixXd>& b) {
  const Index rows = dst.rows(), cols = dst.cols(), depth = b.rows();
  const auto blocks = kernel_blocks(rows, cols, depth);
  if (!blocks) {
    if (transpose_a)
      dst.noalias() = a.transpose() * b;
    else
      dst.noalias() = a * b;
    return;
  }
  dst.setZero();
  const StridedOperand left = transpose_a ? StridedOperand{a.data(), a.outerStride(), 1}
                                          : StridedOperand{a.data(), 1, a.outerStride()};
  ordered_product(*blocks, left, {b.data(), 1, b.outerStride()}, dst.data(), dst.outerStride(), rows, cols, depth, 1.0);
}

}  // namespace rudivir::ml::internal
