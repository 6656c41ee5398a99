#include "ml/decomposition/internal/symmetric_eigen.h"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/linalg/internal/eigen_bridge.h"

namespace rudivir::ml::decomposition_internal {

namespace {

constexpr std::size_t kDenseBelow = 160;
constexpr int kMaxCycles = 40;
constexpr double kResidual = 1e-12;
constexpr std::uint64_t kStartSeed = 0x6b65726e656c7063ULL;
constexpr Eigen::Index kRowBlock = 128;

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

using Lanes = double __attribute__((vector_size(16)));

double lane_sum(Lanes v) { return v[0] + v[1]; }

// Rows [begin, end) of A·Q for a symmetric A: row i is column i of A (contiguous),
// taken three rows against four columns of Q at a time, two lanes of partial sums
// per entry, so each load of Q serves three rows. Unlike a general product this
// never repacks A, which for a narrow Q cost as much as the multiplications.
constexpr std::size_t kTileRows = 3;

void symmetric_rows_times(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::MatrixXd& q, std::size_t begin,
                          std::size_t end, Eigen::MatrixXd& y) {
  const auto n = static_cast<std::size_t>(a.rows());
  const auto cols = static_cast<std::size_t>(q.cols());
  const std::size_t even = n & ~std::size_t{1};
  for (std::size_t i = begin; i < end; i += kTileRows) {
    const std::size_t tile = std::min<std::size_t>(kTileRows, end - i);
    const double* row[kTileRows];
    for (std::size_t r = 0; r < kTileRows; ++r)
      row[r] = a.data() + static_cast<std::ptrdiff_t>(i + std::min(r, tile - 1)) * a.outerStride();
    for (std::size_t c0 = 0; c0 < cols; c0 += 4) {
      const std::size_t width = std::min<std::size_t>(4, cols - c0);
      const double* qc[4];
      for (std::size_t t = 0; t < 4; ++t)
        qc[t] = q.data() + static_cast<std::ptrdiff_t>((c0 + std::min(t, width - 1)) * n);
      Lanes acc[kTileRows][4] = {};
      for (std::size_t j = 0; j < even; j += 2) {
        Lanes av[kTileRows];
        for (std::size_t r = 0; r < kTileRows; ++r) std::memcpy(&av[r], row[r] + j, sizeof av[r]);
        for (std::size_t t = 0; t < 4; ++t) {
          Lanes qv;
          std::memcpy(&qv, qc[t] + j, sizeof qv);
          for (std::size_t r = 0; r < kTileRows; ++r) acc[r][t] += av[r] * qv;
        }
      }
      for (std::size_t r = 0; r < tile; ++r)
        for (std::size_t t = 0; t < width; ++t) {
          double sum = lane_sum(acc[r][t]);
          if (even < n) sum += row[r][even] * qc[t][even];
          y(static_cast<Eigen::Index>(i + r), static_cast<Eigen::Index>(c0 + t)) = sum;
        }
    }
  }
}

// A·Q on row blocks of the pool; the blocks depend on the shape only.
Eigen::MatrixXd times(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::MatrixXd& q) {
  Eigen::MatrixXd y(a.rows(), q.cols());
  const auto rows = static_cast<std::size_t>(a.rows());
  parallel::for_each_chunk(rows, static_cast<std::size_t>(kRowBlock), [&](std::size_t begin, std::size_t end) {
    symmetric_rows_times(a, q, begin, end, y);
  });
  return y;
}

Eigen::MatrixXd orthonormal_basis(const Eigen::MatrixXd& y) {
  Eigen::HouseholderQR<Eigen::MatrixXd> qr(y);
  Eigen::MatrixXd q = Eigen::MatrixXd::Identity(y.rows(), y.cols());
  q.applyOnTheLeft(qr.householderQ());
  return q;
}

}  // namespace

EigenPairs leading_symmetric_pairs(const Eigen::Ref<const Eigen::MatrixXd>& a, std::size_t m) {
  internal::prepare_blas();
  const auto n = static_cast<std::size_t>(a.rows());
  if (m == 0) return {{}, Eigen::MatrixXd(a.rows(), 0)};
  // A narrow block and a deep basis: the Krylov degree per cycle, not the block
  // width, drives convergence, so most fits end after one or two cycles.
  const std::size_t block = std::max<std::size_t>(m + 3, 8);
  const std::size_t basis = std::min(n / 3, 16 * block);
  if (n < kDenseBelow || basis < 2 * block) return dense_pairs(a, m);

  ChaChaRng rng = seeded_rng(kStartSeed);
  Eigen::MatrixXd start(a.rows(), static_cast<Eigen::Index>(block));
  for (Eigen::Index i = 0; i < start.rows(); ++i)
    for (Eigen::Index j = 0; j < start.cols(); ++j) start(i, j) = standard_normal(rng);
  Eigen::MatrixXd q = orthonormal_basis(start);
  const auto b = static_cast<Eigen::Index>(block);
  Eigen::MatrixXd v(a.rows(), static_cast<Eigen::Index>(basis)), av(a.rows(), static_cast<Eigen::Index>(basis));
  for (int cycle = 0; cycle < kMaxCycles; ++cycle) {
    // A block Krylov basis from the current start, fully reorthogonalised.
    Eigen::Index filled = b;
    v.leftCols(b) = q;
    av.leftCols(b) = times(a, q);
    while (filled + b <= static_cast<Eigen::Index>(basis)) {
      Eigen::MatrixXd w = av.middleCols(filled - b, b);
      for (int pass = 0; pass < 2; ++pass) w -= v.leftCols(filled) * (v.leftCols(filled).transpose() * w);
      Eigen::MatrixXd next = orthonormal_basis(w);
      next -= v.leftCols(filled) * (v.leftCols(filled).transpose() * next);
      next = orthonormal_basis(next);
      v.middleCols(filled, b) = next;
      av.middleCols(filled, b) = times(a, next);
      filled += b;
    }
    // Rayleigh-Ritz over the basis.
    Eigen::MatrixXd t = v.leftCols(filled).transpose() * av.leftCols(filled);
    t = 0.5 * (t + t.transpose()).eval();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> small(t, Eigen::ComputeEigenvectors);
    const std::vector<Eigen::Index> order = by_magnitude(small.eigenvalues());
    Eigen::MatrixXd s(filled, b);
    Eigen::VectorXd theta(b);
    for (Eigen::Index j = 0; j < b; ++j) {
      s.col(j) = small.eigenvectors().col(order[static_cast<std::size_t>(j)]);
      theta(j) = small.eigenvalues()(order[static_cast<std::size_t>(j)]);
    }
    const Eigen::MatrixXd ritz = v.leftCols(filled) * s;
    const Eigen::MatrixXd a_ritz = av.leftCols(filled) * s;
    const double scale = std::abs(theta(0));
    bool converged = true;
    if (scale > 1e-300) {
      for (std::size_t j = 0; j < m && converged; ++j) {
        const auto c = static_cast<Eigen::Index>(j);
        converged = (a_ritz.col(c) - theta(c) * ritz.col(c)).norm() <= kResidual * scale;
      }
    }
    if (converged) {
      EigenPairs out;
      out.vectors = ritz.leftCols(static_cast<Eigen::Index>(m));
      for (std::size_t j = 0; j < m; ++j) out.values.push_back(theta(static_cast<Eigen::Index>(j)));
      return out;
    }
    q = orthonormal_basis(ritz);  // restart from the leading Ritz vectors
  }
  return dense_pairs(a, m);
}

}  // namespace rudivir::ml::decomposition_internal
