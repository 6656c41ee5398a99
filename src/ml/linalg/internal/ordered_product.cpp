#include "ml/linalg/internal/ordered_product.h"

#include <Eigen/Householder>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ml/core/uninitialized_allocator.h"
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
  bool fresh;   // c not written yet: its entries count as +0 and are not read
  bool negate;  // the last depth block: each entry is written negated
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
      const Lanes sum = acc[v][c] * t.alpha + old;
      store(cj + 4 * v, t.negate ? -sum : sum);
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
  const double total = sum * t.alpha + (t.fresh ? 0.0 : out);
  out = t.negate ? -total : total;
}

// Every column group of the rows [i, i + 4·NV).
template <int NV>
[[gnu::always_inline]] inline void row_group(const Panel& t, Index i) {
  Index j = 0;
  for (; j + 4 <= t.n; j += 4) tile<NV, 4>(t, i, j);
  for (; j < t.n; ++j) tile<NV, 1>(t, i, j);
}

// Over a depth this shallow, a row tile's lines of A stay in the first-level
// cache while every column group reads them.
constexpr Index kShallowDepth = 64;

// All NV·4 rows by NJ columns at a time, then single columns. A deep product of
// 20 rows (as the randomized SVD's with Xᵀ on the left at 20 features) would
// otherwise leave its last four rows to a tile with too few sums in flight to
// fill the vector units; five vectors by two columns fit the registers.
template <int NV, int NJ>
[[gnu::always_inline]] inline void all_rows(const Panel& t) {
  Index j = 0;
  for (; j + NJ <= t.n; j += NJ) tile<NV, NJ>(t, 0, j);
  for (; j < t.n; ++j) tile<NV, 1>(t, 0, j);
}

RUDIVIR_VECTOR_LOOP void panel_product(const Panel& t) {
  const Index whole = t.m / 4 * 4, pair_end = whole + (t.m - whole) / 2 * 2, paired_cols = t.n / 4 * 4;
  Index j = 0;
  if (t.d <= kShallowDepth) {
    Index i = 0;
    for (; i + 8 <= whole; i += 8) row_group<2>(t, i);
    if (i < whole) row_group<1>(t, i);
  } else if (whole == 20) {
    all_rows<5, 2>(t);
  } else {
    for (; j + 4 <= t.n; j += 4) column_group<4>(t, whole, j);
    for (; j < t.n; ++j) column_group<1>(t, whole, j);
  }
  for (Index i = whole; i < t.m; ++i)
    for (j = 0; j < t.n; ++j) scalar_entry(t, i, j, i < pair_end && j < paired_cols);
}

using VectorPair = double __attribute__((vector_size(16), aligned(alignof(double)), may_alias));

// Columns the reflector loops take in one pass at most: up to six pairs keep
// their sums in registers, and taking a step's columns together lets the sums'
// chains of a few columns run beside each other instead of one after the other.
constexpr Index kPassColumns = 12;

// P column pairs' sums eᵀ·col[q] as Eigen's matrix-vector kernel takes them
// (two lanes, of the even and of the odd terms, each in order, added, then an
// odd last term), two lanes a column. Each pair's lanes sit in one vector.
template <int P>
[[gnu::always_inline]] inline void reflector_sums(const double* const* col, Index len, const double* e, double* out) {
  Lanes acc[P];
  for (int q = 0; q < P; ++q) acc[q] = Lanes{0.0, 0.0, 0.0, 0.0};
  const Index pairs = len / 2;
  for (Index t = 0; t < pairs; ++t) {
    const VectorPair ev = *reinterpret_cast<const VectorPair*>(e + 2 * t);
    const Lanes e2 = {ev[0], ev[1], ev[0], ev[1]};
    for (int q = 0; q < P; ++q) {
      const VectorPair lo = *reinterpret_cast<const VectorPair*>(col[2 * q] + 2 * t);
      const VectorPair hi = *reinterpret_cast<const VectorPair*>(col[2 * q + 1] + 2 * t);
      acc[q] += __builtin_shufflevector(lo, hi, 0, 1, 2, 3) * e2;
    }
  }
  for (int q = 0; q < P; ++q) {
    double s0 = acc[q][0] + acc[q][1], s1 = acc[q][2] + acc[q][3];
    if (len % 2 != 0) {
      s0 += col[2 * q][len - 1] * e[len - 1];
      s1 += col[2 * q + 1][len - 1] * e[len - 1];
    }
    out[2 * q] = s0;
    out[2 * q + 1] = s1;
  }
}

// The reflector sums eᵀ·bottom of `cols` columns (c + 1 onwards, ld apart, len
// rows each) into tmp; an odd last column is paired with itself.
RUDIVIR_VECTOR_LOOP void reflector_column_sums(const double* c, Index ld, Index len, Index cols, const double* e,
                                               double* tmp) {
  for (Index j = 0; j < cols;) {
    const Index group = cols - j > kPassColumns ? 8 : cols - j;
    const double* col[kPassColumns];
    double out[kPassColumns];
    for (Index q = 0; q < group; ++q) col[q] = c + (j + q) * ld + 1;
    if (group % 2 != 0) col[group] = col[group - 1];
    switch ((group + 1) / 2) {
      case 1: reflector_sums<1>(col, len, e, out); break;
      case 2: reflector_sums<2>(col, len, e, out); break;
      case 3: reflector_sums<3>(col, len, e, out); break;
      case 4: reflector_sums<4>(col, len, e, out); break;
      case 5: reflector_sums<5>(col, len, e, out); break;
      default: reflector_sums<6>(col, len, e, out); break;
    }
    std::copy_n(out, group, tmp + j);
    j += group;
  }
}

// The bottom rows' update of one column, b −= f·scaled over len rows.
RUDIVIR_VECTOR_LOOP void update_column(double* b, Index len, double f, const double* scaled) {
  for (Index i = 0; i < len; ++i) b[i] -= f * scaled[i];
}

// The next reflector's division, taken in the pass that first reads it: its
// column's rows below the diagonal (raw, ld apart from nothing) are divided by
// `divisor` where they lie and the next step's tau·e written to `scaled`.
struct NextReflector {
  double divisor;
  double tau;
  double* scaled;
};

// The update b −= f·scaled of 2P columns (len rows each from col[q], f one
// factor a column) and, in the same pass, the next reflector's sums over the
// rows below the first, e_next (len − 1 long) in Eigen's two-wide order as
// reflector_sums takes them, into out. Each column's factor is read before its
// sum is written, so out may be f. With `next`, e_next is first divided as its
// reflector is made.
template <int P>
[[gnu::always_inline]] inline void update_and_sum(double* const* col, Index len, const double* f,
                                                  const double* scaled, double* e_next, double* out,
                                                  const NextReflector* next) {
  double fs[2 * P];
  Lanes acc[P];
  for (int q = 0; q < 2 * P; ++q) {
    fs[q] = f[q];
    col[q][0] -= fs[q] * scaled[0];
  }
  for (int q = 0; q < P; ++q) acc[q] = Lanes{0.0, 0.0, 0.0, 0.0};
  // The next reflector's entry i, divided first where `next` asks.
  const auto entry = [&](Index i) {
    if (next != nullptr) {
      const double v = e_next[i] / next->divisor;
      e_next[i] = v;
      next->scaled[i] = next->tau * v;
    }
    return e_next[i];
  };
  // Rows 1 + 4s .. 4 + 4s: two pairs of the sums' order.
  const Index rest = len - 1, quads = rest / 4;
  using Index4 = long long __attribute__((vector_size(32)));
  const Index4 lo_pick = {0, 1, 4, 5}, hi_pick = {2, 3, 6, 7}, low_twice = {0, 1, 0, 1}, high_twice = {2, 3, 2, 3};
  for (Index s = 0; s < quads; ++s) {
    const Index i = 1 + 4 * s;
    Lanes sv, e_lo, e_hi;
    load(sv, scaled + i);
    if (next != nullptr) {
      Lanes ev;
      load(ev, e_next + 4 * s);
      ev = ev / next->divisor;
      store(e_next + 4 * s, ev);
      store(next->scaled + 4 * s, next->tau * ev);
      e_lo = __builtin_shuffle(ev, low_twice);
      e_hi = __builtin_shuffle(ev, high_twice);
    } else {
      const VectorPair e0 = *reinterpret_cast<const VectorPair*>(e_next + 4 * s);
      const VectorPair e1 = *reinterpret_cast<const VectorPair*>(e_next + 4 * s + 2);
      e_lo = Lanes{e0[0], e0[1], e0[0], e0[1]};
      e_hi = Lanes{e1[0], e1[1], e1[0], e1[1]};
    }
    for (int q = 0; q < P; ++q) {
      double* b0 = col[2 * q] + i;
      double* b1 = col[2 * q + 1] + i;
      Lanes v0, v1;
      load(v0, b0);
      load(v1, b1);
      v0 -= fs[2 * q] * sv;
      v1 -= fs[2 * q + 1] * sv;
      store(b0, v0);
      store(b1, v1);
      acc[q] += __builtin_shuffle(v0, v1, lo_pick) * e_lo;
      acc[q] += __builtin_shuffle(v0, v1, hi_pick) * e_hi;
    }
  }
  Index i = 1 + 4 * quads;
  if (rest % 4 >= 2) {
    const double ea = entry(i - 1), eb = entry(i);
    const Lanes e2 = {ea, eb, ea, eb};
    for (int q = 0; q < P; ++q) {
      double* b0 = col[2 * q] + i;
      double* b1 = col[2 * q + 1] + i;
      for (int r = 0; r < 2; ++r) {
        b0[r] -= fs[2 * q] * scaled[i + r];
        b1[r] -= fs[2 * q + 1] * scaled[i + r];
      }
      acc[q] += Lanes{b0[0], b0[1], b1[0], b1[1]} * e2;
    }
    i += 2;
  }
  const double e_last = rest % 2 != 0 ? entry(i - 1) : 0.0;
  for (int q = 0; q < P; ++q) {
    double* b0 = col[2 * q];
    double* b1 = col[2 * q + 1];
    double s0 = acc[q][0] + acc[q][1], s1 = acc[q][2] + acc[q][3];
    if (rest % 2 != 0) {
      b0[i] -= fs[2 * q] * scaled[i];
      b1[i] -= fs[2 * q + 1] * scaled[i];
      s0 += b0[i] * e_last;
      s1 += b1[i] * e_last;
    }
    out[2 * q] = s0;
    out[2 * q + 1] = s1;
  }
}

// update_and_sum of any number of columns; `spare` (len doubles of scratch)
// stands in as the partner of an odd last column, with factor 0 and its sum
// dropped. A column's update and sums are the same in any pass.
RUDIVIR_VECTOR_LOOP void update_and_sum_columns(double* c, Index ld, Index len, Index cols, double* tmp,
                                                const double* scaled, double* e_next, double* spare,
                                                const NextReflector* next) {
  for (Index j = 0; j < cols;) {
    const Index group = cols - j > kPassColumns ? 8 : cols - j;
    double* col[kPassColumns];
    double f[kPassColumns], out[kPassColumns];
    for (Index q = 0; q < group; ++q) {
      col[q] = c + (j + q) * ld;
      f[q] = tmp[j + q];
    }
    if (group % 2 != 0) {
      col[group] = spare;
      f[group] = 0.0;
    }
    switch ((group + 1) / 2) {
      case 1: update_and_sum<1>(col, len, f, scaled, e_next, out, next); break;
      case 2: update_and_sum<2>(col, len, f, scaled, e_next, out, next); break;
      case 3: update_and_sum<3>(col, len, f, scaled, e_next, out, next); break;
      case 4: update_and_sum<4>(col, len, f, scaled, e_next, out, next); break;
      case 5: update_and_sum<5>(col, len, f, scaled, e_next, out, next); break;
      default: update_and_sum<6>(col, len, f, scaled, e_next, out, next); break;
    }
    std::copy_n(out, group, tmp + j);
    j += group;
    next = nullptr;  // divided by the first group
  }
}

// Eigen's linear reduction of a·b (its sum of a contiguous product or squared
// norm on two-wide vectors, from the first element) over size < 4 terms: one
// vector's lanes added, then an odd last term.
double short_redux(const double* a, const double* b, Index size) {
  if (size < 2) return a[0] * b[0];
  double sum = a[0] * b[0] + a[1] * b[1];
  if (size == 3) sum += a[2] * b[2];
  return sum;
}

// The same over size >= 4 terms, given its two vectors' lanes: lanes[r] the sum
// in order of the terms at r mod 4 below size/4·4. The vectors are added, then a
// last pair and an odd last term.
double redux_end(const double* lanes, const double* a, const double* b, Index size) {
  const Index pairs_end = size / 2 * 2, quads_end = size / 4 * 4;
  double l0 = lanes[0] + lanes[2], l1 = lanes[1] + lanes[3];
  if (pairs_end > quads_end) {
    l0 += a[quads_end] * b[quads_end];
    l1 += a[quads_end + 1] * b[quads_end + 1];
  }
  double sum = l0 + l1;
  for (Index k = pairs_end; k < size; ++k) sum += a[k] * b[k];
  return sum;
}

double short_dot(const double* a, const double* b, Index size) {
  if (size < 4) return short_redux(a, b, size);
  double lanes[4] = {a[0] * b[0], a[1] * b[1], a[2] * b[2], a[3] * b[3]};
  for (Index k = 4; k < size / 4 * 4; k += 4)
    for (int r = 0; r < 4; ++r) lanes[r] += a[k + r] * b[k + r];
  return redux_end(lanes, a, b, size);
}

// b −= f·scaled over len >= 2 rows, returning the squared norm of b's rows after
// the first as Eigen's squaredNorm sums it (its linear reduction above).
RUDIVIR_VECTOR_LOOP double update_and_square(double* b, Index len, double f, const double* scaled) {
  b[0] -= f * scaled[0];
  double* x = b + 1;
  const double* sx = scaled + 1;
  const Index size = len - 1, quads_end = size / 4 * 4;
  Lanes acc = {0.0, 0.0, 0.0, 0.0};
  for (Index j = 0; j < quads_end; j += 4) {
    Lanes v, sv;
    load(v, x + j);
    load(sv, sx + j);
    v -= f * sv;
    store(x + j, v);
    acc = j == 0 ? v * v : acc + v * v;
  }
  for (Index j = quads_end; j < size; ++j) x[j] -= f * sx[j];
  if (size < 4) return short_redux(x, x, size);
  const double lanes[4] = {acc[0], acc[1], acc[2], acc[3]};
  return redux_end(lanes, x, x, size);
}

// Correctly rounded in any vector width, so the lanes give Eigen's quotients.
RUDIVIR_VECTOR_LOOP void divide(double* v, Index n, double d) {
  for (Index i = 0; i < n; ++i) v[i] = v[i] / d;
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

// Eigen's makeHouseholderInPlace of the n entries from c given the squared norm
// of those after the first: returns tau and puts beta first. The rest is
// divided by c0 − beta here, or with `divisor` left for a later pass that
// divides it by *divisor (no pass when tau is 0: the rest is then cleared).
double reflector_from(double* c, Index n, double tail_norm, double* divisor) {
  const double c0 = c[0];
  if (tail_norm <= std::numeric_limits<double>::min()) {
    std::fill(c + 1, c + n, 0.0);
    return 0.0;
  }
  double beta = std::sqrt(c0 * c0 + tail_norm);
  if (c0 >= 0.0) beta = -beta;
  if (divisor != nullptr)
    *divisor = c0 - beta;
  else
    divide(c + 1, n - 1, c0 - beta);
  c[0] = beta;
  return (beta - c0) / beta;
}

// The same for column k from row k down, its squared norm taken by Eigen on
// the same expression (so in its order).
double make_reflector(Eigen::Ref<Eigen::MatrixXd>& mat, Index k) {
  using Column = Eigen::Block<Eigen::Block<Eigen::Ref<Eigen::MatrixXd>, -1, 1, true>, -1, 1, false>;
  const Index n = mat.rows() - k;
  const Column column = mat.col(k).tail(n);
  const double tail_norm = n == 1 ? 0.0 : Eigen::VectorBlock<const Column, Eigen::Dynamic>(column, 1, n - 1).squaredNorm();
  return reflector_from(&mat.coeffRef(k, k), n, tail_norm, nullptr);
}

}  // namespace

void householder_in_place(Eigen::Ref<Eigen::MatrixXd> mat, Eigen::Ref<Eigen::VectorXd> h, double* temp) {
  if constexpr (!kTwoWideKernels) {
    Eigen::internal::householder_qr_inplace_unblocked(mat, h, temp);
  } else {
    const Index rows = mat.rows(), cols = mat.cols(), size = std::min(rows, cols), ld = mat.outerStride();
    const std::size_t height = static_cast<std::size_t>(std::max<Index>(rows - 1, 0));
    // tau·e of this step's reflector, of the next one's, and a spare column (the
    // only one read before it is written).
    std::vector<double, UninitializedAllocator<double>> buffers(3 * height);
    double* scaled = buffers.data();
    double* scaled_next = scaled + height;
    double* spare = scaled_next + height;
    std::fill_n(spare, height, 0.0);
    // Each step's sums may come from the step before, which then made this
    // step's reflector as well: its update passes over each column once, the
    // next reflector is divided and its sums taken in the same pass, and the
    // first column's update takes the next reflector's squared norm.
    bool reflector_made = false, sums_made = false, scaled_made = false;
    for (Index k = 0; k < size; ++k) {
      const Index remaining_rows = rows - k, remaining_cols = cols - k - 1;
      if (!reflector_made) h.coeffRef(k) = make_reflector(mat, k);
      const double tau = h.coeff(k);
      const bool had_sums = sums_made, had_scaled = scaled_made;
      reflector_made = sums_made = scaled_made = false;
      // A single column's sum is a dot product, which Eigen orders by the
      // vectors' alignment: that step stays Eigen's.
      if (remaining_cols == 1) {
        mat.bottomRightCorner(remaining_rows, 1)
            .applyHouseholderOnTheLeft(mat.col(k).tail(remaining_rows - 1), h.coeffRef(k), temp + k + 1);
        continue;
      }
      if (remaining_cols < 1) continue;
      double* c = &mat.coeffRef(k, k + 1);
      double* tmp = temp + k + 1;
      if (remaining_rows == 1) {
        for (Index j = 0; j < remaining_cols; ++j) c[j * ld] *= 1.0 - tau;
        continue;
      }
      if (tau == 0.0) continue;
      const Index len = remaining_rows - 1;
      const double* e = &mat.coeffRef(k + 1, k);
      if (!had_sums) reflector_column_sums(c, ld, len, remaining_cols, e, tmp);
      for (Index j = 0; j < remaining_cols; ++j) {
        tmp[j] += c[j * ld];
        c[j * ld] -= tau * tmp[j];
      }
      if (!had_scaled)
        for (Index i = 0; i < len; ++i) scaled[i] = tau * e[i];
      // The next step applies its reflector by these loops when it has two
      // columns or more to the right and two rows or more.
      double* bottom = c + 1;
      if (k + 1 < size && remaining_cols >= 3 && len >= 2) {
        double divisor = 0.0;
        h.coeffRef(k + 1) = reflector_from(bottom, len, update_and_square(bottom, len, tmp[0], scaled), &divisor);
        reflector_made = true;
        if (h.coeff(k + 1) != 0.0) {
          const NextReflector next{divisor, h.coeff(k + 1), scaled_next};
          update_and_sum_columns(bottom + ld, ld, len, remaining_cols - 1, tmp + 1, scaled, bottom + 1, spare, &next);
          std::swap(scaled, scaled_next);
          sums_made = scaled_made = true;
          continue;
        }
      } else {
        update_column(bottom, len, tmp[0], scaled);
      }
      for (Index j = 1; j < remaining_cols; ++j) update_column(bottom + j * ld, len, tmp[j], scaled);
    }
  }
}

namespace {

// Rows of Eigen's triangular matrix-vector panels.
constexpr Index kTriangularPanel = EIGEN_TUNE_TRIANGULAR_PANEL_WIDTH;
// Widest set of reflectors the factor below takes (the blocked QR's leaves);
// wider ones go to Eigen.
constexpr Index kFactorWidth = 16;
// Row pairs per pass of the factor's sums: the columns' rows of a pass stay in
// the first-level cache while every pair of reflectors reads them.
constexpr Index kFactorSteps = 64;

// Two reflectors' lanes with NC columns over `steps` row pairs: acc[q] holds
// column q's two lanes with e, then its two with f, each lane a sum in row order.
template <int NC>
[[gnu::always_inline]] inline void factor_lanes(const double* e, const double* f, const double* const* col, Index steps,
                                                double* acc) {
  Lanes a[NC];
  for (int q = 0; q < NC; ++q) load(a[q], acc + 4 * q);
  for (Index t = 0; t < steps; ++t) {
    const VectorPair e2 = *reinterpret_cast<const VectorPair*>(e + 2 * t);
    const VectorPair f2 = *reinterpret_cast<const VectorPair*>(f + 2 * t);
    const Lanes ef = __builtin_shufflevector(e2, f2, 0, 1, 2, 3);
    // Written element by element so that the pair is one broadcast load.
    for (int q = 0; q < NC; ++q) {
      const double* c2 = col[q] + 2 * t;
      a[q] += Lanes{c2[0], c2[1], c2[0], c2[1]} * ef;
    }
  }
  for (int q = 0; q < NC; ++q) store(acc + 4 * q, a[q]);
}

// The lanes of every reflector pair i < c over the rows [from, from + 2·steps)
// of v (n columns, ld apart): reflectors 2g and 2g + 1 share a pass over the
// columns right of 2g, their lanes at acc + 4·(first pair of g + c − 2g − 1).
RUDIVIR_VECTOR_LOOP void factor_pair_lanes(const double* v, Index ld, Index n, Index from, Index steps,
                                           double* acc) {
  for (Index t0 = 0; t0 < steps; t0 += kFactorSteps) {
    const Index chunk = std::min(kFactorSteps, steps - t0), row = from + 2 * t0;
    double* slot = acc;
    for (Index i = 0; i + 1 < n; i += 2) {
      const double* e = v + i * ld + row;
      const double* f = e + ld;
      const double* col[kFactorWidth];
      const Index count = n - i - 1;
      for (Index q = 0; q < count; ++q) col[q] = v + (i + 1 + q) * ld + row;
      for (Index q = 0; q < count; q += 8) {
        switch (std::min<Index>(8, count - q)) {
          case 1: factor_lanes<1>(e, f, col + q, chunk, slot + 4 * q); break;
          case 2: factor_lanes<2>(e, f, col + q, chunk, slot + 4 * q); break;
          case 3: factor_lanes<3>(e, f, col + q, chunk, slot + 4 * q); break;
          case 4: factor_lanes<4>(e, f, col + q, chunk, slot + 4 * q); break;
          case 5: factor_lanes<5>(e, f, col + q, chunk, slot + 4 * q); break;
          case 6: factor_lanes<6>(e, f, col + q, chunk, slot + 4 * q); break;
          case 7: factor_lanes<7>(e, f, col + q, chunk, slot + 4 * q); break;
          default: factor_lanes<8>(e, f, col + q, chunk, slot + 4 * q); break;
        }
      }
      slot += 4 * count;
    }
  }
}

}  // namespace

void householder_triangular_factor(Eigen::Ref<Eigen::MatrixXd> t, const Eigen::Ref<const Eigen::MatrixXd>& v,
                                   const Eigen::Ref<const Eigen::VectorXd>& h) {
  const Index n = v.cols(), m = v.rows(), ld = v.outerStride(), ldt = t.outerStride();
  if (!kTwoWideKernels || n > kFactorWidth) {
    Eigen::internal::make_block_householder_triangular_factor(t, v, h);
    return;
  }
  // Eigen forms row i right of the diagonal as −h_i·v_iᵀ·V, V the later
  // reflectors from row i + 1 (unit lower), by its triangular matrix-vector
  // product: panels of kTriangularPanel columns, each entry summed first over
  // the panel's triangle (a short reduction), then its unit diagonal, then by
  // the matrix-vector kernel over the rows below the panel from row r0: two
  // lanes of the terms at even and at odd distances from r0, added, then an
  // odd last term. Those long sums are taken here for all pairs at once: the
  // rows from n (below every panel) in common passes, the few rows above n
  // that a pair's sum starts with before them, its last rows after.
  const double* vd = v.data();
  const auto at = [&](Index r, Index c) { return vd[c * ld + r]; };
  const auto first_row = [&](Index i, Index c) {
    const Index start = (c - i - 1) / kTriangularPanel * kTriangularPanel;
    return i + 1 + start + std::min(kTriangularPanel, n - i - 1 - start);
  };
  const Index steps = m - 1 - n >= 2 ? (m - 1 - n) / 2 : 0, common_end = n + 2 * steps;
  alignas(32) double acc[4 * kFactorWidth * kFactorWidth / 2];
  // Lanes in the passes' order: by distance from n, swapped from a pair's own
  // where its first row is an odd distance above n.
  const auto slot = [&](Index i, Index c) {
    const Index g = i / 2, first = g * (n - g);  // pairs of the groups before g
    return acc + 4 * (first + c - 2 * g - 1) + 2 * (i % 2);
  };
  for (Index i = 0; i + 1 < n; i += 2) {
    // Reflector i + 1 has no pair with itself: its lanes there are summed and dropped.
    std::fill_n(slot(i, i + 1) + 2, 2, 0.0);
    for (Index c = i + 1; c < n; ++c)
      for (Index ii = i; ii <= std::min(i + 1, c - 1); ++ii) {
        const Index r0 = first_row(ii, c), end = r0 + (m - r0) / 2 * 2;
        double lane[2] = {0.0, 0.0};
        for (Index r = r0; r < std::min(n, end); ++r) lane[(r - r0) % 2] += at(r, c) * at(r, ii);
        double* s = slot(ii, c);
        const Index swap = (n - r0) % 2;
        s[0] = lane[swap];
        s[1] = lane[1 - swap];
      }
  }
  if (steps > 0) factor_pair_lanes(vd, ld, n, n, steps, acc);

  for (Index i = n - 1; i >= 0; --i) {
    const Index right = n - i - 1;
    if (right > 0) {
      const double alpha = -h.coeff(i);
      const double* vi = vd + i * ld + i + 1;
      double* row = t.data() + i + (i + 1) * ldt;
      for (Index start = 0; start < right; start += kTriangularPanel) {
        const Index width = std::min(kTriangularPanel, right - start);
        for (Index k = 0; k < width; ++k) {
          const Index a = start + k, tail = width - k - 1, c = i + 1 + a;
          const double* va = vd + c * ld + i + 1;
          double entry = 0.0;
          if (tail > 0) entry += alpha * short_dot(va + a + 1, vi + a + 1, tail);
          entry += alpha * vi[a];
          const Index r0 = first_row(i, c);
          if (m > r0) {
            const double* s = slot(i, c);
            const Index swap = (n - r0) % 2, end = r0 + (m - r0) / 2 * 2;
            double lane[2] = {s[swap], s[1 - swap]};
            for (Index r = std::max(common_end, r0); r < end; ++r) lane[(r - r0) % 2] += at(r, c) * at(r, i);
            double sum = lane[0] + lane[1];
            if ((m - r0) % 2 != 0) sum += at(m - 1, c) * at(m - 1, i);
            entry += alpha * sum;
          }
          row[a * ldt] = entry;
        }
      }
      for (Index j = n - 1; j > i; --j) {
        const double z = t.coeff(i, j);
        t.coeffRef(i, j) = z * t.coeff(j, j);
        for (Index l = j + 1; l < n; ++l) t.coeffRef(i, l) += z * t.coeff(j, l);
      }
    }
    t.coeffRef(i, i) = h.coeff(i);
  }
}

namespace {

// ordered_product, or with `fresh` the same for a c that holds nothing yet (its
// entries count as +0), and with `negate` c's entries negated after the last
// depth block's sums are added.
void product_into(const KernelBlocks& blocks, StridedOperand a, StridedOperand b, double* c, Index ldc, Index rows,
                  Index cols, Index depth, double alpha, bool fresh, bool negate) {
  // A column-major A is read where it lies; any other is copied a block at a time.
  const bool in_place = a.row_stride == 1;
  std::vector<double, UninitializedAllocator<double>> packed(
      in_place ? 0 : static_cast<std::size_t>(std::min(blocks.mc, rows) * std::min(blocks.kc, depth)));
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
        panel_product({p, ldp, bb, c + i2 + j2 * ldc, ldc, m, n, d, alpha, fresh && k2 == 0,
                       negate && k2 + d == depth});
      }
    }
  }
}

}  // namespace

void ordered_product(const KernelBlocks& blocks, StridedOperand a, StridedOperand b, double* c, Index ldc,
                     Index rows, Index cols, Index depth, double alpha) {
  product_into(blocks, a, b, c, ldc, rows, cols, depth, alpha, false, false);
}

namespace {

void assign_product(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd>& a, bool transpose_a,
                    const Eigen::Ref<const Eigen::MatrixXd>& b, bool negate) {
  const Index rows = dst.rows(), cols = dst.cols(), depth = b.rows();
  const auto blocks = kernel_blocks(rows, cols, depth);
  if (!blocks) {
    if (transpose_a)
      dst.noalias() = a.transpose() * b;
    else
      dst.noalias() = a * b;
    if (negate) dst = -dst;
    return;
  }
  // Eigen clears dst and adds each depth block's sums; the first block's sums
  // are added to zeros here without clearing first.
  const StridedOperand left = transpose_a ? StridedOperand{a.data(), a.outerStride(), 1}
                                          : StridedOperand{a.data(), 1, a.outerStride()};
  product_into(*blocks, left, {b.data(), 1, b.outerStride()}, dst.data(), dst.outerStride(), rows, cols, depth, 1.0,
               true, negate);
}

}  // namespace

void ordered_assign(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd>& a, bool transpose_a,
                    const Eigen::Ref<const Eigen::MatrixXd>& b) {
  assign_product(dst, a, transpose_a, b, false);
}

void ordered_assign_negated(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd>& a,
                            const Eigen::Ref<const Eigen::MatrixXd>& b) {
  assign_product(dst, a, false, b, true);
}

}  // namespace rudivir::ml::internal
