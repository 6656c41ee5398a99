#include "ml/decomposition/nmf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/checks.h"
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

// ((s₀ + s₁) + (s₂ + s₃)): a vector of partial sums to one value, in a fixed order.
inline double lane_sum(const Lanes& v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// One stripe of the pass, row by row. With update, each row first updates its W
// entries, w ← w·(x·Hᵀ) / ((w·H)·Hᵀ + ε) (w·H from the row before the update),
// and adds its part of ‖X − W·H‖² with the updated row; then, either way, it adds
// its part of WᵀX and WᵀW. hp is H k×(4·mv) with zero padding; wtx is k×(4·mv).
// Sums over the features run as four lanes of partial sums added by lane_sum;
// the row's data stays in cache for all of it.
RUDIVIR_VECTOR_LOOP void sweep_stripe(const double* x, std::size_t m, double* w, std::size_t k, const double* hp,
                                      std::size_t mv, bool update, std::size_t rows, double* wtx, double* wtw,
                                      double* residual) {
  const std::size_t width = mv * kLaneCount;
  std::vector<double> row(width, 0.0), wh(width), next(k);
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  double stripe_residual = 0.0;
  Lanes xv, hv, sv, acc;
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy_n(x + r * m, m, row.data());
    double* wr = w + r * k;
    if (update) {
      // w·H, feature by feature.
      for (std::size_t v = 0; v < mv; ++v) {
        sv = zero;
        for (std::size_t a = 0; a < k; ++a) {
          std::memcpy(&hv, hp + a * width + v * kLaneCount, sizeof hv);
          sv += wr[a] * hv;
        }
        std::memcpy(&wh[v * kLaneCount], &sv, sizeof sv);
      }
      for (std::size_t a = 0; a < k; ++a) {
        Lanes c = zero, d = zero;
        for (std::size_t v = 0; v < mv; ++v) {
          std::memcpy(&hv, hp + a * width + v * kLaneCount, sizeof hv);
          std::memcpy(&xv, &row[v * kLaneCount], sizeof xv);
          std::memcpy(&sv, &wh[v * kLaneCount], sizeof sv);
          c += xv * hv;
          d += sv * hv;
        }
        next[a] = wr[a] * (lane_sum(c) / (lane_sum(d) + kEpsilon));
      }
      std::copy_n(next.data(), k, wr);
      acc = zero;
      for (std::size_t v = 0; v < mv; ++v) {
        sv = zero;
        for (std::size_t a = 0; a < k; ++a) {
          std::memcpy(&hv, hp + a * width + v * kLaneCount, sizeof hv);
          sv += wr[a] * hv;
        }
        std::memcpy(&xv, &row[v * kLaneCount], sizeof xv);
        const Lanes diff = xv - sv;
        acc += diff * diff;
      }
      stripe_residual += lane_sum(acc);
    }
    for (std::size_t a = 0; a < k; ++a) {
      double* out = wtx + a * width;
      for (std::size_t v = 0; v < mv; ++v) {
        std::memcpy(&xv, &row[v * kLaneCount], sizeof xv);
        std::memcpy(&sv, out + v * kLaneCount, sizeof sv);
        sv += wr[a] * xv;
        std::memcpy(out + v * kLaneCount, &sv, sizeof sv);
      }
      for (std::size_t b = 0; b < k; ++b) wtw[a * k + b] += wr[a] * wr[b];
    }
  }
  *residual = stripe_residual;
}

// One pass over X, its stripes on the pool; each stripe keeps its own partial
// sums, added in stripe order.
Gram sweep(const Matrix& x, Matrix& w, const Matrix* h, const Stripes& stripes) {
  const std::size_t n = x.rows, m = x.cols, k = w.cols, mv = vectors_for(m), width = mv * kLaneCount;
  std::vector<double> hp;
  if (h != nullptr) {
    hp.assign(k * width, 0.0);
    for (std::size_t a = 0; a < k; ++a) std::copy_n(h->data.data() + a * m, m, hp.data() + a * width);
  }
  struct Part {
    std::vector<double> wtx, wtw;
    double residual = 0.0;
  };
  std::vector<Part> parts(stripes.count);
  // About 2·k·m multiply-adds per row for WᵀX and the Gram matrix, 4·k·m more
  // with the update and the error.
  const double per_stripe = static_cast<double>(stripes.rows) * static_cast<double>(k * m) * (h != nullptr ? 6.0 : 2.0);
  di::for_each_grouped(stripes.count, per_stripe, [&](std::size_t s) {
    Part& part = parts[s];
    part.wtx.assign(k * width, 0.0);
    part.wtw.assign(k * k, 0.0);
    const std::size_t first = s * stripes.rows, last = std::min(n, first + stripes.rows);
    sweep_stripe(x.data.data() + first * m, m, w.data.data() + first * k, k, hp.data(), mv, h != nullptr,
                 last - first, part.wtx.data(), part.wtw.data(), &part.residual);
  });
  Gram out{Matrix(k, m), Matrix(k, k), 0.0};
  for (const Part& part : parts) {
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t j = 0; j < m; ++j) out.wtx(a, j) += part.wtx[a * width + j];
    for (std::size_t i = 0; i < out.wtw.data.size(); ++i) out.wtw.data[i] += part.wtw[i];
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
