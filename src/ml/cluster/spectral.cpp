#include "ml/cluster/spectral.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "ml/cluster/internal/krylov_eigen.h"
#include "ml/cluster/internal/pairwise.h"
#include "ml/cluster/internal/symmetric_distances.h"
#include "ml/cluster/kmeans.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

constexpr int kMaxRotations = 100;
constexpr double kStopBelow = 1e-12;  // the largest off-diagonal magnitude that ends the rotations
constexpr std::size_t kPivotBand = 64;

struct Pivot {
  double largest = 0.0;
  std::size_t p = 0, q = 1;
};

// The largest-pivot Jacobi method, rotation for rotation; false when the cap is
// reached with an off-diagonal entry still at or above the stop threshold.
bool jacobi(Matrix& l, Matrix& v) {
  const std::size_t n = l.rows;
  std::vector<Pivot> pivots;
  for (int rotation = 0;; ++rotation) {
    // The pivot: bands of rows find their first largest entry at once, and the
    // bands are then compared in row order, which is the scan's own order.
    const std::size_t bands = (n + kPivotBand - 1) / kPivotBand;
    pivots.assign(bands, Pivot{});
    parallel::for_each(bands, [&](std::size_t band) {
      Pivot& best = pivots[band];
      for (std::size_t i = band * kPivotBand; i < std::min(n, (band + 1) * kPivotBand); ++i) {
        const double* row = l.data.data() + i * n;
        for (std::size_t j = i + 1; j < n; ++j) {
          const double m = std::fabs(row[j]);
          if (m > best.largest) best = {m, i, j};
        }
      }
    });
    std::size_t p = 0, q = 1;
    double largest = 0.0;
    for (const Pivot& band : pivots)
      if (band.largest > largest) {
        largest = band.largest;
        p = band.p;
        q = band.q;
      }
    if (largest < kStopBelow) return true;
    if (rotation == kMaxRotations) return false;
    const double a = l(p, p), b = l(q, q), c0 = l(p, q);
    const double theta = std::fabs(a - b) < 1e-30 ? 0.7853981633974483 : 0.5 * std::atan(2.0 * c0 / (a - b));
    const double c = std::cos(theta), s = std::sin(theta);
    for (std::size_t m = 0; m < n; ++m) {
      if (m == p || m == q) continue;
      const double lp = l(p, m), lq = l(q, m);
      l(p, m) = l(m, p) = c * lp + s * lq;
      l(q, m) = l(m, q) = c * lq - s * lp;
    }
    l(p, p) = c * c * a + 2.0 * c * s * c0 + s * s * b;
    l(q, q) = s * s * a - 2.0 * c * s * c0 + c * c * b;
    l(p, q) = l(q, p) = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double vp = v(k, p), vq = v(k, q);
      v(k, p) = c * vp + s * vq;
      v(k, q) = c * vq - s * vp;
    }
  }
}

// A rotation changes only rows and columns p and q, so an entry at or above the
// stop threshold whose row and column no rotation reaches keeps its value. The
// capped rotations reach at most twice their count of indices: when more such
// entries than that sit on pairwise distinct indices (found greedily), one of
// them is left and the rotations cannot finish.
bool rotations_may_finish(const Matrix& l) {
  const std::size_t n = l.rows;
  std::vector<bool> paired(n, false);
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (paired[i]) continue;
    const double* row = l.data.data() + i * n;
    for (std::size_t j = i + 1; j < n; ++j)
      if (!paired[j] && std::fabs(row[j]) >= kStopBelow) {
        paired[i] = paired[j] = true;
        if (++pairs > 2 * static_cast<std::size_t>(kMaxRotations)) return false;
        break;
      }
  }
  return true;
}

// The rotations' eigenpairs, or nothing when the rotation cap is reached first.
std::optional<SymmetricEigen> rotated_eigen(const Matrix& symmetric) {
  const std::size_t n = symmetric.rows;
  if (!rotations_may_finish(symmetric)) return std::nullopt;
  Matrix l = symmetric;
  Matrix v(n, n);
  for (std::size_t i = 0; i < n; ++i) v(i, i) = 1.0;
  if (n >= 2 && !jacobi(l, v)) return std::nullopt;
  SymmetricEigen out;
  out.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.values[i] = l(i, i);
  out.vectors = std::move(v);
  out.jacobi_converged = true;
  return out;
}

}  // namespace

SymmetricEigen spectral_eigen(const Matrix& symmetric) {
  if (std::optional<SymmetricEigen> rotated = rotated_eigen(symmetric)) return std::move(*rotated);
  // The rotation cap left the matrix far from diagonal: solve the original exactly.
  return cluster_internal::direct_eigenpairs(symmetric);
}

std::expected<FittedSpectralClustering, MlError> SpectralClustering::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  const std::size_t n = x.rows;
  if (n_clusters == 0 || n_clusters > n) return std::unexpected(n_clusters_out_of_range(n, n_clusters));
  if (!(gamma > 0.0)) return std::unexpected(MlError::invalid_parameter("gamma", "must be > 0"));
  const auto k = static_cast<std::size_t>(n_clusters);
  cluster_internal::check_square_matrices(n, 4);  // affinity, Laplacian, its copy, vectors
  FittedSpectralClustering out;
  out.affinity = Matrix(n, n);
  Matrix& a = out.affinity;
  cluster_internal::symmetric_distances(x, cluster_internal::PairValue::kGaussian, a.data.data(), gamma);
  for (std::size_t i = 0; i < n; ++i) a(i, i) = 0.0;
  constexpr std::size_t kRowsPerTask = 16;
  std::vector<double> scale(n);
  parallel::for_each_chunk(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double d = 0.0;
      for (std::size_t j = 0; j < n; ++j) d += a(i, j);
      scale[i] = d > 0.0 ? 1.0 / std::sqrt(d) : 0.0;
    }
  });
  Matrix lap(n, n);
  parallel::for_each_chunk(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < n; ++j) lap(i, j) = i == j ? 1.0 : -scale[i] * a(i, j) * scale[j];
  });
  // The rotations when they finish within their cap; otherwise only the wanted
  // eigenpairs of the same matrix, already ascending.
  std::optional<SymmetricEigen> rotated = rotated_eigen(lap);
  const SymmetricEigen eig = rotated ? std::move(*rotated) : cluster_internal::smallest_eigenpairs(lap, k);
  std::vector<std::size_t> order(eig.values.size());
  std::iota(order.begin(), order.end(), 0);
  if (eig.jacobi_converged)
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t l, std::size_t r) { return eig.values[l] < eig.values[r]; });
  out.embedding = Matrix(n, k);
  for (std::size_t i = 0; i < n; ++i) {
    double norm = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      out.embedding(i, j) = eig.vectors(i, order[j]);
      norm += out.embedding(i, j) * out.embedding(i, j);
    }
    norm = std::sqrt(norm);
    if (norm > 1e-15)
      for (std::size_t j = 0; j < k; ++j) out.embedding(i, j) /= norm;
  }
  KMeans km;
  km.random_state = random_state;
  km.n_clusters = n_clusters;
  km.max_iter = 300;
  km.tol = 1e-6;
  km.n_init = 10;
  auto fitted = km.fit(out.embedding.view());
  if (!fitted) return std::unexpected(fitted.error());
  out.labels = std::move(fitted->labels);
  return out;
}

}  // namespace rudivir::ml
