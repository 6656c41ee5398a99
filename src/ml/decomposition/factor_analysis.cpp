/*
 * Fits a Gaussian factor model by expectation-maximisation and maps new rows to their factors. The
 * fit centres the data, picks a starting ψ and L, and condenses the rows into the Gram matrix G,
 * from which each pass updates L, then ψ, then the log-likelihood that decides when to stop. Fit,
 * likelihood and transform share the same two steps: latent_precision builds M = I + Lᵀ·Ψ⁻¹·L and
 * spd_inverse inverts it. A failed inversion ends the fit or the transform with an error, but
 * makes the likelihood negative infinity.
 */
#include "ml/decomposition/factor_analysis.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ml/core/parallel.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/internal/right_singular.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/internal/eigen_bridge.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

// 1 / max(ψ, 1e-30), a NaN ψ taking the floor.
std::vector<double> inverse_noise(std::span<const double> psi) {
  std::vector<double> out(psi.size());
  for (std::size_t i = 0; i < psi.size(); ++i) out[i] = 1.0 / (psi[i] > 1e-30 ? psi[i] : 1e-30);
  return out;
}

using internal::EigenMatrix;

// Rows per partial Gram sum: the blocks depend on the row count only and are
// added in block order, so G never depends on the thread count.
constexpr Eigen::Index kGramRows = 4096;

// G = Cᵀ·C (p×p) of a column-major C.
EigenMatrix gram_of(const EigenMatrix& c) {
  const Eigen::Index n = c.rows(), p = c.cols();
  // Rounds up, with at least one block even for no rows. 10000 rows give 3 blocks of 4096, 4096
  // and 1808 rows.
  const Eigen::Index blocks = std::max<Eigen::Index>(1, (n + kGramRows - 1) / kGramRows);
  std::vector<EigenMatrix> parts(static_cast<std::size_t>(blocks));
  const auto one = [&](std::size_t b) {
    const Eigen::Index begin = static_cast<Eigen::Index>(b) * kGramRows, len = std::min(kGramRows, n - begin);
    // Each task writes its own slot of parts, so the blocks need no lock.
    parts[b].noalias() = c.middleRows(begin, len).transpose() * c.middleRows(begin, len);
  };
  if (blocks == 1) {
    if (n == 0) return EigenMatrix::Zero(p, p);
    one(0);
  } else {
    parallel::for_each(static_cast<std::size_t>(blocks), one);
  }
  for (std::size_t b = 1; b < parts.size(); ++b) parts[0] += parts[b];
  return std::move(parts[0]);
}

// Ψ⁻¹·L (p×k), each row of L scaled by its feature's inverse noise.
EigenMatrix scaled_rows(MatrixView loadings, std::span<const double> psi_inv) {
  EigenMatrix out(static_cast<Eigen::Index>(loadings.rows), static_cast<Eigen::Index>(loadings.cols));
  for (std::size_t i = 0; i < loadings.rows; ++i)
    for (std::size_t j = 0; j < loadings.cols; ++j)
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = loadings(i, j) * psi_inv[i];
  return out;
}

// I_k + Lᵀ·Ψ⁻¹·L for L p×k.
Matrix latent_precision(MatrixView loadings, std::span<const double> psi_inv) {
  // Computes the lower triangle and mirrors it, so M is exactly symmetric. The identity is added
  // last, and since the inverse noise is positive it keeps the diagonal at 1 or more for finite
  // loadings.
  const std::size_t p = loadings.rows, k = loadings.cols;
  Matrix m(k, k);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b <= a; ++b) {
      double s = 0.0;
      for (std::size_t i = 0; i < p; ++i) s += loadings(i, a) * psi_inv[i] * loadings(i, b);
      m(a, b) = s;
      m(b, a) = s;
    }
    m(a, a) += 1.0;
  }
  return m;
}

MlError not_positive_definite() {
  return MlError::numerical("matrix is not positive definite \xE2\x80\x94 cannot invert");
}

}  // namespace

// Factorises A = L·Lᵀ, inverts the triangle L into N row by row, and returns Nᵀ·N. For A = [4 2; 2
// 5], L = [2 0; 1 2] and N = [0.5 0; -0.25 0.5], which gives [0.3125 -0.125; -0.125 0.25].
std::expected<Matrix, MlError> spd_inverse(MatrixView a) {
  const auto l = cholesky(a);
  if (!l) return std::unexpected(not_positive_definite());
  const std::size_t k = a.rows;
  Matrix inv_l(k, k);
  for (std::size_t i = 0; i < k; ++i) {
    inv_l(i, i) = 1.0 / (*l)(i, i);
    for (std::size_t j = 0; j < i; ++j) {
      double s = 0.0;
      // Forward substitution: row i of N uses the rows above it, so i must ascend. The sum starts
      // at j because N is zero above its diagonal.
      for (std::size_t t = j; t < i; ++t) s += (*l)(i, t) * inv_l(t, j);
      inv_l(i, j) = -s / (*l)(i, i);
    }
  }
  // Nᵀ·N
  Matrix out(k, k);
  for (std::size_t a_row = 0; a_row < k; ++a_row)
    for (std::size_t b = 0; b < k; ++b) {
      double s = 0.0;
      // Both columns of N are zero above their diagonal entries, so the terms before max(a_row, b)
      // vanish and are not read.
      for (std::size_t t = std::max(a_row, b); t < k; ++t) s += inv_l(t, a_row) * inv_l(t, b);
      out(a_row, b) = s;
    }
  return out;
}

namespace {

// The log-likelihood of n centred rows whose Gram matrix Xcᵀ·Xc is G: every term
// that reads the data is a quadratic form of G, so no pass over the rows is made.
double gram_log_likelihood(const EigenMatrix& g, std::size_t n, MatrixView loadings, std::span<const double> psi) {
  // Computes -n/2·(f·ln 2π + ln|Σ| + tr(Σ⁻¹·G/n)) for Σ = L·Lᵀ + Ψ without forming Σ. The
  // log-determinant is log_psi + log_m, and the trace is a - b, where a treats the noise as the
  // whole covariance and b takes off the share the factors explain.
  const std::size_t f = loadings.rows, k = loadings.cols;
  const double nn = static_cast<double>(n);
  const std::vector<double> psi_inv = inverse_noise(psi);
  double log_psi = 0.0;
  for (double v : psi) log_psi += std::log(v > 1e-30 ? v : 1e-30);
  const Matrix m = latent_precision(loadings, psi_inv);
  double log_m = 0.0;
  if (k == 1) {
    log_m = std::log(m(0, 0) > 1e-30 ? m(0, 0) : 1e-30);
  } else if (k > 1) {
    // A failed factorisation leaves log_m at 0, which does no harm: spd_inverse below fails on the
    // same m and the function returns negative infinity.
    if (const auto l = cholesky(m.view())) {
      for (std::size_t i = 0; i < k; ++i) log_m += std::log((*l)(i, i) > 1e-30 ? (*l)(i, i) : 1e-30);
      // The determinant is the squared product of the Cholesky diagonal. For m = diag(4, 9) the
      // diagonal is 2, 3 and 2·(ln 2 + ln 3) = ln 36.
      log_m *= 2.0;
    }
  }
  double a = 0.0;
  for (std::size_t j = 0; j < f; ++j) {
    const auto e = static_cast<Eigen::Index>(j);
    a += psi_inv[j] * (g(e, e) / nn);
  }
  // (Xc·Ψ⁻¹·L)ᵀ·(Xc·Ψ⁻¹·L) = (Ψ⁻¹·L)ᵀ·G·(Ψ⁻¹·L).
  const EigenMatrix b_rows = scaled_rows(loadings, psi_inv);
  const EigenMatrix t = b_rows.transpose() * (g * b_rows);
  const auto m_inv = spd_inverse(m.view());
  if (!m_inv) return -std::numeric_limits<double>::infinity();
  // The sum of elementwise products equals the trace of M⁻¹·T/n because both matrices are
  // symmetric.
  double b = 0.0;
  for (std::size_t r = 0; r < k; ++r)
    for (std::size_t c = 0; c < k; ++c)
      b += (*m_inv)(r, c) * (t(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) / nn);
  return -0.5 * nn * (static_cast<double>(f) * kLog2Pi + (log_psi + log_m) + (a - b));
}

}  // namespace

// Expects rows that are already centred; no mean is subtracted here.
double factor_analysis_log_likelihood(MatrixView xc, MatrixView loadings, std::span<const double> psi) {
  return gram_log_likelihood(gram_of(internal::to_eigen(xc)), xc.rows, loadings, psi);
}

std::expected<FittedFactorAnalysis, MlError> FactorAnalysis::fit(MatrixView x) const {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  const std::size_t n = x.rows, p = x.cols;
  if (n < 2) return std::unexpected(MlError::invalid_input("FactorAnalysis requires at least 2 samples"));
  if (n_components > p)
    return std::unexpected(MlError::invalid_parameter(
        "n_components", "must be <= n_features (" + std::to_string(p) + "), got " + std::to_string(n_components)));
  const std::size_t k = static_cast<std::size_t>(n_components);
  const double nn = static_cast<double>(n);

  FittedFactorAnalysis model;
  model.n_features = p;
  model.n_components = n_components;
  model.mean = di::column_means(x);
  // The centred data is read three times: the starting ψ, the starting L and its
  // Gram matrix G = Xcᵀ·Xc. Every EM step below needs the data only through G.
  const EigenMatrix xc = di::centred_columns(x, model.mean);

  std::vector<double> psi;
  if (noise_variance_init) {
    if (noise_variance_init->size() != p)
      return std::unexpected(MlError::invalid_parameter(
          "noise_variance_init",
          "expected " + std::to_string(p) + " values, got " + std::to_string(noise_variance_init->size())));
    psi = *noise_variance_init;
  } else {
    psi.resize(p);
    // A running mean and sum of squared deviations in one pass, divided by n, not n - 1. A column
    // -1, 0, 1 ends with s = 2 and ψ = 2/3.
    for (std::size_t j = 0; j < p; ++j) {
      const double* col = xc.col(static_cast<Eigen::Index>(j)).data();
      double m = 0.0, s = 0.0;
      for (std::size_t r = 0; r < n; ++r) {
        const double v = col[r], delta = v - m;
        m += delta / static_cast<double>(r + 1);
        s += (v - m) * delta;
      }
      psi[j] = s / nn;
    }
  }
  // The floor applies to values supplied by the caller as well, and a NaN falls to it because the
  // comparison is false.
  for (double& v : psi) v = v > 1e-12 ? v : 1e-12;

  Matrix loadings(p, k);
  if (k > 0) {
    double mean_psi = 0.0;
    for (double v : psi) mean_psi += v;
    mean_psi /= static_cast<double>(p);
    const di::RightSingular svd = di::right_singular(xc);
    for (std::size_t j = 0; j < std::min(n, k); ++j) {
      // The column's scale is the variance along its singular direction beyond the average noise:
      // σ = 6, n = 9 and mean ψ = 1 give sqrt(4 - 1), about 1.73. The floor of 0.01 matters
      // because a zero column of L is a fixed point of the EM update and could not grow.
      const double c = std::sqrt(std::max(svd.s[j] * svd.s[j] / nn - mean_psi, 0.01));
      for (std::size_t i = 0; i < p; ++i) loadings(i, j) = c * svd.vt(j, i);
    }
  }
  const EigenMatrix g = gram_of(xc);
  std::vector<double> diag(p, 0.0);
  for (std::size_t j = 0; j < p; ++j) diag[j] = g(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) / nn;

  double prev = -std::numeric_limits<double>::infinity();
  for (std::uint64_t t = 0; t < max_iter; ++t) {
    const std::vector<double> psi_inv = inverse_noise(psi);
    // M⁻¹ is the posterior covariance of the factors, the same for each row, so one k×k inversion
    // serves the whole pass.
    auto m_inv = spd_inverse(latent_precision(loadings.view(), psi_inv).view());
    if (!m_inv) return std::unexpected(std::move(m_inv.error()));
    const EigenMatrix mi = internal::to_eigen(m_inv->view());
    // With B = Ψ⁻¹·L and Ez = Xc·B·M⁻¹: C = Xcᵀ·Ez = G·B·M⁻¹ and
    // Ezᵀ·Ez = M⁻¹·Bᵀ·G·B·M⁻¹ = M⁻¹·(Bᵀ·C).
    const EigenMatrix b = scaled_rows(loadings.view(), psi_inv);
    const EigenMatrix c = (g * b) * mi;
    EigenMatrix ezz = mi * (b.transpose() * c);
    // Averaging with the transpose removes the rounding asymmetry of the product before Szz goes
    // to the Cholesky-based inverse.
    EigenMatrix szz = nn * mi + 0.5 * (ezz + ezz.transpose());
    auto szz_inv = spd_inverse(internal::to_matrix(szz).view());
    if (!szz_inv) return std::unexpected(std::move(szz_inv.error()));
    // The new loadings are C·Szz⁻¹. With p = k = 1, L = 1, ψ = 1 and G/n = 2: M = 2, C = n and Szz
    // = n, so L stays 1 and ψ = 2 - 1 = 1, a fixed point since L² + ψ already equals G/n.
    const EigenMatrix updated = c * internal::to_eigen(szz_inv->view());
    loadings = internal::to_matrix(updated);
    for (std::size_t i = 0; i < p; ++i) {
      const auto e = static_cast<Eigen::Index>(i);
      double s = 0.0;
      // Reads the loadings just replaced together with C from the old ones; the ψ update is
      // derived for that pairing, so it must follow the assignment above.
      for (std::size_t j = 0; j < k; ++j) s += loadings(i, j) * c(e, static_cast<Eigen::Index>(j)) / nn;
      const double v = diag[i] - s;
      psi[i] = v > 1e-12 ? v : 1e-12;
    }
    const double ll = gram_log_likelihood(g, n, loadings.view(), psi);
    model.n_iter = t + 1;
    if (t > 0 && std::abs(ll - prev) < tol) break;
    prev = ll;
  }
  model.components = std::move(loadings);
  model.noise_variance = std::move(psi);
  model.log_likelihood = prev;
  return model;
}

// Returns (x - mean)·Ψ⁻¹·L·M⁻¹, with M rebuilt on each call from the stored loadings and noise.
// For one feature with L = 2, ψ = 1 and mean 0, M = 5, so x = 5 maps to 2 rather than 2.5: the
// prior pulls factors towards zero.
std::expected<Matrix, MlError> FittedFactorAnalysis::transform(MatrixView x) const {
  if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<double> psi_inv = inverse_noise(noise_variance);
  auto m_inv = spd_inverse(latent_precision(components.view(), psi_inv).view());
  if (!m_inv) return std::unexpected(std::move(m_inv.error()));
  Matrix xs = di::centred(x, mean);
  for (std::size_t i = 0; i < xs.rows; ++i)
    for (std::size_t j = 0; j < xs.cols; ++j) xs(i, j) *= psi_inv[j];
  return di::times(di::times(xs.view(), components.view()).view(), m_inv->view());
}

}  // namespace rudivir::ml
