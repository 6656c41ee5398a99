/*
 * Fits ridge regression by solving (XᵀX + alpha·I)·w = Xᵀy, and picks alpha from a list by
 * comparing leverage-scaled residuals. Input is checked first, then rows or their Gram sums are
 * prepared, a solver yields the coefficients, and the intercept is recovered from the means kept
 * in PreparedRows. The default solver tries a cheap Cholesky solve and falls back to the SVD. Both
 * public fits end by passing their result through with_finite_coefficients.
 */
#include "ml/linear/ridge.h"

#include <Eigen/Cholesky>

#include <cmath>
#include <limits>
#include <optional>

#include "ml/core/checks.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/solvers.h"
#include "ml/linear/internal/common.h"
#include "ml/linear/internal/gram.h"
#include "ml/linear/internal/ridge_solve.h"

namespace rudivir::ml {

using namespace linear_internal;

namespace linear_internal {

namespace {

using RowMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// A view onto the prepared rows, not a copy, so p must outlive the map; the same holds for
// target_of.
RowMap map_of(const PreparedRows& p) {
  return {p.x.data.data(), static_cast<Eigen::Index>(p.x.rows), static_cast<Eigen::Index>(p.x.cols)};
}
Eigen::Map<const Vector> target_of(const PreparedRows& p) {
  return {p.y.data(), static_cast<Eigen::Index>(p.y.size())};
}

// Reciprocal condition (1-norm estimate) of the scaled system below which the
// Cholesky route is not trusted to agree with the decomposition to rounding.
constexpr double kCholeskyMinRcond = 1e-6;

// V·diag(s / (alpha + s²))·Uᵀ·y equals (XᵀX + alpha·I)⁻¹·Xᵀy. When that system,
// scaled to a unit diagonal, is well conditioned, its Cholesky solve gives the
// decomposition's coefficients up to rounding at a fraction of the cost; null
// otherwise (non-finite sums, a zero or non-positive pivot, poor conditioning),
// leaving the decomposition to decide.
std::optional<Vector> cholesky_solve(Gram g, double alpha) {
  if (!g.xtx.allFinite() || !g.xty.allFinite()) return std::nullopt;
  g.xtx.diagonal().array() += alpha;
  const Vector diagonal = g.xtx.diagonal();
  // A constant column has a zero diagonal after centring when alpha is 0, and its inverse square
  // root would be infinite. The negated test also rejects NaN.
  if (!(diagonal.array() > 0.0).all()) return std::nullopt;
  const Vector scale = diagonal.cwiseSqrt().cwiseInverse();
  // Gives a unit diagonal, so the condition estimate ignores feature units: diagonals 4 and 100
  // give scales 0.5 and 0.1, and an off-diagonal 10 becomes 0.5.
  g.xtx = scale.asDiagonal() * g.xtx * scale.asDiagonal();
  const Eigen::LLT<ColMatrix> llt(g.xtx);
  if (llt.info() != Eigen::Success || !(llt.rcond() >= kCholeskyMinRcond)) return std::nullopt;
  // With S = diag(scale) and w = S·v, the system A·w = b becomes (S·A·S)·v = S·b, so the scale is
  // applied to the right-hand side and again to the solution.
  Vector coef = scale.cwiseProduct(llt.solve(scale.cwiseProduct(g.xty)));
  if (!coef.allFinite()) return std::nullopt;
  return coef;
}

// V·z with z_i = s_i·c_i / (alpha + s_i²); components at or below the
// pseudo-inverse cut-off contribute nothing at alpha 0, so a rank-deficient
// design gives the minimum-norm solution instead of NaN.
Vector decomposition_solve(const PreparedRows& prep, double alpha) {
  const std::size_t n = prep.x.rows, d = prep.x.cols;
  const SvdProjection p = svd_project(prep.view(), prep.target());
  const std::size_t k = p.s.size();
  const double cutoff = singular_value_cutoff(k > 0 ? p.s[0] : 0.0, n, d);
  Vector coef = Vector::Zero(static_cast<Eigen::Index>(d));
  for (std::size_t i = 0; i < k; ++i) {
    const double s = p.s[i];
    if (alpha == 0.0 && s <= cutoff) continue;
    // For s = 2, c = 3 and alpha = 1 this is 6 / 5 = 1.2, shrunk from the unpenalised 3 / 2 = 1.5.
    const double z = s * p.c[i] / (alpha + s * s);
    for (std::size_t j = 0; j < d; ++j) coef(static_cast<Eigen::Index>(j)) += p.vt(i, j) * z;
  }
  // Spreads a NaN from the decomposition to every coefficient, so a failed one cannot pass for a
  // partly valid fit.
  if (k > 0 && std::isnan(p.s[0])) coef.setConstant(p.s[0]);
  return coef;
}

// The Gram sums are a temporary that cholesky_solve may overwrite; prep stays intact for the
// fallback.
Vector svd_solve(const PreparedRows& prep, double alpha) {
  if (std::optional<Vector> quick = cholesky_solve(gram_of(prep), alpha)) return std::move(*quick);
  return decomposition_solve(prep, alpha);
}

// Has no conditioning test and no fallback: when lu_solve fails, its error goes back to the
// caller. g is taken by value because alpha is added to its diagonal in place.
std::expected<Vector, MlError> normal_solve(Gram g, double alpha) {
  g.xtx.diagonal().array() += alpha;
  const auto d = static_cast<std::size_t>(g.xtx.rows());
  // Symmetric, so the column-major storage reads the same as row-major.
  const MatrixView av{g.xtx.data(), d, d, static_cast<std::ptrdiff_t>(d), 1};
  auto solved = lu_solve(av, VectorView{g.xty.data(), d, 1});
  if (!solved) return std::unexpected(std::move(solved.error()));
  return Eigen::Map<const Vector>(solved->data(), static_cast<Eigen::Index>(d));
}

// Conjugate gradient on the normal equations without forming XᵀX: each pass multiplies by X, then
// by Xᵀ. Reaching max_iter is not an error; the coefficients so far are returned, and iterations
// tells how many passes ran.
Vector cg_solve(const PreparedRows& prep, double alpha, std::uint64_t max_iter, double tol,
                std::uint64_t& iterations) {
  const RowMap x = map_of(prep);
  const auto y = target_of(prep);
  const Eigen::Index d = x.cols();
  Vector coef = Vector::Zero(d);
  const Vector b = x.transpose() * y;
  Vector r = b, p = r, ap(d), xp(x.rows());
  double rs = r.squaredNorm();
  iterations = 0;
  while (iterations < max_iter) {
    xp.noalias() = x * p;
    ap.noalias() = x.transpose() * xp;
    ap += alpha * p;
    const double pap = p.dot(ap);
    ++iterations;
    // Guards the division below. When Xᵀy is zero the first direction is zero too, so the loop
    // stops here with zero coefficients and one counted iteration.
    if (std::abs(pap) < 1e-30) break;
    const double step = rs / pap;
    coef += step * p;
    r -= step * ap;
    const double rs_new = r.squaredNorm();
    // tol bounds the absolute norm of the residual Xᵀy − (XᵀX + alpha·I)·w, not a ratio to its
    // starting value.
    if (std::sqrt(rs_new) < tol) break;
    // Needs the previous rs, so rs is updated only afterwards; a drop from 4 to 1 keeps 0.25 of
    // the old direction.
    p = r + (rs_new / rs) * p;
    rs = rs_new;
  }
  return coef;
}

}  // namespace

// Accepts alpha 0, which is plain least squares. solve_ridge validates nothing itself, so its
// callers must run this first.
std::expected<void, MlError> check_ridge(const Ridge& config, std::size_t n, const FitOptions& options) {
  if (auto ok = check_param_range("alpha", config.alpha, 0.0, std::nullopt); !ok) return ok;
  return check_sample_weight(options, n, true);
}

namespace {

// `prepared` holds the means of the rows the coefficients were solved on.
RidgeModel finish_ridge(const Ridge& config, const Vector& coef, const PreparedRows& prepared) {
  RidgeModel model;
  model.coef = to_std(coef);
  model.intercept = config.fit_intercept ? prepared.y_mean - prepared.mean_dot(model.coef) : 0.0;
  // Read from the means, so x_mean must hold one entry per column even when no intercept is
  // fitted.
  model.n_features = prepared.x_mean.size();
  return model;
}

}  // namespace

std::expected<RidgeModel, MlError> solve_ridge(const Ridge& config, const PreparedRows& prep) {
  // Only carries the iteration count, which stays 0 unless conjugate gradient runs.
  RidgeModel model;
  Vector coef;
  switch (config.solver) {
    case RidgeSolver::NormalEquations: {
      auto solved = normal_solve(gram_of(prep), config.alpha);
      if (!solved) return std::unexpected(std::move(solved.error()));
      coef = std::move(*solved);
      break;
    }
    case RidgeSolver::ConjugateGradient:
      coef = cg_solve(prep, config.alpha, config.max_iter, config.tol, model.n_iter);
      break;
    case RidgeSolver::Svd:
    default:
      coef = svd_solve(prep, config.alpha);
      break;
  }
  RidgeModel out = finish_ridge(config, coef, prep);
  out.n_iter = model.n_iter;
  return out;
}

namespace {

std::expected<RidgeModel, MlError> fit_ridge(const Ridge& config, MatrixView x, VectorView y,
                                             const FitOptions& options) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_ridge(config, x.rows, options); !ok) return std::unexpected(std::move(ok.error()));
  // Conjugate gradient multiplies by the rows themselves and weights are applied while preparing
  // them, so both cases take the solve_ridge path below.
  if (!options.sample_weight && config.solver != RidgeSolver::ConjugateGradient) {
    // XᵀX and Xᵀy are read from x through its centring, the same numbers the
    // prepared copy gives; the copy is only formed if the decomposition decides.
    PreparedRows target;
    Gram g = unweighted_gram(x, y, config.fit_intercept, target);
    if (config.solver == RidgeSolver::NormalEquations) {
      auto solved = normal_solve(std::move(g), config.alpha);
      if (!solved) return std::unexpected(std::move(solved.error()));
      return finish_ridge(config, *solved, target);
    }
    if (std::optional<Vector> quick = cholesky_solve(std::move(g), config.alpha))
      return finish_ridge(config, *quick, target);
    // Cholesky has already declined these sums, so this goes straight to the decomposition;
    // svd_solve would only try it again.
    const PreparedRows prep = prepare_rows(x, y, std::nullopt, config.fit_intercept);
    return finish_ridge(config, decomposition_solve(prep, config.alpha), prep);
  }
  return solve_ridge(config, prepare_rows(x, y, options.sample_weight, config.fit_intercept));
}

}  // namespace
}  // namespace linear_internal

static std::expected<RidgeModel, MlError> fit_coefficients(const Ridge& config, MatrixView x, VectorView y, const FitOptions& options) {
  return fit_ridge(config, x, y, options);
}

std::expected<RidgeModel, MlError> fit(const Ridge& config, MatrixView x, VectorView y, const FitOptions& options) {
  return with_finite_coefficients(fit_coefficients(config, x, y, options), kScaleRemedy);
}

std::expected<std::vector<double>, MlError> RidgeModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

// One SVD serves the whole list: for each alpha only the filter factors f change, so a candidate
// costs two matrix-vector products instead of a new fit.
static std::expected<RidgeCVModel, MlError> fit_coefficients(const RidgeCV& config, MatrixView x, VectorView y) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (config.alphas.empty())
    return std::unexpected(MlError::invalid_parameter("alphas", "must have at least one alpha"));
  const PreparedRows prep = prepare_rows(x, y, std::nullopt, config.fit_intercept);
  const std::size_t n = x.rows, d = x.cols;
  const Svd decomposition = svd(prep.view());
  const std::size_t k = decomposition.s.size();
  const double cutoff = singular_value_cutoff(k > 0 ? decomposition.s[0] : 0.0, n, d);
  using RowMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
  const RowMap u(decomposition.u.data.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
  const auto ye = target_of(prep);
  const Vector cu = u.transpose() * ye;
  // Squared entries of U, so u2·f gives the diagonal of U·diag(f)·Uᵀ, each row's leverage, without
  // building that n×n matrix.
  const ColMatrix u2 = u.array().square().matrix();

  RidgeCVModel model;
  double best = std::numeric_limits<double>::infinity();
  model.alpha = config.alphas.front();
  Vector f(static_cast<Eigen::Index>(k));
  for (double alpha : config.alphas) {
    for (std::size_t j = 0; j < k; ++j) {
      const double s2 = decomposition.s[j] * decomposition.s[j];
      // Share of each component kept: s = 2 gives 0.8 at alpha 1 and 0.5 at alpha 4. The cut-off
      // case avoids 0 / 0 for a zero singular value at alpha 0.
      f(static_cast<Eigen::Index>(j)) = (alpha == 0.0 && decomposition.s[j] <= cutoff) ? 0.0 : s2 / (alpha + s2);
    }
    const Vector fitted = u * f.cwiseProduct(cu);
    const Vector leverage = u2 * f;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      // A residual of 0.3 at leverage 0.4 counts as 0.3 / 0.6 = 0.5. The cap keeps the divisor
      // above zero when a row is fitted exactly.
      const double e = (ye(ii) - fitted(ii)) / (1.0 - std::min(leverage(ii), 0.999999999999999));
      sum += e * e;
    }
    const double mse = sum / static_cast<double>(n);
    model.cv_mse.push_back(mse);
    // Strict, so on a tie the earlier alpha stays. A NaN error never wins, and if no error is
    // finite the first alpha remains.
    if (mse < best) {
      best = mse;
      model.alpha = alpha;
    }
  }
  // The search yields no coefficients, so the chosen alpha is solved once on the same prepared
  // rows.
  const Vector coef = svd_solve(prep, model.alpha);
  model.coef = to_std(coef);
  model.intercept = config.fit_intercept ? prep.y_mean - prep.mean_dot(model.coef) : 0.0;
  model.n_features = d;
  return model;
}

std::expected<RidgeCVModel, MlError> fit(const RidgeCV& config, MatrixView x, VectorView y) {
  return with_finite_coefficients(fit_coefficients(config, x, y), kScaleRemedy);
}

std::expected<std::vector<double>, MlError> RidgeCVModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
