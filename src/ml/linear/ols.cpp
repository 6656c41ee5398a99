#include "ml/linear/ols.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include <optional>

#include "ml/core/checks.h"
#include "ml/linalg/solvers.h"
#include "ml/linear/internal/common.h"
#include "ml/linear/internal/gram.h"

namespace rudivir::ml {

using namespace linear_internal;

namespace {

// λ_min / λ_max of XᵀX at or above which its eigenvalues give the singular
// values of X to about 1e-12 relative (their error is about ε·λ_max).
constexpr double kMinEigenvalueRatio = 1e-4;
// Reciprocal condition (1-norm estimate) of XᵀX scaled to a unit diagonal at or
// above which its Cholesky solve agrees with the decomposition's coefficients
// to rounding.
constexpr double kMinRcond = 1e-6;

// A well-conditioned tall design gets from XᵀX what its thin SVD would give, to
// rounding, at a fraction of the cost: the singular values are the square roots
// of its eigenvalues and the coefficients its Cholesky solve. Null otherwise
// (wide or rank-deficient designs, non-finite sums, poor conditioning), leaving
// the decomposition to decide.
std::optional<LinearRegressionModel> well_conditioned_fit(const Gram& g) {
  const auto d = static_cast<std::size_t>(g.xty.size());
  if (!g.xtx.allFinite() || !g.xty.allFinite()) return std::nullopt;
  const Eigen::SelfAdjointEigenSolver<ColMatrix> eigen(g.xtx, Eigen::EigenvaluesOnly);
  if (eigen.info() != Eigen::Success) return std::nullopt;
  const Vector& lambda = eigen.eigenvalues();  // ascending
  const double top = lambda(lambda.size() - 1);
  if (!(top > 0.0) || !(lambda(0) >= kMinEigenvalueRatio * top)) return std::nullopt;
  const Vector scale = g.xtx.diagonal().cwiseSqrt().cwiseInverse();
  const ColMatrix scaled = scale.asDiagonal() * g.xtx * scale.asDiagonal();
  const Eigen::LLT<ColMatrix> llt(scaled);
  if (llt.info() != Eigen::Success || !(llt.rcond() >= kMinRcond)) return std::nullopt;
  const Vector coef = scale.cwiseProduct(llt.solve(scale.cwiseProduct(g.xty)));
  if (!coef.allFinite()) return std::nullopt;
  LinearRegressionModel model;
  model.coef = to_std(coef);
  for (Eigen::Index i = lambda.size(); i-- > 0;) model.singular_values.push_back(std::sqrt(lambda(i)));
  // Every singular value is at least 1e-2 of the largest, far above the rank's
  // 1e-10 threshold.
  model.rank = d;
  return model;
}

}  // namespace

static std::expected<LinearRegressionModel, MlError> fit_coefficients(const LinearRegression& config, MatrixView x, VectorView y,
                                                  const FitOptions& options) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_sample_weight(options, x.rows, true); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows, d = x.cols;
  const bool tall = d > 0 && n >= 2 * d;
  auto finish = [&](LinearRegressionModel model, const PreparedRows& prepared) {
    if (config.fit_intercept) model.intercept = prepared.y_mean - prepared.mean_dot(model.coef);
    model.n_features = d;
    return model;
  };
  if (tall && !options.sample_weight) {
    // The prepared design is only formed if the decomposition needs it.
    PreparedRows target;
    if (std::optional<LinearRegressionModel> quick =
            well_conditioned_fit(unweighted_gram(x, y, config.fit_intercept, target)))
      return finish(std::move(*quick), target);
  }
  const PreparedRows prep = prepare_rows(x, y, options.sample_weight, config.fit_intercept);
  if (tall && options.sample_weight) {
    if (std::optional<LinearRegressionModel> quick = well_conditioned_fit(gram_of(prep)))
      return finish(std::move(*quick), prep);
  }
  const SvdProjection p = svd_project(prep.view(), prep.target());
  const std::size_t k = p.s.size();
  const double s_max = k > 0 ? p.s[0] : 0.0;
  const double cutoff = singular_value_cutoff(s_max, n, d);

  LinearRegressionModel model;
  model.coef.assign(d, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    // Non-finite values (weights that are not) keep the NaN rather than drop it.
    if (p.s[i] <= cutoff) continue;
    const double z = p.c[i] / p.s[i];
    for (std::size_t j = 0; j < d; ++j) model.coef[j] += p.vt(i, j) * z;
  }
  if (k > 0 && std::isnan(p.s[0])) model.coef.assign(d, p.s[0]);
  model.singular_values = p.s;
  double largest = 0.0;
  for (double s : p.s)
    if (s > largest) largest = s;
  const double threshold = 1e-10 * largest;
  for (double s : p.s)
    if (s > threshold) ++model.rank;
  if (config.fit_intercept) model.intercept = prep.y_mean - prep.mean_dot(model.coef);
  model.n_features = d;
  return model;
}

std::expected<LinearRegressionModel, MlError> fit(const LinearRegression& config, MatrixView x, VectorView y,
                                                  const FitOptions& options) {
  return with_finite_coefficients(fit_coefficients(config, x, y, options), kScaleRemedy);
}

std::expected<std::vector<double>, MlError> LinearRegressionModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
