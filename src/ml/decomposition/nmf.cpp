#include "ml/decomposition/nmf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/random.h"
#include "ml/decomposition/internal/dense.h"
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
  const Matrix xc = Matrix::copy_of(x);
  for (std::uint64_t count = 0; count < max_iter;) {
    const Matrix a = di::times(w.view().transposed(), xc.view());
    const Matrix wtw = di::times(w.view().transposed(), w.view());
    const Matrix b = di::times(wtw.view(), h.view());
    multiply_update(h, a, b);
    const Matrix c = di::times_transposed(xc.view(), h.view());
    const Matrix wh = di::times(w.view(), h.view());
    const Matrix dm = di::times_transposed(wh.view(), h.view());
    multiply_update(w, c, dm);
    const Matrix residual = di::times(w.view(), h.view());
    double err = 0.0;
    for (std::size_t i = 0; i < xc.data.size(); ++i) {
      const double r = xc.data[i] - residual.data[i];
      err += r * r;
    }
    err = std::sqrt(err);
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
