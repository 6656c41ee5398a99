#include "ml/decomposition/internal/symmetric_eigen.h"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/vector_loop.h"
#include "ml/linalg/internal/eigen_bridge.h"

namespace rudivir::ml::decomposition_internal {

namespace {

constexpr std::size_t kDenseBelow = 160;
constexpr int kMaxCycles = 40;
constexpr std::size_t kMaxBlocks = 24;
constexpr std::size_t kFirstCheck = 16;
constexpr std::size_t kCheckEvery = 1;
constexpr double kResidual = 1e-12;
constexpr std::uint64_t kStartSeed = 0x6b65726e656c7063ULL;
constexpr Eigen::Index kRowBlock = 64;

// Indices of `values` by |value| descending, ties keeping the larger value first.
std::vector<Eigen::Index> by_magnitude(const Eigen::VectorXd& values) {
  std::vector<Eigen::Index> order(static_cast<std::size_t>(values.size()));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
    const double ma = std::isnan(values(a)) ? 0.0 : std::abs(values(a));
    const double mb = std::isnan(values(b)) ? 0.0 : std::abs(values(b));
    if (ma != mb) return ma > mb;
    if (values(a) != values(b)) return values(a) > values(b);
    return a < b;
  });
  return order;
}

EigenPairs dense_pairs(const Eigen::Ref<const Eigen::MatrixXd>& a, std::size_t m) {
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(a, Eigen::ComputeEigenvectors);
  const std::vector<Eigen::Index> order = by_magnitude(solver.eigenvalues());
  EigenPairs out;
  out.vectors.resize(a.rows(), static_cast<Eigen::Index>(m));
  for (std::size_t j = 0; j < m; ++j) {
    out.values.push_back(solver.eigenvalues()(order[j]));
    out.vectors.col(static_cast<Eigen::Index>(j)) = solver.eigenvectors().col(order[j]);
  }
  return out;
}

// y[i + c·ldy] = Σ_j a[i·lda + j]·q[c·ldq + j] for i below `count` and c below
// `cols`: the dot products of `count` contiguous runs of A against `cols` columns
// of Q, all of length `len`. This is A·Q for a symmetric A (row i of A is its
// column i) and Vᵀ·W for column-major V and W. Two runs against four columns at a
// time, four lanes of partial sums per entry, so each load of Q serves two runs
// and the eight sums stay in registers (a third run spills one, which costs more
// than it saves). Unlike a general product this never repacks A, which for a
// narrow Q cost as much as the multiplications.
constexpr std::size_t kTileRows = 2;

RUDIVIR_VECTOR_LOOP void dot_products(const double* a, std::size_t lda, std::size_t count, std::size_t len,
                                      const double* q, std::size_t ldq, std::size_t cols, double* y,
                                      std::size_t ldy) {
  const std::size_t whole = len - len % kLaneCount;
  for (std::size_t i = 0; i < count; i += kTileRows) {
    const std::size_t tile = std::min<std::size_t>(kTileRows, count - i);
    const double* row[kTileRows];
    for (std::size_t r = 0; r < kTileRows; ++r) row[r] = a + (i + std::min(r, tile - 1)) * lda;
    for (std::size_t c0 = 0; c0 < cols; c0 += 4) {
      const std::size_t width = std::min<std::size_t>(4, cols - c0);
      const double* qc[4];
      for (std::size_t t = 0; t < 4; ++t) qc[t] = q + (c0 + std::min(t, width - 1)) * ldq;
      Lanes acc[kTileRows][4] = {};
      for (std::size_t j = 0; j < whole; j += kLaneCount) {
        Lanes av[kTileRows];
        for (std::size_t r = 0; r < kTileRows; ++r) std::memcpy(&av[r], row[r] + j, sizeof av[r]);
        for (std::size_t t = 0; t < 4; ++t) {
          Lanes qv;
          std::memcpy(&qv, qc[t] + j, sizeof qv);
          for (std::size_t r = 0; r < kTileRows; ++r) acc[r][t] += av[r] * qv;
        }
      }
      // Every accumulator is read at fixed places, so none is kept in memory.
      double sums[kTileRows][4];
      for (std::size_t r = 0; r < kTileRows; ++r)
        for (std::size_t t = 0; t < 4; ++t) sums[r][t] = (acc[r][t][0] + acc[r][t][1]) + (acc[r][t][2] + acc[r][t][3]);
      for (std::size_t r = 0; r < tile; ++r)
        for (std::size_t t = 0; t < width; ++t) {
          double sum = sums[r][t];
          for (std::size_t j = whole; j < len; ++j) sum += row[r][j] * qc[t][j];
          y[(c0 + t) * ldy + i + r] = sum;
        }
    }
  }
}

// W −= V·C for column-major W (rows×cols), V (rows×inner) and C (inner×cols):
// each entry's products summed over `inner` in order, then subtracted. Eight rows
// (two groups of lanes) against four columns at a time, C's values broadcast.
RUDIVIR_VECTOR_LOOP void subtract_product(double* w, std::size_t ldw, std::size_t rows, std::size_t cols,
                                          const double* v, std::size_t ldv, std::size_t inner, const double* c,
                                          std::size_t ldc) {
  constexpr std::size_t kGroup = 2 * kLaneCount;
  const std::size_t whole = rows - rows % kGroup;
  for (std::size_t c0 = 0; c0 < cols; c0 += 4) {
    const std::size_t width = std::min<std::size_t>(4, cols - c0);
    const double* cc[4];
    for (std::size_t t = 0; t < 4; ++t) cc[t] = c + (c0 + std::min(t, width - 1)) * ldc;
    for (std::size_t r = 0; r < whole; r += kGroup) {
      Lanes acc[2][4] = {};
      for (std::size_t k = 0; k < inner; ++k) {
        Lanes vv[2];
        std::memcpy(&vv[0], v + k * ldv + r, sizeof vv[0]);
        std::memcpy(&vv[1], v + k * ldv + r + kLaneCount, sizeof vv[1]);
        for (std::size_t t = 0; t < 4; ++t) {
          const double ct = cc[t][k];
          acc[0][t] += vv[0] * ct;
          acc[1][t] += vv[1] * ct;
        }
      }
      for (std::size_t t = 0; t < width; ++t)
        for (std::size_t h = 0; h < 2; ++h) {
          double* out = w + (c0 + t) * ldw + r + h * kLaneCount;
          Lanes current;
          std::memcpy(&current, out, sizeof current);
          current -= acc[h][t];
          std::memcpy(out, &current, sizeof current);
        }
    }
    for (std::size_t r = whole; r < rows; ++r)
      for (std::size_t t = 0; t < width; ++t) {
        double sum = 0.0;
        for (std::size_t k = 0; k < inner; ++k) sum += v[k * ldv + r] * cc[t][k];
        w[(c0 + t) * ldw + r] -= sum;
      }
  }
}

// Every product below runs on the same fixed row blocks of the pool: a product
// whose terms run along the rows (Vᵀ·W) is the sum of the blocks' partial
// products, added in block order, so no sum depends on the thread count; A·Q's
// rows are each their own sums. Blocks of 64 rows keep every thread busy at a
// thousand rows.
std::size_t row_blocks(Eigen::Index rows) { return static_cast<std::size_t>((rows + kRowBlock - 1) / kRowBlock); }

template <typename Body>
void on_row_blocks(Eigen::Index rows, Body&& body) {
  parallel::for_each(row_blocks(rows), [&](std::size_t blk) {
    const Eigen::Index begin = static_cast<Eigen::Index>(blk) * kRowBlock;
    body(blk, begin, std::min(kRowBlock, rows - begin));
  });
}

// V·S, row blocks of V on the pool.
Eigen::MatrixXd rows_times(const Eigen::Ref<const Eigen::MatrixXd>& v, const Eigen::Ref<const Eigen::MatrixXd>& s) {
  Eigen::MatrixXd out(v.rows(), s.cols());
  on_row_blocks(v.rows(), [&](std::size_t, Eigen::Index begin, Eigen::Index rows) {
    out.middleRows(begin, rows).noalias() = v.middleRows(begin, rows) * s;
  });
  return out;
}

// LU with partial pivoting of a tridiagonal T − σI (diagonal d, off-diagonal e):
// U keeps three diagonals, L one multiplier per step and whether the step swapped
// its two rows. A pivot below `tiny` in magnitude becomes ±tiny, so solving with a
// shift at an eigenvalue gives a large, finite solution.
struct ShiftedTridiagonal {
  std::vector<double> u0, u1, u2, l;
  std::vector<char> swapped;

  ShiftedTridiagonal(const std::vector<double>& d, const std::vector<double>& e, double sigma, double tiny)
      : u0(d.size()), u1(d.size(), 0.0), u2(d.size(), 0.0), l(d.size(), 0.0), swapped(d.size(), 0) {
    const std::size_t k = d.size();
    for (std::size_t i = 0; i < k; ++i) u0[i] = d[i] - sigma;
    for (std::size_t i = 0; i + 1 < k; ++i) u1[i] = e[i];
    for (std::size_t i = 0; i + 1 < k; ++i) {
      // Row i holds u0[i], u1[i]; row i + 1 still holds e[i], u0[i + 1], u1[i + 1].
      const double below = e[i];
      if (std::abs(u0[i]) >= std::abs(below)) {
        l[i] = u0[i] != 0.0 ? below / u0[i] : 0.0;
        u0[i + 1] -= l[i] * u1[i];
      } else {
        swapped[i] = 1;
        l[i] = u0[i] / below;
        const double diagonal = u0[i + 1], next = u1[i + 1], above = u1[i];
        u0[i] = below;
        u1[i] = diagonal;
        u2[i] = next;
        u0[i + 1] = above - l[i] * diagonal;
        u1[i + 1] = -l[i] * next;
      }
    }
    for (double& pivot : u0)
      if (std::abs(pivot) < tiny) pivot = pivot < 0.0 ? -tiny : tiny;
  }

  // x ← (T − σI)⁻¹·x
  void solve(std::vector<double>& x) const {
    const std::size_t k = x.size();
    for (std::size_t i = 0; i + 1 < k; ++i) {
      if (swapped[i] != 0) std::swap(x[i], x[i + 1]);
      x[i + 1] -= l[i] * x[i];
    }
    for (std::size_t i = k; i-- > 0;) {
      double v = x[i];
      if (i + 1 < k) v -= u1[i] * x[i + 1];
      if (i + 2 < k) v -= u2[i] * x[i + 2];
      x[i] = v / u0[i];
    }
  }
};

constexpr int kInverseSteps = 3;
constexpr double kClusterGap = 1e-3;  // of ‖T‖: closer values share an orthogonalised group
constexpr std::uint64_t kInverseSeed = 0x7472696469616700ULL;

}  // namespace

EigenPairs leading_small_pairs(const Eigen::Ref<const Eigen::MatrixXd>& t, std::size_t count) {
  const Eigen::Index k = t.rows();
  EigenPairs out;
  out.vectors.resize(k, static_cast<Eigen::Index>(count));
  if (count == 0) return out;
  const Eigen::Tridiagonalization<Eigen::MatrixXd> tri(t);
  const Eigen::VectorXd diagonal = tri.diagonal();
  const Eigen::VectorXd off = k > 1 ? Eigen::VectorXd(tri.subDiagonal()) : Eigen::VectorXd(0);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> values;
  values.computeFromTridiagonal(diagonal, off, Eigen::EigenvaluesOnly);
  const std::vector<Eigen::Index> order = by_magnitude(values.eigenvalues());

  // Inverse iteration on T scaled to unit 1-norm, the wanted values taken in
  // ascending order: a value within a few ulps of the one before it is nudged
  // apart, and each iterate is orthogonalised against the earlier vectors of its
  // group so that close or equal values still give orthonormal vectors.
  double norm = 0.0;
  for (Eigen::Index i = 0; i < k; ++i) {
    double column = std::abs(diagonal(i));
    if (i > 0) column += std::abs(off(i - 1));
    if (i + 1 < k) column += std::abs(off(i));
    norm = std::max(norm, column);
  }
  std::vector<Eigen::Index> wanted(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count));
  std::sort(wanted.begin(), wanted.end());  // the solver's values ascend with their index
  Eigen::MatrixXd z = Eigen::MatrixXd::Zero(k, static_cast<Eigen::Index>(count));
  if (!(norm > 0.0) || !std::isfinite(norm)) {
    // T is zero (every vector is an eigenvector) or not finite.
    for (std::size_t j = 0; j < count; ++j)
      z(static_cast<Eigen::Index>(wanted[j]), static_cast<Eigen::Index>(j)) = std::isfinite(norm) ? 1.0 : norm;
  } else {
    const auto size = static_cast<std::size_t>(k);
    std::vector<double> d(size), e(size > 0 ? size - 1 : 0);
    for (std::size_t i = 0; i < size; ++i) d[i] = diagonal(static_cast<Eigen::Index>(i)) / norm;
    for (std::size_t i = 0; i + 1 < size; ++i) e[i] = off(static_cast<Eigen::Index>(i)) / norm;
    const double eps = std::numeric_limits<double>::epsilon();
    ChaChaRng rng = seeded_rng(kInverseSeed);
    std::vector<double> x(size);
    std::size_t group = 0;
    double previous = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      double sigma = values.eigenvalues()(wanted[j]) / norm;
      if (j > 0) {
        if (sigma - previous > kClusterGap) group = j;
        sigma = std::max(sigma, previous + 10.0 * eps);
      }
      previous = sigma;
      const ShiftedTridiagonal lu(d, e, sigma, eps);
      for (double& v : x) v = 2.0 * uniform01(rng) - 1.0;
      for (int step = 0; step < kInverseSteps; ++step) {
        lu.solve(x);
        for (std::size_t q = group; q < j; ++q) {
          const auto col = z.col(static_cast<Eigen::Index>(q));
          double dot = 0.0;
          for (std::size_t i = 0; i < size; ++i) dot += col(static_cast<Eigen::Index>(i)) * x[i];
          for (std::size_t i = 0; i < size; ++i) x[i] -= dot * col(static_cast<Eigen::Index>(i));
        }
        double length = 0.0;
        for (double v : x) length += v * v;
        length = std::sqrt(length);
        for (double& v : x) v /= length;
      }
      for (std::size_t i = 0; i < size; ++i) z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x[i];
    }
  }
  z.applyOnTheLeft(tri.matrixQ());
  // Back to the order by magnitude.
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t at =
        static_cast<std::size_t>(std::find(wanted.begin(), wanted.end(), order[j]) - wanted.begin());
    out.values.push_back(values.eigenvalues()(order[j]));
    out.vectors.col(static_cast<Eigen::Index>(j)) = z.col(static_cast<Eigen::Index>(at));
  }
  return out;
}

namespace {

Eigen::MatrixXd serial_orthonormal_basis(const Eigen::Ref<const Eigen::MatrixXd>& y) {
  Eigen::HouseholderQR<Eigen::MatrixXd> qr(y);
  Eigen::MatrixXd q = Eigen::MatrixXd::Identity(y.rows(), y.cols());
  q.applyOnTheLeft(qr.householderQ());
  return q;
}

// A Householder QR taken as a tree on the fixed row blocks: each block's own QR
// (factor, in that block's task, once its rows are final), then one QR of the
// blocks' stacked R factors (finish), and each block's rows of Q as its own Q
// times its rows of the stacked factors' Q (block_q). Stable whatever the rank,
// like one Householder QR of the whole, and the blocks depend on the row count
// only. Needs at least as many rows as columns.
class TreeQr {
 public:
  TreeQr(Eigen::Index rows, Eigen::Index cols) : offset_(row_blocks(rows) + 1, 0), local_(row_blocks(rows)) {
    for (std::size_t blk = 0; blk + 1 < offset_.size(); ++blk)
      offset_[blk + 1] =
          offset_[blk] + std::min(cols, std::min(kRowBlock, rows - static_cast<Eigen::Index>(blk) * kRowBlock));
    stacked_.resize(offset_.back(), cols);
  }

  void factor(std::size_t blk, const Eigen::Ref<const Eigen::MatrixXd>& rows) {
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(rows);
    const Eigen::Index r = height(blk);
    stacked_.middleRows(offset_[blk], r) = qr.matrixQR().topRows(r).triangularView<Eigen::Upper>();
    local_[blk] = Eigen::MatrixXd::Identity(rows.rows(), r);
    local_[blk].applyOnTheLeft(qr.householderQ());
  }

  void finish() {
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(stacked_);
    top_ = Eigen::MatrixXd::Identity(stacked_.rows(), stacked_.cols());
    top_.applyOnTheLeft(qr.householderQ());
    r_ = qr.matrixQR().topRows(stacked_.cols()).triangularView<Eigen::Upper>();
  }
  // The R factor of the whole (after finish).
  const Eigen::MatrixXd& r() const { return r_; }

  void block_q(std::size_t blk, Eigen::Ref<Eigen::MatrixXd> out) const {
    out.noalias() = local_[blk] * top_.middleRows(offset_[blk], height(blk));
  }

 private:
  Eigen::Index height(std::size_t blk) const { return offset_[blk + 1] - offset_[blk]; }

  std::vector<Eigen::Index> offset_;
  std::vector<Eigen::MatrixXd> local_;
  Eigen::MatrixXd stacked_, top_, r_;
};

Eigen::MatrixXd orthonormal_basis(const Eigen::MatrixXd& y) {
  if (row_blocks(y.rows()) < 2 || y.rows() < y.cols()) return serial_orthonormal_basis(y);
  TreeQr qr(y.rows(), y.cols());
  on_row_blocks(y.rows(), [&](std::size_t blk, Eigen::Index begin, Eigen::Index len) {
    qr.factor(blk, y.middleRows(begin, len));
  });
  qr.finish();
  Eigen::MatrixXd q(y.rows(), y.cols());
  on_row_blocks(y.rows(), [&](std::size_t blk, Eigen::Index begin, Eigen::Index len) {
    qr.block_q(blk, q.middleRows(begin, len));
  });
  return q;
}

// The Ritz pairs of the basis V from T = VᵀAV, the b of largest |θ| (s holds
// their coordinates in V), and whether the first m have residuals below
// kResidual·|θ₀|. With the basis fully reorthogonalised, AV = VT + F where F is
// the newest block's part outside the basis, W = Q·R, in the last b columns: the
// residual of V·s has V·(Ts − θs) inside the basis and W·s_last = Q·R·s_last
// outside it, for the last b coordinates of s, so no check reads an n-sized
// matrix.
struct RitzPairs {
  Eigen::MatrixXd coordinates;
  Eigen::VectorXd values;
  bool converged = true;
};

RitzPairs rayleigh_ritz(const Eigen::Ref<const Eigen::MatrixXd>& t, const Eigen::MatrixXd& r, std::size_t m,
                        Eigen::Index b) {
  EigenPairs small = leading_small_pairs(t, static_cast<std::size_t>(b));
  RitzPairs out;
  out.values = Eigen::Map<const Eigen::VectorXd>(small.values.data(), b);
  out.coordinates = std::move(small.vectors);
  const double scale = std::abs(out.values(0));
  if (scale > 1e-300) {
    for (std::size_t j = 0; j < m && out.converged; ++j) {
      const auto c = static_cast<Eigen::Index>(j);
      const auto coordinates = out.coordinates.col(c);
      const double outside = (r * coordinates.tail(r.cols())).squaredNorm();
      const double inside = (t * coordinates - out.values(c) * coordinates).squaredNorm();
      out.converged = std::sqrt(inside + outside) <= kResidual * scale;
    }
  }
  return out;
}

}  // namespace

EigenPairs leading_symmetric_pairs(const Eigen::Ref<const Eigen::MatrixXd>& a, std::size_t m) {
  internal::prepare_blas();
  const auto n = static_cast<std::size_t>(a.rows());
  if (m == 0) return {{}, Eigen::MatrixXd(a.rows(), 0)};
  // A narrow block and a deep basis: the Krylov degree per cycle, not the block
  // width, drives convergence. The basis grows until the pairs converge, checked
  // from kFirstCheck blocks on every kCheckEvery blocks (each check solves the
  // small problem on one thread, beside the next block's growth), and restarts
  // from the leading Ritz vectors only when it is full.
  const std::size_t block = std::max<std::size_t>(m + 3, 8);
  const std::size_t basis = std::min(n / 3, kMaxBlocks * block);
  if (n < kDenseBelow || basis < 2 * block) return dense_pairs(a, m);

  ChaChaRng rng = seeded_rng(kStartSeed);
  Eigen::MatrixXd start(a.rows(), static_cast<Eigen::Index>(block));
  for (Eigen::Index i = 0; i < start.rows(); ++i)
    for (Eigen::Index j = 0; j < start.cols(); ++j) start(i, j) = standard_normal(rng);
  Eigen::MatrixXd q = orthonormal_basis(start);
  const auto b = static_cast<Eigen::Index>(block);
  const auto cap = static_cast<Eigen::Index>(basis);
  Eigen::MatrixXd v(a.rows(), cap), av(a.rows(), cap), t(cap, cap), w(a.rows(), b);
  TreeQr qr(a.rows(), b);
  const auto ldv = static_cast<std::size_t>(v.outerStride()), ldw = static_cast<std::size_t>(w.outerStride());
  const auto width = static_cast<std::size_t>(b);
  std::vector<Eigen::MatrixXd> parts(row_blocks(a.rows()));
  // The parts of Vᵀ·X over the first `cols` basis columns, added in block order.
  const auto add_parts = [&](Eigen::Index cols) {
    Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(cols, b);
    for (const Eigen::MatrixXd& part : parts) sum += part;
    return sum;
  };
  const auto coefficients = [&](std::size_t blk, Eigen::Index begin, Eigen::Index len, Eigen::Index cols,
                                const double* x, std::size_t ldx) {
    parts[blk].resize(cols, b);
    dot_products(v.data() + begin, ldv, static_cast<std::size_t>(cols), static_cast<std::size_t>(len), x + begin, ldx,
                 width, parts[blk].data(), static_cast<std::size_t>(cols));
  };
  const auto subtract = [&](Eigen::Index begin, Eigen::Index len, Eigen::Index cols, double* x, std::size_t ldx,
                            const Eigen::MatrixXd& c) {
    subtract_product(x + begin, ldx, static_cast<std::size_t>(len), width, v.data() + begin, ldv,
                     static_cast<std::size_t>(cols), c.data(), static_cast<std::size_t>(c.rows()));
  };
  // A·V for the block at `col` (already in V), and its coefficients against the
  // basis up to and including it, row block by row block in one pass.
  const auto extend = [&](Eigen::Index col) {
    on_row_blocks(a.rows(), [&](std::size_t blk, Eigen::Index begin, Eigen::Index len) {
      dot_products(a.data() + begin * a.outerStride(), static_cast<std::size_t>(a.outerStride()),
                   static_cast<std::size_t>(len), n, v.data() + col * v.outerStride(), ldv, width,
                   av.data() + col * av.outerStride() + begin, static_cast<std::size_t>(av.outerStride()));
      coefficients(blk, begin, len, col + b, av.data() + col * av.outerStride(), static_cast<std::size_t>(av.outerStride()));
    });
    return add_parts(col + b);
  };
  for (int cycle = 0; cycle < kMaxCycles; ++cycle) {
    // A block Krylov basis from the current start, fully reorthogonalised.
    Eigen::Index filled = b;
    v.leftCols(b) = q;
    Eigen::MatrixXd c = extend(0);
    for (;;) {
      // The newest block's coefficients are the new columns of T = VᵀAV and the
      // first Gram-Schmidt pass of the next block.
      const Eigen::Index last = filled - b;
      t.block(0, last, filled, b) = c;
      t.block(last, 0, b, filled) = c.transpose();
      t.block(last, last, b, b) = 0.5 * (c.bottomRows(b) + c.bottomRows(b).transpose());
      // The next block: the first Gram-Schmidt pass (c) and the tree QR, then a
      // second pass against the basis and the QR again, which removes what the
      // first pass's rounding left of the basis even where the QR rescaled it a
      // lot (a block that is almost inside the basis). Each pass works on its row
      // blocks in one task. The first pass's R also gives the Ritz residuals.
      double* next = v.data() + filled * v.outerStride();
      on_row_blocks(a.rows(), [&](std::size_t blk, Eigen::Index begin, Eigen::Index len) {
        w.middleRows(begin, len) = av.block(begin, last, len, b);
        subtract(begin, len, filled, w.data(), ldw, c);
        qr.factor(blk, w.middleRows(begin, len));
      });
      qr.finish();
      // The rest of the next block: the second pass and QR, and its products.
      const auto grow = [&] {
        on_row_blocks(a.rows(), [&](std::size_t blk, Eigen::Index begin, Eigen::Index len) {
          qr.block_q(blk, v.block(begin, filled, len, b));
          coefficients(blk, begin, len, filled, next, ldv);
        });
        const Eigen::MatrixXd second = add_parts(filled);
        on_row_blocks(a.rows(), [&](std::size_t blk, Eigen::Index begin, Eigen::Index len) {
          subtract(begin, len, filled, next, ldv, second);
          qr.factor(blk, v.block(begin, filled, len, b));
        });
        qr.finish();
        on_row_blocks(a.rows(), [&](std::size_t blk, Eigen::Index begin, Eigen::Index len) {
          qr.block_q(blk, v.block(begin, filled, len, b));
        });
        c = extend(filled);
      };
      const std::size_t blocks = static_cast<std::size_t>(filled / b);
      const bool full = filled + b > cap;
      if (full || (blocks >= kFirstCheck && (blocks - kFirstCheck) % kCheckEvery == 0)) {
        // The check runs on one thread; with more, the next block grows beside it
        // (and is dropped if the check succeeds), which changes no result.
        RitzPairs ritz;
        const Eigen::MatrixXd r = qr.r();
        const bool beside = !full && parallel::thread_count() > 1;
        if (beside) {
          parallel::for_each(2, [&](std::size_t task) {
            if (task == 0) {
              ritz = rayleigh_ritz(t.topLeftCorner(filled, filled), r, m, b);
            } else {
              grow();
            }
          });
        } else {
          ritz = rayleigh_ritz(t.topLeftCorner(filled, filled), r, m, b);
        }
        if (ritz.converged) {
          EigenPairs out;
          out.vectors = rows_times(v.leftCols(filled), ritz.coordinates.leftCols(static_cast<Eigen::Index>(m)));
          for (std::size_t j = 0; j < m; ++j) out.values.push_back(ritz.values(static_cast<Eigen::Index>(j)));
          return out;
        }
        if (full) {
          // Restart from the leading Ritz vectors.
          q = orthonormal_basis(rows_times(v.leftCols(filled), ritz.coordinates));
          break;
        }
        if (!beside) grow();
      } else {
        grow();
      }
      filled += b;
    }
  }
  return dense_pairs(a, m);
}

}  // namespace rudivir::ml::decomposition_internal
