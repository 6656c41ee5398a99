#include "ml/linalg/internal/bidiagonal_svd.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <vector>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::internal {

namespace {

// (a, b) ← (c·a + s·b, c·b − s·a) over n entries: a rotation of two columns of V.
RUDIVIR_VECTOR_LOOP void rotate(double* a, double* b, std::size_t n, double c, double s) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    a[i] = c * x + s * y;
    b[i] = c * y - s * x;
  }
}

// c, s and r with c·f + s·g = r and c·g − s·f = 0. The bidiagonal is scaled to
// norm 1, so the squares overflow never; a sum that underflows takes hypot.
void givens(double f, double g, double& c, double& s, double& r) {
  if (g == 0.0) {
    c = 1.0;
    s = 0.0;
    r = f;
    return;
  }
  if (f == 0.0) {
    c = 0.0;
    s = 1.0;
    r = g;
    return;
  }
  const double sum = f * f + g * g;
  r = sum > 1e-290 ? std::sqrt(sum) : std::hypot(f, g);
  c = f / r;
  s = g / r;
}

// An upper bidiagonal B (diagonal d, superdiagonal e) with the matrix V whose
// columns take the right rotations.
class Bidiagonal {
 public:
  Bidiagonal(std::vector<double> d, std::vector<double> e, Eigen::MatrixXd& v)
      : d_(std::move(d)), e_(std::move(e)), v_(v), n_(d_.size()) {}

  // Runs the iteration until every superdiagonal entry is negligible; false when
  // it takes more steps than any ordinary matrix needs.
  bool diagonalise() {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    // ‖B‖ is 1 after scaling: a diagonal entry below eps is zero for the
    // backward error, and is treated as zero.
    constexpr double kZero = eps;
    const std::size_t limit = 6 * n_ * n_ + 10;
    std::size_t steps = 0;
    std::size_t q = n_ - 1;
    while (true) {
      for (std::size_t i = 0; i < q; ++i)
        if (std::abs(e_[i]) <= eps * (std::abs(d_[i]) + std::abs(d_[i + 1]))) e_[i] = 0.0;
      while (q > 0 && e_[q - 1] == 0.0) --q;
      if (q == 0) return true;
      std::size_t p = q - 1;
      while (p > 0 && e_[p - 1] != 0.0) --p;
      if (++steps > limit) return false;
      // Blocks p…q has no zero superdiagonal entry; a zero on its diagonal splits
      // it first.
      bool split = false;
      for (std::size_t i = p; i < q && !split; ++i) {
        if (std::abs(d_[i]) <= kZero) {
          clear_row(i, q);
          split = true;
        }
      }
      if (!split && std::abs(d_[q]) <= kZero) {
        clear_column(p, q);
        split = true;
      }
      if (!split) chase(p, q);
    }
  }

  std::vector<double>& values() { return d_; }

 private:
  // d[i] = 0 with i < q: rotations of rows i and j = i+1…q (left ones, which
  // only U would take) move e[i] down the row until it leaves the block.
  void clear_row(std::size_t i, std::size_t q) {
    d_[i] = 0.0;
    double f = e_[i];
    e_[i] = 0.0;
    double c, s, r;
    for (std::size_t j = i + 1; j <= q; ++j) {
      givens(d_[j], f, c, s, r);
      d_[j] = r;
      if (j < q) {
        f = -s * e_[j];
        e_[j] *= c;
      }
    }
  }

  // d[q] = 0: rotations of columns j = q−1…p and q move e[q−1] up the column
  // until it leaves the block.
  void clear_column(std::size_t p, std::size_t q) {
    d_[q] = 0.0;
    double f = e_[q - 1];
    e_[q - 1] = 0.0;
    double c, s, r;
    for (std::size_t j = q; j-- > p;) {
      givens(d_[j], f, c, s, r);
      d_[j] = r;
      rotate_v(j, q, c, s);
      if (j > p) {
        f = -s * e_[j - 1];
        e_[j - 1] *= c;
      }
    }
  }

  // One implicit QR step on the block p…q with the Wilkinson shift of the
  // trailing 2×2 block of BᵀB: a right rotation makes a bulge below the
  // diagonal, a left one moves it above, down to the end of the block.
  void chase(std::size_t p, std::size_t q) {
    const double dq = d_[q], dm = d_[q - 1], em = e_[q - 1], el = q - 1 > p ? e_[q - 2] : 0.0;
    const double t11 = dm * dm + el * el, t12 = dm * em, t22 = dq * dq + em * em;
    const double delta = 0.5 * (t11 - t22);
    const double root = std::sqrt(delta * delta + t12 * t12);
    const double denominator = delta + (delta >= 0.0 ? root : -root);
    const double mu = denominator != 0.0 ? t22 - t12 * t12 / denominator : t22;
    double y = d_[p] * d_[p] - mu, z = d_[p] * e_[p];
    double c, s, r;
    for (std::size_t k = p; k < q; ++k) {
      givens(y, z, c, s, r);
      if (k > p) e_[k - 1] = r;
      const double dk = c * d_[k] + s * e_[k], ek = c * e_[k] - s * d_[k];
      const double below = s * d_[k + 1], dn = c * d_[k + 1];
      rotate_v(k, k + 1, c, s);
      givens(dk, below, c, s, r);
      d_[k] = r;
      e_[k] = c * ek + s * dn;
      d_[k + 1] = c * dn - s * ek;
      if (k + 1 < q) {
        y = e_[k];
        z = s * e_[k + 1];
        e_[k + 1] *= c;
      }
    }
  }

  void rotate_v(std::size_t a, std::size_t b, double c, double s) {
    rotate(v_.col(static_cast<Eigen::Index>(a)).data(), v_.col(static_cast<Eigen::Index>(b)).data(),
           static_cast<std::size_t>(v_.rows()), c, s);
  }

  std::vector<double> d_, e_;
  Eigen::MatrixXd& v_;
  std::size_t n_;
};

}  // namespace

std::optional<RightSvd> right_svd(const Eigen::MatrixXd& a) {
  const Eigen::Index n = a.cols();
  RightSvd out;
  if (n == 0) {
    out.v.resize(0, 0);
    return out;
  }
  // Scaled to entries of at most 1, so the reflectors' norms neither overflow
  // nor underflow.
  const double largest = a.cwiseAbs().maxCoeff();
  if (!(largest > 0.0)) {
    out.s = Eigen::VectorXd::Zero(n);
    out.v = Eigen::MatrixXd::Identity(n, n);
    return out;
  }
  Eigen::internal::UpperBidiagonalization<Eigen::MatrixXd> reduced(a / largest);
  // Stored as two rows: the superdiagonal (from column 1) over the diagonal.
  const auto& band = reduced.bidiagonal().coeffs();
  std::vector<double> d(static_cast<std::size_t>(n)), e(static_cast<std::size_t>(n - 1));
  double norm = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    d[static_cast<std::size_t>(i)] = band(1, i);
    if (i + 1 < n) e[static_cast<std::size_t>(i)] = band(0, i + 1);
    norm = std::max(norm, std::abs(d[static_cast<std::size_t>(i)]) +
                              (i + 1 < n ? std::abs(e[static_cast<std::size_t>(i)]) : 0.0));
  }
  Eigen::MatrixXd v = reduced.householderV();
  if (norm > 0.0) {
    for (double& x : d) x /= norm;
    for (double& x : e) x /= norm;
    Bidiagonal b(std::move(d), std::move(e), v);
    if (!b.diagonalise()) return std::nullopt;
    d = std::move(b.values());
  }
  // Non-negative values (a sign moves into V), then non-increasing order, ties by
  // position.
  std::vector<std::size_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (d[i] < 0.0) {
      d[i] = -d[i];
      v.col(static_cast<Eigen::Index>(i)) *= -1.0;
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return d[x] > d[y]; });
  out.s.resize(n);
  out.v.resize(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::size_t from = order[static_cast<std::size_t>(i)];
    out.s(i) = d[from] * norm * largest;
    out.v.col(i) = v.col(static_cast<Eigen::Index>(from));
  }
  return out;
}

}  // namespace rudivir::ml::internal
