#include "ml/linear/glm.h"

#include <algorithm>
#include <cmath>

#include "ml/core/checks.h"
#include "ml/core/vector_exp.h"
#include "ml/linear/internal/common.h"
#include "ml/linear/lbfgs.h"

namespace rudivir::ml {

using namespace linear_internal;

namespace {

// Which deviance a power selects: the three common powers have their own forms.
enum class Family : std::uint8_t { Normal, Poisson, Gamma, General };

Family family_of(double p) {
  if (std::abs(p) < 1e-12) return Family::Normal;
  if (std::abs(p - 1.0) < 1e-12) return Family::Poisson;
  if (std::abs(p - 2.0) < 1e-12) return Family::Gamma;
  return Family::General;
}

// The part of each row's unit deviance that depends on y alone, formed once per
// fit so that an evaluation needs no logarithm or power. With ỹ = max(y, 0) and
// η the clamped linear predictor (so ln μ = η):
//   Poisson  2·(ỹ·ln ỹ − ỹ − ỹ·η + μ)            (2μ for ỹ = 0),
//   Gamma    2·(ỹ/μ − 1 − ln ỹ + η)              (−2η for ỹ = 0),
//   general  2·(ỹ^(2−p)/((1−p)(2−p)) − ỹ·μ^(1−p)/(1−p) + μ^(2−p)/(2−p)),
// the constant being ỹ·ln ỹ − ỹ, −1 − ln ỹ or ỹ^(2−p)/((1−p)(2−p)) (0 for
// ỹ = 0). μ never falls below exp(−30), far above the floor of 1e-15 the
// deviance puts under it.
std::vector<double> target_terms(const Vector& y, double p, Family family) {
  std::vector<double> out(static_cast<std::size_t>(y.size()), 0.0);
  if (family == Family::Normal) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double yp = std::max(y(static_cast<Eigen::Index>(i)), 0.0);
    if (!(yp > 0)) continue;
    switch (family) {
      case Family::Poisson: out[i] = yp * std::log(yp) - yp; break;
      case Family::Gamma: out[i] = -1.0 - std::log(yp); break;
      default: out[i] = std::pow(yp, 2.0 - p) / ((1.0 - p) * (2.0 - p)); break;
    }
  }
  return out;
}

// The objective on X with contiguous rows or contiguous columns.
struct TweedieProblem {
  MatrixView x;
  const Vector& y;
  std::span<const double> weights;  // empty: every weight 1
  double power;
  double alpha;
  bool fit_intercept;
  Family family = family_of(power);
  std::vector<double> terms = target_terms(y, power, family);
  mutable Vector eta;
  mutable Vector r;

  // Rows [begin, end): eta holds x·coef there on entry and each row's weighted
  // deviance on return, r its weighted gradient factor μ^(2−p) − y·μ^(1−p). The
  // exponentials run four at a time.
  void rows(std::size_t begin, std::size_t end, double b) const {
    const std::size_t len = end - begin;
    double* __restrict e = eta.data() + begin;  // η, then the deviance
    double* __restrict m = r.data() + begin;    // μ, then the factor
    const double* __restrict yv = y.data() + begin;
    const double* __restrict c = terms.data() + begin;
    const double p = power;
    for (std::size_t i = 0; i < len; ++i) e[i] = m[i] = std::clamp(e[i] + b, -30.0, 30.0);
    vector_exp_in_place(m, len);
    switch (family) {
      case Family::Normal:
        for (std::size_t i = 0; i < len; ++i) {
          const double yp = std::max(yv[i], 0.0);
          e[i] = (yp - m[i]) * (yp - m[i]);
          m[i] = m[i] * m[i] - yv[i] * m[i];
        }
        break;
      case Family::Poisson:
        for (std::size_t i = 0; i < len; ++i) {
          const double yp = std::max(yv[i], 0.0);
          e[i] = 2.0 * (c[i] - yp * e[i] + m[i]);
          m[i] = m[i] - yv[i];
        }
        break;
      case Family::Gamma:
        for (std::size_t i = 0; i < len; ++i) {
          const double yp = std::max(yv[i], 0.0);
          e[i] = 2.0 * (yp > 0 ? yp / m[i] + c[i] + e[i] : -e[i]);
          m[i] = 1.0 - yv[i] / m[i];
        }
        break;
      case Family::General:
        // μ^(1−p) from its own exponential, μ^(2−p) as μ^(1−p)·μ.
        for (std::size_t i = 0; i < len; ++i) e[i] *= 1.0 - p;
        vector_exp_in_place(e, len);
        for (std::size_t i = 0; i < len; ++i) {
          const double yp = std::max(yv[i], 0.0);
          const double m1 = e[i], m2 = e[i] * m[i];
          e[i] = 2.0 * (c[i] - yp * m1 / (1.0 - p) + m2 / (2.0 - p));
          m[i] = m2 - yv[i] * m1;
        }
        break;
    }
    if (weights.empty()) return;
    for (std::size_t i = 0; i < len; ++i) {
      e[i] *= weights[begin + i];
      m[i] *= weights[begin + i];
    }
  }

  double operator()(std::span<const double> theta, std::span<double> grad) const {
    const auto n = static_cast<Eigen::Index>(x.rows), d = static_cast<Eigen::Index>(x.cols);
    const Eigen::Map<const Vector> coef(theta.data(), d);
    const double b = fit_intercept ? theta[static_cast<std::size_t>(d)] : 0.0;
    // Each row's deviance lands in eta once eta is read; the rows' deviances are
    // summed afterwards in row order, so the loss is the same at any thread count.
    columns_round_trip(x, theta.data(), eta, r, [&](std::size_t begin, std::size_t end) { rows(begin, end, b); },
                       grad.data());
    double loss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) loss += eta(i);
    const double nn = static_cast<double>(n);
    loss = loss / (2.0 * nn) + 0.5 * alpha * coef.squaredNorm();
    Eigen::Map<Vector> g(grad.data(), d);
    g = g / nn + alpha * coef;
    if (fit_intercept) grad[static_cast<std::size_t>(d)] = r.sum() / nn;
    return loss;
  }
};

}  // namespace

double tweedie_objective(MatrixView x, VectorView y, std::span<const double> weights, double power, double alpha,
                         bool fit_intercept, std::span<const double> theta, std::span<double> grad) {
  ColMatrix copy;
  const Vector ye = to_vector(y);
  const TweedieProblem problem{readable(x, copy), ye, weights, power, alpha, fit_intercept};
  return problem(theta, grad);
}

static std::expected<GlmModel, MlError> fit_coefficients(const TweedieRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (config.power >= 1.0)
    for (std::size_t i = 0; i < y.size; ++i)
      if (y[i] < 0)
        return std::unexpected(
            MlError::invalid_input("y must be non-negative for Poisson/Gamma/Tweedie with power >= 1"));
  if (auto ok = check_sample_weight(options, x.rows, false); !ok) return std::unexpected(std::move(ok.error()));
  ColMatrix copy;
  const Vector ye = to_vector(y);
  std::span<const double> weights;
  if (options.sample_weight) weights = *options.sample_weight;
  const TweedieProblem problem{readable(x, copy), ye, weights, config.power, config.alpha, config.fit_intercept};
  const std::size_t d = x.cols;
  LbfgsResult solved = lbfgs_minimise(std::cref(problem), std::vector<double>(d + (config.fit_intercept ? 1 : 0), 0.0),
                                      config.max_iter, config.tol, LbfgsNanTrial::Reject);
  GlmModel model;
  model.intercept = config.fit_intercept ? solved.w[d] : 0.0;
  solved.w.resize(d);
  model.coef = std::move(solved.w);
  model.n_iter = solved.n_iter;
  model.n_features = d;
  return model;
}

std::expected<GlmModel, MlError> fit(const TweedieRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options) {
  return with_finite_coefficients(fit_coefficients(config, x, y, options), kScaleRemedy);
}

std::expected<GlmModel, MlError> fit(const PoissonRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options) {
  return fit(TweedieRegressor{1.0, config.alpha, config.max_iter, config.tol, config.fit_intercept}, x, y, options);
}

std::expected<GlmModel, MlError> fit(const GammaRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options) {
  return fit(TweedieRegressor{2.0, config.alpha, config.max_iter, config.tol, config.fit_intercept}, x, y, options);
}

std::expected<std::vector<double>, MlError> GlmModel::predict(MatrixView x) const {
  auto eta = linear_predict(x, coef, intercept);
  if (!eta) return eta;
  std::vector<double>& out = *eta;
  for_row_bands(out.size(), out.size() * 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = std::exp(std::clamp(out[i], -30.0, 30.0));
  });
  return eta;
}

}  // namespace rudivir::ml
