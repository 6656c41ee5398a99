#include "ml/decomposition/nmf.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/internal/eigen_bridge.h"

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

constexpr std::size_t kTileRows = 256;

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

// One pass over X in row tiles. With h set, each tile first updates its rows of W,
// W ← W·(X·Hᵀ) / ((W·H)·Hᵀ + ε) (W·H from the rows before the update), and adds
// its part of ‖X − W·H‖² with the updated rows; then, with or without h, it adds
// its rows' WᵀX and WᵀW. The rows of W are independent, so tiles run on the pool;
// partial sums are kept per stripe and added in stripe order.
Gram sweep(const Matrix& x, Matrix& w, const Matrix* h, const Stripes& stripes) {
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using internal::ConstRowMajorMap;
  using internal::RowMajorMap;
  internal::prepare_blas();
  const auto n = x.rows, m = x.cols, k = w.cols;
  const auto ek = static_cast<Eigen::Index>(k), em = static_cast<Eigen::Index>(m);
  std::vector<Gram> parts(stripes.count);
  parallel::for_each(stripes.count, [&](std::size_t s) {
    Gram& part = parts[s];
    RowMajor wtx = RowMajor::Zero(ek, em), wtw = RowMajor::Zero(ek, ek);
    RowMajor c, wh, d;
    const std::size_t first = s * stripes.rows, last = std::min(n, first + stripes.rows);
    for (std::size_t r0 = first; r0 < last; r0 += kTileRows) {
      const auto b = static_cast<Eigen::Index>(std::min(last, r0 + kTileRows) - r0);
      const ConstRowMajorMap xb(x.data.data() + r0 * m, b, em);
      RowMajorMap wb(w.data.data() + r0 * k, b, ek);
      if (h != nullptr) {
        const ConstRowMajorMap hm(h->data.data(), ek, em);
        c.noalias() = xb * hm.transpose();
        wh.noalias() = wb * hm;
        d.noalias() = wh * hm.transpose();
        wb.array() *= c.array() / (d.array() + kEpsilon);
        wh.noalias() = wb * hm;
        part.residual += (xb - wh).squaredNorm();
      }
      wtx.noalias() += wb.transpose() * xb;
      wtw.noalias() += wb.transpose() * wb;
    }
    part.wtx = internal::to_matrix(wtx);
    part.wtw = internal::to_matrix(wtw);
  });
  Gram out{Matrix(k, m), Matrix(k, k), 0.0};
  for (const Gram& part : parts) {
    for (std::size_t i = 0; i < out.wtx.data.size(); ++i) out.wtx.data[i] += part.wtx.data[i];
    for (std::size_t i = 0; i < out.wtw.data.size(); ++i) out.wtw.data[i] += part.wtw.data[i];
    out.residual += part.residual;
  }
  return out;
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
  const Matrix xc = max_iter == 0 ? Matrix() : Matrix::copy_of(x);
  const Stripes stripes = stripes_of(n, k);
  Gram gram;
  if (max_iter > 0) gram = sweep(xc, w, nullptr, stripes);
  for (std::uint64_t count = 0; count < max_iter;) {
    // H ← H·(WᵀX) / ((WᵀW)·H + ε), then W and the error in one pass over X.
    const Matrix b = di::times(gram.wtw.view(), h.view());
    multiply_update(h, gram.wtx, b);
    gram = sweep(xc, w, &h, stripes);
    const double err = std::sqrt(gram.residual);
    ++count;
    model.reconstruction_err = err;
    model.n_iter = count;
    const double rel = std::abs(prev - err) / (prev + kEpsilon);
    if (rel < tol) break;
    prev = err;
  }
  model.components = std::move(h);
  model.w = std::move(w);
  model.n_features = m;
  model.n_components = n_components;
  return model;
}

std::expected<Matrix, MlError> FittedNMF::transform(MatrixView x) const {
  if (auto signs = check_non_negative(x, "NMF transform input"); !signs) return std::unexpected(signs.error());
  if (x.cols != n_features) return std::unexpected(di::feature_mismatch(n_features, x.cols));
  const std::size_t rows = x.rows, k = static_cast<std::size_t>(n_components);
  const double mean = sum_of(x) / (static_cast<double>(rows) * static_cast<double>(x.cols));
  const double root = std::sqrt(mean);
  const double start = (std::isnan(root) ? kEpsilon : std::max(root, kEpsilon)) / std::sqrt(static_cast<double>(k));
  Matrix w(rows, k, start);
  const Matrix xc = Matrix::copy_of(x);
  const Matrix num = di::times_transposed(xc.view(), components.view());
  for (int update = 0; update < 100; ++update) {
    const Matrix wh = di::times(w.view(), components.view());
    const Matrix den = di::times_transposed(wh.view(), components.view());
    multiply_update(w, num, den);
  }
  return w;
}

}  // namespace rudivir::ml
