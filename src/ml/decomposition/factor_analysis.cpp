#include "ml/decomposition/factor_analysis.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ml/decomposition/internal/dense.h"
#include "ml/linalg/decomposition.h"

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

// X with column j multiplied by scale[j], as a new row-major matrix.
Matrix scaled_columns(MatrixView x, std::span<const double> scale) {
  Matrix out(x.rows, x.cols);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) out(i, j) = x(i, j) * scale[j];
  return out;
}

// I_k + Lᵀ·Ψ⁻¹·L for L p×k.
Matrix latent_precision(MatrixView loadings, std::span<const double> psi_inv) {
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

std::expected<Matrix, MlError> spd_inverse(MatrixView a) {
  const auto l = cholesky(a);
  if (!l) return std::unexpected(not_positive_definite());
  const std::size_t k = a.rows;
  Matrix inv_l(k, k);
  for (std::size_t i = 0; i < k; ++i) {
    inv_l(i, i) = 1.0 / (*l)(i, i);
    for (std::size_t j = 0; j < i; ++j) {
      double s = 0.0;
      for (std::size_t t = j; t < i; ++t) s += (*l)(i, t) * inv_l(t, j);
      inv_l(i, j) = -s / (*l)(i, i);
    }
  }
  // Nᵀ·N
  Matrix out(k, k);
  for (std::size_t a_row = 0; a_row < k; ++a_row)
    for (std::size_t b = 0; b < k; ++b) {
      double s = 0.0;
      for (std::size_t t = std::max(a_row, b); t < k; ++t) s += inv_l(t, a_row) * inv_l(t, b);
      out(a_row, b) = s;
    }
  return out;
}

double factor_analysis_log_likelihood(MatrixView xc, MatrixView loadings, std::span<const double> psi) {
  const std::size_t n = xc.rows, f = xc.cols, k = loadings.cols;
  const double nn = static_cast<double>(n);
  const std::vector<double> psi_inv = inverse_noise(psi);
  double log_psi = 0.0;
  for (double v : psi) log_psi += std::log(v > 1e-30 ? v : 1e-30);
  const Matrix m = latent_precision(loadings, psi_inv);
  double log_m = 0.0;
  if (k == 1) {
    log_m = std::log(m(0, 0) > 1e-30 ? m(0, 0) : 1e-30);
  } else if (k > 1) {
    if (const auto l = cholesky(m.view())) {
      for (std::size_t i = 0; i < k; ++i) log_m += std::log((*l)(i, i) > 1e-30 ? (*l)(i, i) : 1e-30);
      log_m *= 2.0;
    }
  }
  double a = 0.0;
  for (std::size_t j = 0; j < f; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += xc(i, j) * xc(i, j);
    a += psi_inv[j] * (s / nn);
  }
  const Matrix z = di::times(scaled_columns(xc, psi_inv).view(), loadings);
  const Matrix zt = Matrix::copy_of(z.view().transposed());
  const Matrix t = di::times(zt.view(), z.view());
  const auto m_inv = spd_inverse(m.view());
  if (!m_inv) return -std::numeric_limits<double>::infinity();
  double b = 0.0;
  for (std::size_t i = 0; i < k * k; ++i) b += m_inv->data[i] * (t.data[i] / nn);
  return -0.5 * nn * (static_cast<double>(f) * kLog2Pi + (log_psi + log_m) + (a - b));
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
  const Matrix xc = di::centred(x, model.mean);
  const Matrix xct = Matrix::copy_of(xc.view().transposed());

  std::vector<double> psi;
  if (noise_variance_init) {
    if (noise_variance_init->size() != p)
      return std::unexpected(MlError::invalid_parameter(
          "noise_variance_init",
          "expected " + std::to_string(p) + " values, got " + std::to_string(noise_variance_init->size())));
    psi = *noise_variance_init;
  } else {
    std::vector<double> m(p, 0.0), s(p, 0.0);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t j = 0; j < p; ++j) {
        const double v = xc(r, j), delta = v - m[j];
        m[j] += delta / static_cast<double>(r + 1);
        s[j] += (v - m[j]) * delta;
      }
    psi.resize(p);
    for (std::size_t j = 0; j < p; ++j) psi[j] = s[j] / nn;
  }
  for (double& v : psi) v = v > 1e-12 ? v : 1e-12;

  Matrix loadings(p, k);
  if (k > 0) {
    double mean_psi = 0.0;
    for (double v : psi) mean_psi += v;
    mean_psi /= static_cast<double>(p);
    const Svd svd = ml::svd(xc.view());
    for (std::size_t j = 0; j < std::min(n, k); ++j) {
      const double c = std::sqrt(std::max(svd.s[j] * svd.s[j] / nn - mean_psi, 0.01));
      for (std::size_t i = 0; i < p; ++i) loadings(i, j) = c * svd.vt(j, i);
    }
  }
  std::vector<double> diag(p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    const double* col = &xct.data[j * n];
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += col[i] * col[i];
    diag[j] = s / nn;
  }

  double prev = -std::numeric_limits<double>::infinity();
  for (std::uint64_t t = 0; t < max_iter; ++t) {
    const std::vector<double> psi_inv = inverse_noise(psi);
    auto m_inv = spd_inverse(latent_precision(loadings.view(), psi_inv).view());
    if (!m_inv) return std::unexpected(std::move(m_inv.error()));
    const Matrix ez = di::times(di::times(scaled_columns(xc.view(), psi_inv).view(), loadings.view()).view(),
                                m_inv->view());
    const Matrix ezt = Matrix::copy_of(ez.view().transposed());
    Matrix szz = di::times(ezt.view(), ez.view());
    for (std::size_t i = 0; i < k * k; ++i) szz.data[i] += nn * m_inv->data[i];
    const Matrix c = di::times(xct.view(), ez.view());
    auto szz_inv = spd_inverse(szz.view());
    if (!szz_inv) return std::unexpected(std::move(szz_inv.error()));
    loadings = di::times(c.view(), szz_inv->view());
    for (std::size_t i = 0; i < p; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < k; ++j) s += loadings(i, j) * c(i, j) / nn;
      const double v = diag[i] - s;
      psi[i] = v > 1e-12 ? v : 1e-12;
    }
    const double ll = factor_analysis_log_likelihood(xc.view(), loadings.view(), psi);
    model.n_iter = t + 1;
    if (t > 0 && std::abs(ll - prev) < tol) break;
    prev = ll;
  }
  model.components = std::move(loadings);
  model.noise_variance = std::move(psi);
  model.log_likelihood = prev;
  return model;
}

std::expected<Matrix, MlError> FittedFactorAnalysis::transform(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(di::feature_mismatch(n_features, x.cols));
  const std::vector<double> psi_inv = inverse_noise(noise_variance);
  auto m_inv = spd_inverse(latent_precision(components.view(), psi_inv).view());
  if (!m_inv) return std::unexpected(std::move(m_inv.error()));
  Matrix xs = di::centred(x, mean);
  for (std::size_t i = 0; i < xs.rows; ++i)
    for (std::size_t j = 0; j < xs.cols; ++j) xs(i, j) *= psi_inv[j];
  return di::times(di::times(xs.view(), components.view()).view(), m_inv->view());
}

}  // namespace rudivir::ml
