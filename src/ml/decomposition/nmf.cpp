#include "ml/decomposition/nmf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/vector_loop.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/internal/grouped_loop.h"
#include "ml/linalg/decomposition.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

constexpr double kEpsilon = 1e-15;

// Element-wise a ← a · num / (den + ε).
void multiply_update(Matrix& a, const Matrix& num, const Matrix& den) {
  for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] *= num.data[i] / (den.data[i] + kEpsilon);
}

double sum_of(MatrixView x) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) s += x(i, j);
  return s;
}

double norm2(const std::vector<double>& v) {
  double s = 0.0;
  for (double e : v) s += e * e;
  return std::sqrt(s);
}

// W and H from the leading singular triplets, split into their positive and
// negative parts; entries <= 0 become 1e-10 so every entry can move.
void nndsvd_start(MatrixView x, std::size_t k, Matrix& w, Matrix& h) {
  const std::size_t n = x.rows, m = x.cols;
  const Svd svd = ml::svd(x);
  w = Matrix(n, k);
  h = Matrix(k, m);
  for (std::size_t j = 0; j < k && j < svd.s.size(); ++j) {
    const double root = std::sqrt(svd.s[j]);
    if (j == 0) {
      for (std::size_t i = 0; i < n; ++i) w(i, 0) = root * std::abs(svd.u(i, 0));
      for (std::size_t c = 0; c < m; ++c) h(0, c) = root * std::abs(svd.vt(0, c));
      continue;
    }
    std::vector<double> xp(n), xn(n), yp(m), yn(m);
    for (std::size_t i = 0; i < n; ++i) {
      xp[i] = std::max(svd.u(i, j), 0.0);
      xn[i] = std::max(-svd.u(i, j), 0.0);
    }
    for (std::size_t c = 0; c < m; ++c) {
      yp[c] = std::max(svd.vt(j, c), 0.0);
      yn[c] = std::max(-svd.vt(j, c), 0.0);
    }
    const double mp = norm2(xp) * norm2(yp), mn = norm2(xn) * norm2(yn);
    const bool positive = mp >= mn;
    const std::vector<double>& u = positive ? xp : xn;
    const std::vector<double>& v = positive ? yp : yn;
    const double sigma = positive ? mp : mn;
    const double nu = norm2(u), nv = norm2(v);
    const double fu = nu * nu > 0.0 ? root * std::sqrt(sigma) / nu : 0.0;
    const double fv = nv * nv > 0.0 ? root * std::sqrt(sigma) / nv : 0.0;
    for (std::size_t i = 0; i < n; ++i) w(i, j) = fu * u[i];
    for (std::size_t c = 0; c < m; ++c) h(j, c) = fv * v[c];
  }
  for (double& e : w.data) e = e <= 0.0 ? 1e-10 : e;
  for (double& e : h.data) e = e <= 0.0 ? 1e-10 : e;
}


// Row stripes of X for the passes over it: consecutive rows, fixed by the shape
// only (at most 64 stripes, each with at least 4k rows so the per-stripe k×m
// partial sums stay below a quarter of X, and at least 128 rows so a few thousand
// rows already fill the pool), reduced in stripe order.
struct Stripes {
  std::size_t rows = 0;
  std::size_t count = 0;
};

Stripes stripes_of(std::size_t n, std::size_t k) {
  const std::size_t rows = std::max({std::size_t{128}, (n + 63) / 64, 4 * k});
  return {rows, (n + rows - 1) / rows};
}

// What a pass over X yields for the next H update: WᵀX, WᵀW and ‖X − W·H‖².
struct Gram {
  Matrix wtx;
  Matrix wtw;
  double residual = 0.0;
};

// A feature-length run of doubles as four-wide vectors: m features take
// ⌈m / 4⌉ vectors, the padding lanes zero (they add exact zeros to every sum).
std::size_t vectors_for(std::size_t m) { return (m + kLaneCount - 1) / kLaneCount; }

// X with each row padded with zeros to whole vectors, so the passes read it in
// place.
Matrix padded_rows(MatrixView x) {
  const std::size_t width = vectors_for(x.cols) * kLaneCount;
  Matrix out = Matrix::uninitialized(x.rows, width);
  for (std::size_t i = 0; i < x.rows; ++i) {
    double* row = out.data.data() + i * width;
    for (std::size_t j = 0; j < x.cols; ++j) row[j] = x(i, j);
    std::fill(row + x.cols, row + width, 0.0);
  }
  return out;
}

// ((s₀ + s₁) + (s₂ + s₃)): a vector of partial sums to one value, in a fixed order.
inline double lane_sum(const Lanes& v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// lane_sum of four vectors at once, each lane the same two steps: [lane_sum(v[0]),
// ..., lane_sum(v[3])].
[[gnu::always_inline]] inline void lane_sums(const Lanes* v, Lanes& out) {
  using Index = long long __attribute__((vector_size(32)));
  const Index even = {0, 4, 2, 6}, odd = {1, 5, 3, 7}, low = {0, 1, 4, 5}, high = {2, 3, 6, 7};
  const Lanes p = __builtin_shuffle(v[0], v[1], even) + __builtin_shuffle(v[0], v[1], odd);
  const Lanes q = __builtin_shuffle(v[2], v[3], even) + __builtin_shuffle(v[2], v[3], odd);
  out = __builtin_shuffle(p, q, low) + __builtin_shuffle(p, q, high);
}

// Four doubles at any address, read or written as one vector: an assignment
// rather than a copy of bytes, so a vector held in an array of sums still lives
// in a register.
using LanesAt = double __attribute__((vector_size(sizeof(Lanes)), aligned(alignof(double)), may_alias));

inline void load(Lanes& v, const double* p) { v = *reinterpret_cast<const LanesAt*>(p); }
inline void store(double* p, const Lanes& v) { *reinterpret_cast<LanesAt*>(p) = v; }

// One stripe of a pass: rows of X (padded, `width` apart), their W rows (k
// apart), H padded to k×width (null on the first pass, which updates nothing),
// and the stripe's own sums: WᵀX (k×width), the upper triangle of WᵀW (k×k) and
// its part of the error.
struct StripeTask {
  const double* x;
  double* w;
  const double* hp;
  std::size_t rows, k, mv;
  double* wtx;
  double* wtw;
  double* residual;
  Lanes* scratch;  // the stripe's own: scratch_vectors(mv, k) vectors
  double* zeros;   // and width + k doubles
};

// Rows whose W entries are updated before their WᵀX and WᵀW terms are added, a
// block at a time, so each sum is loaded and stored once a block: 16 rows while
// they fit in 32 KiB (WᵀX reads them again), else 8.
std::size_t row_block(std::size_t width) { return width * sizeof(double) * 16 <= 32768 ? 16 : 8; }

// Updates one row's W entries, w ← w·(x·Hᵀ) / ((w·H)·Hᵀ + ε) (w·H from the row
// before the update), and returns the part of ‖X − W·H‖² of the row before it
// (xp, wp, already updated): that row's error pass shares this row's second pass
// over H and runs while this row waits on its sums. Sums over the features run
// as four lanes of partial sums added by lane_sum. K, when not 0, is k known when
// compiling, so the rows' sums and entries stay in registers; `scratch` holds w·H
// (mv vectors) and, when K is 0, the 2k sums.
template <std::size_t K>
[[gnu::always_inline]] inline double update_row(const double* xr, double* wr, const double* xp, const double* wp,
                                                const double* hp, std::size_t k, std::size_t mv, Lanes* scratch) {
  const std::size_t kk = K == 0 ? k : K, width = mv * kLaneCount;
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  Lanes local[K == 0 ? 1 : 2 * K];
  double held[K == 0 ? 1 : K], held_before[K == 0 ? 1 : K];
  Lanes* wh = scratch;
  Lanes* c = K == 0 ? scratch + mv : local;
  Lanes* d = c + kk;
  double* wv = K == 0 ? wr : held;
  const double* wb = K == 0 ? wp : held_before;
  if constexpr (K != 0)
    for (std::size_t a = 0; a < K; ++a) {
      held[a] = wr[a];
      held_before[a] = wp[a];
    }
  for (std::size_t a = 0; a < kk; ++a) c[a] = d[a] = zero;
  // x·Hᵀ and w·H in one pass over H, then (w·H)·Hᵀ with the row before's w·H and
  // error in a second: each loop keeps its sums and the rows' entries in
  // registers. Each w·H is Σ_a w_a·H[a] in order of a from the first product:
  // the products are never −0 (W and H are non-negative and never −0), so that
  // gives the bits a sum from +0 would.
  Lanes xv, hv, sv, acc = zero;
  for (std::size_t v = 0; v < mv; ++v) {
    load(xv, xr + v * kLaneCount);
    load(hv, hp + v * kLaneCount);
    sv = wv[0] * hv;  // summed in a register, stored once
    c[0] += xv * hv;
    for (std::size_t a = 1; a < kk; ++a) {
      load(hv, hp + a * width + v * kLaneCount);
      sv += wv[a] * hv;
      c[a] += xv * hv;
    }
    wh[v] = sv;
  }
  for (std::size_t v = 0; v < mv; ++v) {
    load(hv, hp + v * kLaneCount);
    d[0] += wh[v] * hv;
    sv = wb[0] * hv;
    for (std::size_t a = 1; a < kk; ++a) {
      load(hv, hp + a * width + v * kLaneCount);
      d[a] += wh[v] * hv;
      sv += wb[a] * hv;
    }
    load(xv, xp + v * kLaneCount);
    const Lanes diff = xv - sv;
    acc += diff * diff;
  }
  std::size_t a = 0;
  if constexpr (K != 0)
    for (; a + kLaneCount <= K; a += kLaneCount) {
      const Lanes eps = {kEpsilon, kEpsilon, kEpsilon, kEpsilon};
      Lanes w4, num, den;
      load(w4, wv + a);
      lane_sums(c + a, num);
      lane_sums(d + a, den);
      w4 = w4 * (num / (den + eps));
      store(wv + a, w4);
    }
  for (; a < kk; ++a) wv[a] = wv[a] * (lane_sum(c[a]) / (lane_sum(d[a]) + kEpsilon));
  if constexpr (K != 0)
    for (std::size_t a = 0; a < K; ++a) wr[a] = held[a];
  return lane_sum(acc);
}

// Adds a block of rows' terms of WᵀX and of WᵀW's upper triangle, row by row in
// order into each entry; WᵀX two vectors of features at a time, so each row's
// entries of W are read once for both.
template <std::size_t K>
[[gnu::always_inline]] inline void add_block(const double* x, const double* w, std::size_t rows, std::size_t k,
                                             std::size_t mv, double* wtx, double* wtw, Lanes* scratch) {
  const std::size_t kk = K == 0 ? k : K, width = mv * kLaneCount;
  Lanes local[K == 0 ? 1 : 2 * K];
  Lanes* acc = K == 0 ? scratch : local;
  Lanes* next = acc + kk;
  Lanes xv, xn;
  std::size_t v = 0;
  for (; v + 2 <= mv; v += 2) {
    for (std::size_t a = 0; a < kk; ++a) {
      load(acc[a], wtx + a * width + v * kLaneCount);
      load(next[a], wtx + a * width + (v + 1) * kLaneCount);
    }
    for (std::size_t r = 0; r < rows; ++r) {
      load(xv, x + r * width + v * kLaneCount);
      load(xn, x + r * width + (v + 1) * kLaneCount);
      for (std::size_t a = 0; a < kk; ++a) {
        acc[a] += w[r * kk + a] * xv;
        next[a] += w[r * kk + a] * xn;
      }
    }
    for (std::size_t a = 0; a < kk; ++a) {
      store(wtx + a * width + v * kLaneCount, acc[a]);
      store(wtx + a * width + (v + 1) * kLaneCount, next[a]);
    }
  }
  if (v < mv) {
    for (std::size_t a = 0; a < kk; ++a) load(acc[a], wtx + a * width + v * kLaneCount);
    for (std::size_t r = 0; r < rows; ++r) {
      load(xv, x + r * width + v * kLaneCount);
      for (std::size_t a = 0; a < kk; ++a) acc[a] += w[r * kk + a] * xv;
    }
    for (std::size_t a = 0; a < kk; ++a) store(wtx + a * width + v * kLaneCount, acc[a]);
  }
  for (std::size_t a = 0; a < kk; ++a)
    for (std::size_t b = a; b < kk; ++b) {
      double t = wtw[a * kk + b];
      for (std::size_t r = 0; r < rows; ++r) t += w[r * kk + a] * w[r * kk + b];
      wtw[a * kk + b] = t;
    }
}

// A vector that keeps its alignment inside std::vector (a bare vector type
// passed as a template argument loses it).
struct alignas(sizeof(Lanes)) AlignedLanes {
  Lanes v;
};

// A stripe's scratch, in vectors: w·H (mv) and the 2k sums when k is not known
// when compiling.
std::size_t scratch_vectors(std::size_t mv, std::size_t k) { return mv + 2 * k; }

template <std::size_t K>
[[gnu::always_inline]] inline void run_stripe(const StripeTask& t) {
  const std::size_t width = t.mv * kLaneCount;
  // The zero row stands before the first row and after the last, so the last
  // row's error still shares a pass (the zero row's update keeps it 0); it is
  // cleared on every pass all the same.
  Lanes* scratch = t.scratch;
  std::fill_n(t.zeros, width + t.k, 0.0);
  const double* zero_x = t.zeros;
  double* zero_w = t.zeros + width;
  const double* before_x = zero_x;
  const double* before_w = zero_w;
  double residual = 0.0;
  const std::size_t rows_a_block = row_block(width);
  for (std::size_t first = 0; first < t.rows; first += rows_a_block) {
    const std::size_t block = std::min(rows_a_block, t.rows - first);
    const double* x = t.x + first * width;
    double* w = t.w + first * t.k;
    if (t.hp != nullptr)
      for (std::size_t r = 0; r < block; ++r) {
        const double part = update_row<K>(x + r * width, w + r * t.k, before_x, before_w, t.hp, t.k, t.mv, scratch);
        if (before_x != zero_x) residual += part;
        before_x = x + r * width;
        before_w = w + r * t.k;
      }
    add_block<K>(x, w, block, t.k, t.mv, t.wtx, t.wtw, scratch + t.mv);
  }
  if (t.hp != nullptr && before_x != zero_x)
    residual += update_row<K>(zero_x, zero_w, before_x, before_w, t.hp, t.k, t.mv, scratch);
  *t.residual = residual;
}

// Small k gets loops compiled for it.
RUDIVIR_VECTOR_LOOP void sweep_stripe(const StripeTask& t) {
  switch (t.k) {
    case 1: return run_stripe<1>(t);
    case 2: return run_stripe<2>(t);
    case 3: return run_stripe<3>(t);
    case 4: return run_stripe<4>(t);
    case 5: return run_stripe<5>(t);
    case 6: return run_stripe<6>(t);
    case 7: return run_stripe<7>(t);
    case 8: return run_stripe<8>(t);
    default: return run_stripe<0>(t);
  }
}

// The passes over the padded X (m features), with what they reuse from one
// pass to the next: H padded to whole vectors, each stripe's partial sums,
// error and scratch, and the summed Gram.
class Passes {
 public:
  Passes(MatrixView x, std::size_t k)
      : xp_(padded_rows(x)),
        m_(x.cols),
        k_(k),
        mv_(xp_.cols / kLaneCount),
        stripes_(stripes_of(x.rows, k)),
        hp_(k * xp_.cols, 0.0),
        sums_(stripes_.count * span()),
        residuals_(stripes_.count),
        scratch_(stripes_.count * scratch_vectors(mv_, k)),
        zeros_(stripes_.count * (xp_.cols + k)),
        gram_{Matrix(k, x.cols), Matrix(k, k), 0.0} {}

  // Passes over X in rounds inside one pool hand-over, each stripe with its own
  // partial sums, until between() returns false. The first pass updates nothing;
  // between() sums the stripes (gram()) and may hand the next pass an H
  // (set_h()), after which each pass updates W's rows first and takes the error.
  template <typename Between>
  void run(Matrix& w, Between&& between) {
    // About 2·k·m multiply-adds per row for WᵀX and the Gram matrix, 4·k·m more
    // with the update and the error, four to a vector instruction: the work
    // counted in scalar multiply-adds' time.
    const double per_stripe = static_cast<double>(stripes_.rows) * static_cast<double>(k_ * m_) * 6.0 /
                              static_cast<double>(kLaneCount);
    const std::size_t participants = di::group_count(stripes_.count, per_stripe, di::kWarmGroupWork);
    di::for_each_round(participants, stripes_.count, [&](std::size_t s) { stripe(w, s); }, between);
  }

  void set_h(const Matrix& h) {
    for (std::size_t a = 0; a < k_; ++a) std::copy_n(h.data.data() + a * m_, m_, hp_.data() + a * xp_.cols);
    with_h_ = true;
  }

  // The stripes' sums of the last pass, added in stripe order.
  const Gram& gram() {
    const std::size_t k = k_, m = m_, width = xp_.cols;
    std::fill(gram_.wtx.data.begin(), gram_.wtx.data.end(), 0.0);
    std::fill(gram_.wtw.data.begin(), gram_.wtw.data.end(), 0.0);
    gram_.residual = 0.0;
    for (std::size_t s = 0; s < stripes_.count; ++s) {
      const double* wtx = sums_.data() + s * span();
      const double* wtw = wtx + k * width;
      for (std::size_t a = 0; a < k; ++a)
        for (std::size_t j = 0; j < m; ++j) gram_.wtx(a, j) += wtx[a * width + j];
      for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = a; b < k; ++b) gram_.wtw(a, b) += wtw[a * k + b];
      gram_.residual += residuals_[s];
    }
    // WᵀW is symmetric: each term w_a·w_b is w_b·w_a to the bit.
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b < a; ++b) gram_.wtw(a, b) = gram_.wtw(b, a);
    return gram_;
  }

 private:
  std::size_t span() const { return k_ * xp_.cols + k_ * k_; }  // one stripe's WᵀX and WᵀW

  void stripe(Matrix& w, std::size_t s) {
    const std::size_t n = xp_.rows, k = k_, width = xp_.cols;
    const std::size_t first = s * stripes_.rows, last = std::min(n, first + stripes_.rows);
    double* part = sums_.data() + s * span();
    std::fill_n(part, span(), 0.0);
    sweep_stripe({xp_.data.data() + first * width, w.data.data() + first * k, with_h_ ? hp_.data() : nullptr,
                  last - first, k, mv_, part, part + k * width, &residuals_[s],
                  &scratch_[s * scratch_vectors(mv_, k)].v, zeros_.data() + s * (width + k)});
  }

  Matrix xp_;
  std::size_t m_, k_, mv_;
  Stripes stripes_;
  std::vector<double> hp_;  // k×width, the padding zero
  bool with_h_ = false;
  std::vector<double> sums_;
  std::vector<double> residuals_;
  std::vector<AlignedLanes> scratch_;
  std::vector<double> zeros_;  // each stripe's zero row of X and of W
  Gram gram_;
};

constexpr std::size_t kTransformUpdates = 100;

// The transform's fused loop takes up to this many components.
constexpr std::size_t kFusedComponents = 8;

// Whether a chunk of `count` rows runs its updates in the fused loop: both of its
// products, W·H (count × m over k) and (W·H)·Hᵀ (count × k over m), must run as
// one panel (di::one_panel_product), whose order of sums the loop follows.
bool fused_chunk(std::size_t count, std::size_t m, std::size_t k) {
  return k <= kFusedComponents && di::one_panel_product(count, m, k) && di::one_panel_product(count, k, m);
}

// Up to eight rows of W (one to a lane) through all their updates.
struct TransformBlock {
  const double* h;    // k×m, row-major
  std::size_t m, k;
  const double* num;  // the rows' X·Hᵀ, k apart
  double* w;          // the rows of W, k apart, holding the start
  std::size_t rows;   // 1 to 4, or 8 (two groups of four)
  bool paired;        // whether the rows lie in the chunk's whole groups of four
};

// The updates of one block, every sum in the order the chunk's products take
// for these rows: from +0 in order of the depth, and, in a chunk's whole groups
// of four rows, the entries di::one_panel_product names summed as their even and
// their odd terms first. With m features those are W·H's features [4⌊m/4⌋,
// 4⌊m/4⌋ + 2⌊(m mod 4)/2⌋) when k is 8 (its whole depth), and the denominators'
// components [4⌊K/4⌋, 4⌊K/4⌋ + 2⌊(K mod 4)/2⌋) over the first 8⌊m/8⌋ features.
// A sum from +0 is never −0, so adding the products' +0 start changes nothing.
// V vectors of four rows each keep that many independent sums in flight.
template <std::size_t K, std::size_t V>
[[gnu::always_inline]] inline void run_transform_block(const TransformBlock& t, Lanes* wh) {
  constexpr std::size_t p0 = K / 4 * 4, p1 = p0 + K % 4 / 2 * 2;
  const std::size_t m = t.m;
  const std::size_t f0 = m / 4 * 4, f1 = t.paired && K == 8 ? f0 + m % 4 / 2 * 2 : f0;
  const std::size_t peeled = t.paired && p1 > p0 ? m / 8 * 8 : 0;
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  const Lanes eps = {kEpsilon, kEpsilon, kEpsilon, kEpsilon};
  Lanes w[K][V], num[K][V];
  for (std::size_t a = 0; a < K; ++a)
    for (std::size_t v = 0; v < V; ++v) {
      w[a][v] = zero;
      num[a][v] = zero;
    }
  for (std::size_t r = 0; r < t.rows; ++r)
    for (std::size_t a = 0; a < K; ++a) {
      w[a][r / kLaneCount][r % kLaneCount] = t.w[r * K + a];
      num[a][r / kLaneCount][r % kLaneCount] = t.num[r * K + a];
    }
  const double* h = t.h;
  for (std::size_t update = 0; update < kTransformUpdates; ++update) {
    for (std::size_t j = 0; j < m; ++j) {
      Lanes* out = wh + j * V;
      if (K == 8 && j >= f0 && j < f1) {
        for (std::size_t v = 0; v < V; ++v) {
          Lanes even = zero, odd = zero;
          for (std::size_t a = 0; a + 1 < K; a += 2) {
            even += w[a][v] * h[a * m + j];
            odd += w[a + 1][v] * h[(a + 1) * m + j];
          }
          out[v] = even + odd;
        }
        continue;
      }
      Lanes sum[V];
      for (std::size_t v = 0; v < V; ++v) sum[v] = zero;
      for (std::size_t a = 0; a < K; ++a)
        for (std::size_t v = 0; v < V; ++v) sum[v] += w[a][v] * h[a * m + j];
      for (std::size_t v = 0; v < V; ++v) out[v] = sum[v];
    }
    Lanes den[K][V], odd[K][V];
    for (std::size_t a = 0; a < K; ++a)
      for (std::size_t v = 0; v < V; ++v) den[a][v] = odd[a][v] = zero;
    std::size_t j = 0;
    for (; j < peeled; j += 2) {
      for (std::size_t a = 0; a < K; ++a)
        for (std::size_t v = 0; v < V; ++v) den[a][v] += wh[j * V + v] * h[a * m + j];
      for (std::size_t a = 0; a < K; ++a)
        for (std::size_t v = 0; v < V; ++v) {
          Lanes& sum = a >= p0 && a < p1 ? odd[a][v] : den[a][v];
          sum += wh[(j + 1) * V + v] * h[a * m + j + 1];
        }
    }
    if (peeled > 0)
      for (std::size_t a = p0; a < p1; ++a)
        for (std::size_t v = 0; v < V; ++v) den[a][v] += odd[a][v];
    for (; j < m; ++j)
      for (std::size_t a = 0; a < K; ++a)
        for (std::size_t v = 0; v < V; ++v) den[a][v] += wh[j * V + v] * h[a * m + j];
    for (std::size_t a = 0; a < K; ++a)
      for (std::size_t v = 0; v < V; ++v) w[a][v] = w[a][v] * (num[a][v] / (den[a][v] + eps));
  }
  for (std::size_t r = 0; r < t.rows; ++r)
    for (std::size_t a = 0; a < K; ++a) t.w[r * K + a] = w[a][r / kLaneCount][r % kLaneCount];
}

// W·H's rows for a block live on the stack up to this many features.
constexpr std::size_t kStackFeatures = 64;

template <std::size_t K, std::size_t V>
[[gnu::always_inline]] inline void transform_block_with(const TransformBlock& t) {
  if (t.m <= kStackFeatures) {
    AlignedLanes wh[kStackFeatures * V];
    return run_transform_block<K, V>(t, &wh[0].v);
  }
  std::vector<AlignedLanes> wh(t.m * V);
  run_transform_block<K, V>(t, &wh[0].v);
}

template <std::size_t K>
[[gnu::always_inline]] inline void transform_block_of(const TransformBlock& t) {
  if (t.rows > kLaneCount) return transform_block_with<K, 2>(t);
  transform_block_with<K, 1>(t);
}

RUDIVIR_VECTOR_LOOP void transform_block(const TransformBlock& t) {
  switch (t.k) {
    case 2: return transform_block_of<2>(t);
    case 3: return transform_block_of<3>(t);
    case 4: return transform_block_of<4>(t);
    case 5: return transform_block_of<5>(t);
    case 6: return transform_block_of<6>(t);
    case 7: return transform_block_of<7>(t);
    default: return transform_block_of<8>(t);
  }
}

}  // namespace

std::expected<FittedNMF, MlError> NMF::fit(MatrixView x) const {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  if (auto signs = check_non_negative(x, "NMF input"); !signs) return std::unexpected(signs.error());
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  const std::size_t n = x.rows, m = x.cols, smallest = std::min(n, m);
  if (n_components > smallest)
    return std::unexpected(
        MlError::invalid_parameter("n_components", "must be <= min(n_samples, n_features) = " +
                                                       std::to_string(smallest) + ", got " + std::to_string(n_components)));
  const std::size_t k = static_cast<std::size_t>(n_components);
  ChaChaRng rng = seeded_rng(random_state);
  Matrix w, h;
  if (init == NmfInit::Nndsvd) {
    nndsvd_start(x, k, w, h);
  } else {
    const double avg = std::sqrt(sum_of(x) / (static_cast<double>(n) * static_cast<double>(m))) /
                       std::sqrt(static_cast<double>(k));
    w = Matrix(n, k);
    h = Matrix(k, m);
    for (double& e : w.data) e = avg * uniform01(rng) + 1e-10;
    for (double& e : h.data) e = avg * uniform01(rng) + 1e-10;
  }

  FittedNMF model;
  model.reconstruction_err = std::numeric_limits<double>::infinity();
  double prev = std::numeric_limits<double>::infinity();
  if (max_iter > 0) {
    Passes passes(x, k);
    Matrix b(k, m);
    std::uint64_t count = 0;
    bool started = false;
    // After each pass over X: its error (from the second pass on), then
    // H ← H·(WᵀX) / ((WᵀW)·H + ε) for the next pass, which updates W and takes
    // the error.
    passes.run(w, [&] {
      const Gram& gram = passes.gram();
      if (started) {
        const double err = std::sqrt(gram.residual);
        ++count;
        model.reconstruction_err = err;
        model.n_iter = count;
        const double rel = std::abs(prev - err) / (prev + kEpsilon);
        if (rel < tol) return false;
        prev = err;
      }
      started = true;
      if (count >= max_iter) return false;
      di::product_into(gram.wtw.view(), h.view(), false, b.data.data());
      multiply_update(h, gram.wtx, b);
      passes.set_h(h);
      return true;
    });
  }
  model.components = std::move(h);
  model.w = std::move(w);
  model.n_features = m;
  model.n_components = n_components;
  return model;
}

std::expected<Matrix, MlError> FittedNMF::transform(MatrixView x) const {
  // NaN and infinities first, with the fit's text.
  if (auto finite = check_predict_input(x); !finite) return std::unexpected(std::move(finite.error()));
  if (auto signs = check_non_negative(x, "NMF transform input"); !signs) return std::unexpected(signs.error());
  if (x.cols != n_features) return std::unexpected(di::feature_mismatch(n_features, x.cols));
  const std::size_t rows = x.rows, k = static_cast<std::size_t>(n_components);
  const double mean = sum_of(x) / (static_cast<double>(rows) * static_cast<double>(x.cols));
  const double root = std::sqrt(mean);
  const double start = (std::isnan(root) ? kEpsilon : std::max(root, kEpsilon)) / std::sqrt(static_cast<double>(k));
  Matrix w(rows, k, start);
  const Matrix num = di::times_transposed(x, components.view());
  // Each row of W moves on its own and its bits are those of the chunk of the
  // products' rows it falls in. Chunks whose products the fused loop reproduces
  // run four rows at a time, the blocks spread over the pool as the work needs;
  // the others run their updates as products, one task per chunk.
  const std::size_t chunks = di::product_chunks(rows), m = components.cols;
  std::vector<std::size_t> fused, plain;
  for (std::size_t c = 0; c < chunks; ++c) {
    const auto [begin, end] = di::product_chunk(rows, c);
    (fused_chunk(end - begin, m, k) ? fused : plain).push_back(c);
  }
  if (!fused.empty()) {
    struct Block {
      std::size_t first, count;  // the block's first row; its rows, 1 to 4 or 8
      bool paired;               // in its chunk's whole groups of four rows
    };
    std::vector<Block> blocks;
    for (std::size_t c : fused) {
      const auto [begin, end] = di::product_chunk(rows, c);
      const std::size_t full = begin + (end - begin) / kLaneCount * kLaneCount;
      std::size_t first = begin;
      for (; first + 2 * kLaneCount <= full; first += 2 * kLaneCount) blocks.push_back({first, 2 * kLaneCount, true});
      if (first < full) blocks.push_back({first, kLaneCount, true});
      if (full < end) blocks.push_back({full, end - full, false});
    }
    const double work = static_cast<double>(kTransformUpdates * 4 * kLaneCount * k * m);
    di::for_each_grouped(blocks.size(), work, [&](std::size_t i) {
      const Block& b = blocks[i];
      transform_block({components.data.data(), m, k, num.data.data() + b.first * k, w.data.data() + b.first * k,
                       b.count, b.paired});
    });
  }
  parallel::for_each_if(plain.size() > 1, plain.size(), [&](std::size_t p) {
    const auto [begin, end] = di::product_chunk(rows, plain[p]);
    const std::size_t count = end - begin;
    std::vector<double> wh(count * m), den(count * k);
    const MatrixView wc = MatrixView::row_major(w.data.data() + begin * k, count, k);
    const MatrixView whc = MatrixView::row_major(wh.data(), count, m);
    double* wr = w.data.data() + begin * k;
    const double* nr = num.data.data() + begin * k;
    for (std::size_t update = 0; update < kTransformUpdates; ++update) {
      di::product_into(wc, components.view(), false, wh.data());
      di::product_into(whc, components.view(), true, den.data());
      for (std::size_t i = 0; i < count * k; ++i) wr[i] *= nr[i] / (den[i] + kEpsilon);
    }
  });
  return w;
}

}  // namespace rudivir::ml
