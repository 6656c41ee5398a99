#include "ml/cluster/internal/krylov_eigen.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/linalg/internal/eigen_bridge.h"

namespace rudivir::ml::cluster_internal {
namespace {

using Eigen::Index;

constexpr double kResidualTolerance = 1e-10;
constexpr std::size_t kBandRows = 256;
constexpr std::uint64_t kStartSeed = 0x6b72796c6f76ULL;

// Signs each column so that its first largest-magnitude entry is positive and
// copies it into out (row-major n x columns).
Matrix signed_columns(const Eigen::MatrixXd& v, Index columns) {
  const Index n = v.rows();
  Matrix out(static_cast<std::size_t>(n), static_cast<std::size_t>(columns));
  for (Index j = 0; j < columns; ++j) {
    Index at = 0;
    for (Index i = 1; i < n; ++i)
      if (std::fabs(v(i, j)) > std::fabs(v(at, j))) at = i;
    const double sign = v(at, j) < 0.0 ? -1.0 : 1.0;
    for (Index i = 0; i < n; ++i) out(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = sign * v(i, j);
  }
  return out;
}

// Orthonormalises column c of q against columns [0, c) (classical Gram-Schmidt,
// twice); false when little of it is left.
bool orthonormalise(Eigen::MatrixXd& q, Index c) {
  auto w = q.col(c);
  const double before = w.norm();
  if (!(before > 0.0)) return false;
  for (int pass = 0; pass < 2; ++pass) {
    if (c == 0) break;
    const Eigen::VectorXd h = q.leftCols(c).transpose() * w;
    w.noalias() -= q.leftCols(c) * h;
  }
  const double after = w.norm();
  if (!(after > 1e-8 * before)) return false;
  w /= after;
  return true;
}

}  // namespace

SymmetricEigen direct_eigenpairs(const Matrix& symmetric) {
  internal::prepare_blas();
  const auto n = static_cast<Index>(symmetric.rows);
  const Eigen::MatrixXd a = internal::ConstRowMajorMap(symmetric.data.data(), n, n);
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(a);
  SymmetricEigen out;
  out.values.assign(solver.eigenvalues().data(), solver.eigenvalues().data() + n);
  out.vectors = signed_columns(solver.eigenvectors(), n);
  return out;
}

SymmetricEigen smallest_eigenpairs(const Matrix& symmetric, std::size_t count) {
  const std::size_t n = symmetric.rows;
  const std::size_t block = std::min(n, count + 4);
  const std::size_t cap = std::min(n, std::max<std::size_t>(20 * block, 400));
  auto cut = [count](SymmetricEigen all) {
    all.values.resize(count);
    Matrix v(all.vectors.rows, count);
    for (std::size_t i = 0; i < v.rows; ++i)
      for (std::size_t j = 0; j < count; ++j) v(i, j) = all.vectors(i, j);
    all.vectors = std::move(v);
    return all;
  };
  if (count == 0 || n < 4 * block || cap < 3 * block) return cut(direct_eigenpairs(symmetric));
  internal::prepare_blas();
  const auto nn = static_cast<Index>(n);
  // Symmetric: the row-major storage read column-major is the same matrix.
  const Eigen::Map<const Eigen::MatrixXd> a(symmetric.data.data(), nn, nn);
  Eigen::MatrixXd q(nn, static_cast<Index>(cap));
  Eigen::MatrixXd aq(nn, static_cast<Index>(cap));
  ChaChaRng rng = ChaChaRng::from_seed(kStartSeed, kEstimatorRounds);
  auto fill_random = [&](Index c) {
    for (Index i = 0; i < nn; ++i) q(i, c) = standard_normal(rng);
  };
  // Appends a column (already written at `c`), replaced by random vectors while
  // it is (nearly) in the span of the earlier ones.
  auto append = [&](Index c) {
    for (int attempt = 0; !orthonormalise(q, c); ++attempt) {
      if (attempt == 8) return false;
      fill_random(c);
    }
    return true;
  };
  // aq[:, first, first + width) = A q[:, first, first + width), in fixed bands of rows.
  auto multiply = [&](Index first, Index width) {
    const std::size_t bands = (n + kBandRows - 1) / kBandRows;
    parallel::for_each(bands, [&](std::size_t band) {
      const auto r0 = static_cast<Index>(band * kBandRows);
      const Index rows = std::min<Index>(static_cast<Index>(kBandRows), nn - r0);
      aq.block(r0, first, rows, width).noalias() = a.middleRows(r0, rows) * q.middleCols(first, width);
    });
  };
  const auto b = static_cast<Index>(block);
  const auto k = static_cast<Index>(count);
  Index columns = 0;
  for (Index c = 0; c < b; ++c, ++columns) {
    fill_random(c);
    if (!append(c)) return cut(direct_eigenpairs(symmetric));
  }
  multiply(0, b);
  for (Index blocks = 1;; ++blocks) {
    // Rayleigh-Ritz on the subspace (checked every block while it is small, then
    // every other block).
    if (columns <= 8 * b || blocks % 2 == 0) {
      Eigen::MatrixXd h = q.leftCols(columns).transpose() * aq.leftCols(columns);
      h = 0.5 * (h + h.transpose()).eval();
      const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(h);
      const Eigen::MatrixXd s = ritz.eigenvectors().leftCols(k);
      const Eigen::VectorXd theta = ritz.eigenvalues().head(k);
      const Eigen::MatrixXd y = q.leftCols(columns) * s;
      const Eigen::MatrixXd residual = aq.leftCols(columns) * s - y * theta.asDiagonal();
      bool converged = true;
      for (Index j = 0; j < k && converged; ++j) converged = residual.col(j).norm() <= kResidualTolerance;
      if (converged) {
        SymmetricEigen out;
        out.values.assign(theta.data(), theta.data() + k);
        out.vectors = signed_columns(y, k);
        return out;
      }
    }
    if (static_cast<std::size_t>(columns + b) > cap) return cut(direct_eigenpairs(symmetric));
    // The next block: A times the newest block, orthogonalised.
    const Index newest = columns - b;
    for (Index c = 0; c < b; ++c) {
      q.col(columns) = aq.col(newest + c);
      if (!append(columns)) return cut(direct_eigenpairs(symmetric));
      ++columns;
    }
    multiply(columns - b, b);
  }
}

}  // namespace rudivir::ml::cluster_internal
