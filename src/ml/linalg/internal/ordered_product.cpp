#include "ml/linalg/internal/ordered_product.h"

#include <Eigen/Householder>
#include <Eigen/QR>

#include <algorithm>
#include <vector>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::internal {

using Eigen::Index;

std::optional<KernelBlocks> kernel_blocks(Index rows, Index cols, Index depth) {
  using Traits = Eigen::internal::gebp_traits<double, double>;
  if constexpr (!kTwoWideKernels || Traits::mr != 4 || Traits::nr != 4) {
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
  bool fresh;  // c not written yet: its entries count as +0 and are not read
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
      Lanes old = zero;
      if (!t.fresh) load(old, cj + 4 * v);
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
  out = sum * t.alpha + (t.fresh ? 0.0 : out);
}

RUDIVIR_VECTOR_LOOP void panel_product(const Panel& t) {
  const Index whole = t.m / 4 * 4, pair_end = whole + (t.m - whole) / 2 * 2, paired_cols = t.n / 4 * 4;
  Index j = 0;
  for (; j + 4 <= t.n; j += 4) column_group<4>(t, whole, j);
  for (; j < t.n; ++j) column_group<1>(t, whole, j);
  for (Index i = whole; i < t.m; ++i)
    for (j = 0; j < t.n; ++j) scalar_entry(t, i, j, i < pair_end && j < paired_cols);
}

using VectorPair = double __attribute__((vector_size(16), aligned(alignof(double)), may_alias));

// P adjacent column pairs' sums eᵀ·b as Eigen's matrix-vector kernel takes them
// (two lanes, of the even and of the odd terms, each in order, added, then an
// odd last term), two lanes a column. Each pair's lanes sit in one vector.
template <int P>
[[gnu::always_inline]] inline void reflector_sums(const double* b, Index ld, Index len, const double* e, double* out) {
  Lanes acc[P];
  for (int q = 0; q < P; ++q) acc[q] = Lanes{0.0, 0.0, 0.0, 0.0};
  const Index pairs = len / 2;
  for (Index t = 0; t < pairs; ++t) {
    const VectorPair ev = *reinterpret_cast<const VectorPair*>(e + 2 * t);
    const Lanes e2 = {ev[0], ev[1], ev[0], ev[1]};
    for (int q = 0; q < P; ++q) {
      const VectorPair lo = *reinterpret_cast<const VectorPair*>(b + (2 * q) * ld + 2 * t);
      const VectorPair hi = *reinterpret_cast<const VectorPair*>(b + (2 * q + 1) * ld + 2 * t);
      acc[q] += Lanes{lo[0], lo[1], hi[0], hi[1]} * e2;
    }
  }
  for (int q = 0; q < P; ++q) {
    double s0 = acc[q][0] + acc[q][1], s1 = acc[q][2] + acc[q][3];
    if (len % 2 != 0) {
      s0 += b[(2 * q) * ld + len - 1] * e[len - 1];
      s1 += b[(2 * q + 1) * ld + len - 1] * e[len - 1];
    }
    out[2 * q] = s0;
    out[2 * q + 1] = s1;
  }
}

// Eigen's applyHouseholderOnTheLeft on the rows × cols block at c (column-major,
// ld apart), for the essential part e (rows − 1) and tau, with the same
// arithmetic in the same order: tmp = eᵀ·bottom + top row, top row −= tau·tmp,
// bottom −= (tau·e)·tmp. `tmp` holds cols values, `scaled` rows − 1.
RUDIVIR_VECTOR_LOOP void apply_reflector(double* c, Index ld, Index rows, Index cols, const double* e, double tau,
                                         double* tmp, double* scaled) {
  if (rows == 1) {
    for (Index j = 0; j < cols; ++j) c[j * ld] *= 1.0 - tau;
    return;
  }
  if (tau == 0.0) return;
  const Index len = rows - 1;
  Index j = 0;
  for (; j + 8 <= cols; j += 8) reflector_sums<4>(c + j * ld + 1, ld, len, e, tmp + j);
  for (; j + 4 <= cols; j += 4) reflector_sums<2>(c + j * ld + 1, ld, len, e, tmp + j);
  for (; j + 2 <= cols; j += 2) reflector_sums<1>(c + j * ld + 1, ld, len, e, tmp + j);
  if (j < cols) {
    const double* b = c + j * ld + 1;
    double even = 0.0, odd = 0.0;
    for (Index t = 0; t + 1 < len; t += 2) {
      even += b[t] * e[t];
      odd += b[t + 1] * e[t + 1];
    }
    double s = even + odd;
    if (len % 2 != 0) s += b[len - 1] * e[len - 1];
    tmp[j] = s;
  }
  for (j = 0; j < cols; ++j) {
    tmp[j] += c[j * ld];
    c[j * ld] -= tau * tmp[j];
  }
  for (Index i = 0; i < len; ++i) scaled[i] = tau * e[i];
  for (j = 0; j < cols; ++j) {
    double* b = c + j * ld + 1;
    const double f = tmp[j];
    for (Index i = 0; i < len; ++i) b[i] -= f * scaled[i];
  }
}

// The m × d block at a (element (i, k) at a[i·rs + k·cs]) column-major into
// out (m apart). Rows of contiguous elements go through 4 × 4 transposes in
// registers.
RUDIVIR_VECTOR_LOOP void pack_block(const double* a, Index rs, Index cs, Index m, Index d, double* out) {
  if (cs != 1) {
    for (Index k = 0; k < d; ++k)
      for (Index i = 0; i < m; ++i) out[k * m + i] = a[i * rs + k * cs];
    return;
  }
  using Index4 = long long __attribute__((vector_size(32)));
  const Index4 even = {0, 4, 2, 6}, odd = {1, 5, 3, 7}, low = {0, 1, 4, 5}, high = {2, 3, 6, 7};
  const Index m4 = m / 4 * 4, d4 = d / 4 * 4;
  for (Index i = 0; i < m4; i += 4) {
    const double* r = a + i * rs;
    for (Index k = 0; k < d4; k += 4) {
      Lanes r0, r1, r2, r3;
      load(r0, r + k);
      load(r1, r + rs + k);
      load(r2, r + 2 * rs + k);
      load(r3, r + 3 * rs + k);
      const Lanes t0 = __builtin_shuffle(r0, r1, even), t1 = __builtin_shuffle(r0, r1, odd);
      const Lanes t2 = __builtin_shuffle(r2, r3, even), t3 = __builtin_shuffle(r2, r3, odd);
      store(out + k * m + i, __builtin_shuffle(t0, t2, low));
      store(out + (k + 1) * m + i, __builtin_shuffle(t1, t3, low));
      store(out + (k + 2) * m + i, __builtin_shuffle(t0, t2, high));
      store(out + (k + 3) * m + i, __builtin_shuffle(t1, t3, high));
    }
    for (Index k = d4; k < d; ++k)
      for (Index q = 0; q < 4; ++q) out[k * m + i + q] = r[q * rs + k];
  }
  for (Index i = m4; i < m; ++i)
    for (Index k = 0; k < d; ++k) out[k * m + i] = a[i * rs + k];
}

}  // namespace

void householder_in_place(Eigen::Ref<Eigen::MatrixXd> mat, Eigen::Ref<Eigen::VectorXd> h, double* temp) {
  if constexpr (!kTwoWideKernels) {
    Eigen::internal::householder_qr_inplace_unblocked(mat, h, temp);
  } else {
    const Index rows = mat.rows(), cols = mat.cols(), size = std::min(rows, cols);
    std::vector<double> scaled(static_cast<std::size_t>(std::max<Index>(rows - 1, 0)));
    for (Index k = 0; k < size; ++k) {
      const Index remaining_rows = rows - k, remaining_cols = cols - k - 1;
      double beta;
      mat.col(k).tail(remaining_rows).makeHouseholderInPlace(h.coeffRef(k), beta);
      mat.coeffRef(k, k) = beta;
      // A single column's sum is a dot product, which Eigen orders by the
      // vectors' alignment: that step stays Eigen's.
      if (remaining_cols == 1)
        mat.bottomRightCorner(remaining_rows, 1)
            .applyHouseholderOnTheLeft(mat.col(k).tail(remaining_rows - 1), h.coeffRef(k), temp + k + 1);
      else if (remaining_cols > 1)
        apply_reflector(&mat.coeffRef(k, k + 1), mat.outerStride(), remaining_rows, remaining_cols,
                        remaining_rows > 1 ? &mat.coeffRef(k + 1, k) : nullptr, h.coeff(k), temp + k + 1,
                        scaled.data());
    }
  }
}

namespace {

// ordered_product, or with `fresh` the same for a c that holds nothing yet (its
// entries count as +0).
void product_into(const KernelBlocks& blocks, StridedOperand a, StridedOperand b, double* c, Index ldc, Index rows,
                  Index cols, Index depth, double alpha, bool fresh) {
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
        pack_block(a.data + i2 * a.row_stride + k2 * a.col_stride, a.row_stride, a.col_stride, m, d, packed.data());
        p = packed.data();
        ldp = m;
      }
      for (Index j2 = 0; j2 < cols; j2 += blocks.nc) {
        const Index n = std::min(blocks.nc, cols - j2);
        const StridedOperand bb{b.data + k2 * b.row_stride + j2 * b.col_stride, b.row_stride, b.col_stride};
        panel_product({p, ldp, bb, c + i2 + j2 * ldc, ldc, m, n, d, alpha, fresh && k2 == 0});
      }
    }
  }
}

}  // namespace

void ordered_product(const KernelBlocks& blocks, StridedOperand a, StridedOperand b, double* c, Index ldc,
                     Index rows, Index cols, Index depth, double alpha) {
  product_into(blocks, a, b, c, ldc, rows, cols, depth, alpha, false);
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
  // Eigen clears dst and adds each depth block's sums; the first block's sums
  // are added to zeros here without clearing first.
  const StridedOperand left = transpose_a ? StridedOperand{a.data(), a.outerStride(), 1}
                                          : StridedOperand{a.data(), 1, a.outerStride()};
  product_into(*blocks, left, {b.data(), 1, b.outerStride()}, dst.data(), dst.outerStride(), rows, cols, depth, 1.0,
               true);
}

}  // namespace rudivir::ml::internal
