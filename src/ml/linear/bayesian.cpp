/*
 * Fits Bayesian ridge and ARD regression by alternating two steps: solve for the weights at the
 * current precisions, then re-estimate the noise precision alpha and the weight precision lambda
 * from the residuals and the weights. Both fits check their input and call prepare, which forms
 * the Gram matrix and Xcᵀyc once, so that afterwards x itself is read only for the residuals. The
 * loop ends when the precisions settle or max_iter is reached, and sigma and the intercept are
 * computed after it. The public fit functions pass the outcome through with_finite_coefficients.
 */
#include "ml/linear/bayesian.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include <Eigen/Eigenvalues>

#include "ml/core/checks.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/internal/gram.h"
#include "ml/linalg/solvers.h"
#include "ml/linear/internal/common.h"

namespace rudivir::ml {

using namespace linear_internal;

namespace {

// The centred problem, with X read in place: G and Xcᵀyc come from the Gram
// sums reading x through its centring, and the residuals of each iteration
// from x itself.
struct Prepared {
  // A view, so the caller's matrix must stay alive for as long as rss is used.
  MatrixView x;
  ColumnShift shift;  // means 0 and keep 1 without intercept
  PreparedRows target;  // its y, y_mean and x_mean; its x stays empty
  ColMatrix gram;
  Vector xty;
  double start_alpha = 0.0;
  // Scratch space for rss, kept between iterations so that it is allocated once. It is changed
  // from a const method, so two rss calls on the same Prepared must not overlap.
  mutable std::vector<double> squares;

  // |yc − Xc·coef|², each row's residual in feature order and the squares
  // summed in row order (the rows themselves on the pool for large x).
  double rss(const Vector& coef) const {
    const std::size_t n = x.rows, d = x.cols;
    squares.resize(n);
    std::vector<double> c(d);
    // Folding keep into the weight once spares a multiplication per entry; a column with keep 0
    // gets weight 0.
    for (std::size_t j = 0; j < d; ++j) c[j] = shift.keep[j] * coef(static_cast<Eigen::Index>(j));
    for_row_bands(n, n * d, [&](std::size_t begin, std::size_t end) {
      const double* __restrict m = shift.mean.data();
      const double* __restrict w = c.data();
      for (std::size_t i = begin; i < end; ++i) {
        const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
        double dot = 0.0;
        // Both branches do the same arithmetic in the same order and differ only in indexing, so
        // the memory layout of x does not change the result.
        if (x.col_stride == 1) {
          for (std::size_t j = 0; j < d; ++j) dot += (row[j] - m[j]) * w[j];
        } else {
          for (std::size_t j = 0; j < d; ++j) dot += (row[static_cast<std::ptrdiff_t>(j) * x.col_stride] - m[j]) * w[j];
        }
        // For a row (3, 5) with means (1, 2) and weights (2, 1), dot is 2·2 + 3·1 = 7; a centred
        // target of 10 leaves r = 3 and stores 9. Each band writes only its own rows' entries, so
        // no locking is needed.
        const double r = target.y[i] - dot;
        squares[i] = r * r;
      }
    });
    // Adding up after the bands are done, rather than within them, keeps the rounding independent
    // of how the rows were split.
    double sum = 0.0;
    for (double v : squares) sum += v;
    return sum;
  }
};

// Borrows a's storage, so a must outlive the view. The row count serves for both dimensions, so a
// must be square.
MatrixView square_view(const ColMatrix& a) {
  const auto p = static_cast<std::size_t>(a.rows());
  return {a.data(), p, p, 1, a.rows()};
}

Prepared prepare(MatrixView x, VectorView y, bool fit_intercept, std::optional<double> initial_alpha) {
  Prepared out;
  out.x = x;
  const std::size_t d = x.cols;
  // The target has to be ready first, because both gram_sums calls below read it.
  prepare_target(out.target, y, std::nullopt, fit_intercept);
  internal::GramSums sums;
  if (fit_intercept) {
    out.shift = column_shift(x);
    sums = internal::gram_sums(x, out.target.target(), out.shift.mean, out.shift.keep);
  } else {
    out.shift = {std::vector<double>(d, 0.0), std::vector<double>(d, 1.0)};
    sums = internal::gram_sums(x, out.target.target());
  }
  // intercept_of reads the means from here, after the fit has its weights.
  out.target.x_mean = out.shift.mean;
  out.gram = std::move(sums.xtx);
  out.xty = std::move(sums.xty);
  if (initial_alpha) {
    out.start_alpha = *initial_alpha;
  } else {
    // Population variance by Welford's method.
    double mean = 0.0, m2 = 0.0;
    const std::vector<double>& yc = out.target.y;
    // For yc = (-1, 0, 1), m2 goes 0, 0.5, 2 and the mean ends at 0; the variance is 2/3 and
    // start_alpha 1.5.
    for (std::size_t i = 0; i < yc.size(); ++i) {
      const double delta = yc[i] - mean;
      mean += delta / static_cast<double>(i + 1);
      m2 += delta * (yc[i] - mean);
    }
    // A constant y has variance 0 and takes the floor, which gives a start of 1e10 instead of a
    // division by zero.
    const double variance = m2 / static_cast<double>(yc.size());
    // fmax: a NaN variance (y not finite) takes the floor, so the precisions,
    // and with them the systems solved, stay finite.
    out.start_alpha = 1.0 / std::fmax(variance, 1e-10);
  }
  return out;
}

// The eigenvalues of the symmetric, positive semi-definite G, largest first:
// its singular values, found without the singular vectors' work.
std::vector<double> gram_eigenvalues(const ColMatrix& gram) {
  if (gram.rows() == 0) return {};
  const Eigen::SelfAdjointEigenSolver<ColMatrix> solver(gram, Eigen::EigenvaluesOnly);
  // If the eigenvalue iteration does not converge, the slower decomposition supplies the same
  // values.
  if (solver.info() != Eigen::Success) return svd(square_view(gram)).s;
  std::vector<double> out(static_cast<std::size_t>(gram.rows()));
  // Rounding can turn a zero eigenvalue slightly negative, and the absolute value keeps the later
  // ratios and logarithms in range. It can also disturb the solver's order, so the sort comes
  // after it.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::abs(solver.eigenvalues()(static_cast<Eigen::Index>(i)));
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

std::expected<Vector, MlError> solve(const ColMatrix& a, const Vector& b) {
  const auto p = static_cast<std::size_t>(a.rows());
  // lu_solve reads a row-major view; pass A's transpose, which is A.
  const MatrixView av{a.data(), p, p, 1, a.rows()};
  auto x = lu_solve(av, VectorView{b.data(), p, 1});
  if (!x) return std::unexpected(std::move(x.error()));
  // The map only borrows x's storage, which ends with this function; the conversion to Vector
  // copies the values out.
  return Eigen::Map<const Vector>(x->data(), a.rows());
}

// Undoes the centring, so that predictions can use raw features. With y_mean 5, means (1, 2) and
// weights (2, 0.5), the result is 5 - 3 = 2.
double intercept_of(const Prepared& prep, const std::vector<double>& coef, bool fit_intercept) {
  if (!fit_intercept) return 0.0;
  double dot = 0.0;
  for (std::size_t j = 0; j < coef.size(); ++j) dot += prep.target.x_mean[j] * coef[j];
  return prep.target.y_mean - dot;
}

}  // namespace

static std::expected<BayesianRidgeModel, MlError> fit_coefficients(const BayesianRidge& config, MatrixView x, VectorView y) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const Prepared prep = prepare(x, y, config.fit_intercept, config.initial_alpha);
  const Eigen::Index p = prep.gram.rows();
  const double n = static_cast<double>(x.rows);
  // The eigenvalues of G do not change between iterations. From them, gamma and the log
  // determinant follow for any alpha and lambda without a new decomposition.
  const std::vector<double> eigen = gram_eigenvalues(prep.gram);
  double alpha = prep.start_alpha;
  double lambda = config.initial_lambda.value_or(1.0);
  Vector coef = Vector::Zero(p);
  BayesianRidgeModel model;
  const ColMatrix identity = ColMatrix::Identity(p, p);
  // With max_iter 0 nothing is solved: the weights stay zero, the precisions keep their starting
  // values and the intercept is the mean of y.
  while (model.n_iter < config.max_iter) {
    const ColMatrix a = alpha * prep.gram + lambda * identity;
    auto solved = solve(a, alpha * prep.xty);
    if (!solved) return std::unexpected(std::move(solved.error()));
    coef = std::move(*solved);
    // gamma is the effective number of weights the data determine, with each eigenvalue adding
    // between 0 and 1. With alpha = lambda = 1 and eigenvalues 9 and 1 it is 0.9 + 0.5 = 1.4.
    // Leaving out the tiny priors, n = 10 and rss = 4.3 then give a next alpha of 8.6 / 4.3 = 2,
    // and coef_sq = 0.7 a next lambda of 2.
    double gamma = 0.0;
    for (double e : eigen) gamma += alpha * e / (lambda + alpha * e);
    const double rss = prep.rss(coef);
    const double coef_sq = coef.squaredNorm();
    // fmax keeps the precisions finite when a y that is not finite makes rss and
    // the weights NaN.
    const double alpha_next =
        std::fmax((2.0 * config.alpha_prior_shape + n - gamma) / (2.0 * config.alpha_prior_rate + rss), 1e-15);
    const double lambda_next =
        std::fmax((2.0 * config.lambda_prior_shape + gamma) / (2.0 * config.lambda_prior_rate + coef_sq), 1e-15);
    if (config.record_scores) {
      double log_det = 0.0;
      const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(p), eigen.size());
      for (std::size_t i = 0; i < count; ++i) log_det += std::log(lambda_next + alpha_next * eigen[i]);
      model.scores.push_back((config.lambda_prior_shape - 1) * std::log(lambda_next) +
                             (config.alpha_prior_shape - 1) * std::log(alpha_next) -
                             config.alpha_prior_rate * alpha_next - config.lambda_prior_rate * lambda_next +
                             0.5 * (n * std::log(alpha_next) + static_cast<double>(p) * std::log(lambda_next) -
                                    alpha_next * rss - lambda_next * coef_sq - log_det -
                                    n * std::log(2.0 * std::numbers::pi)));
    }
    ++model.n_iter;
    // The sum of both relative changes. Moving alpha from 2 to 2.001 and lambda from 1 to 1.0004
    // gives 0.0009, which stops at the default tol. The floor on the divisors covers a starting
    // precision of 0.
    const double change =
        std::abs(alpha_next - alpha) / std::max(alpha, 1e-15) + std::abs(lambda_next - lambda) / std::max(lambda, 1e-15);
    alpha = alpha_next;
    lambda = lambda_next;
    if (change < config.tol) break;
  }
  // sigma uses the precisions after the last update, while coef is the solution found just before
  // that update.
  const ColMatrix a = alpha * prep.gram + lambda * identity;
  model.sigma = pinv_symmetric(square_view(a));
  model.coef = to_std(coef);
  model.intercept = intercept_of(prep, model.coef, config.fit_intercept);
  model.alpha = alpha;
  model.lambda = lambda;
  model.n_features = x.cols;
  return model;
}

std::expected<BayesianRidgeModel, MlError> fit(const BayesianRidge& config, MatrixView x, VectorView y) {
  return with_finite_coefficients(fit_coefficients(config, x, y), kScaleRemedy);
}

// The intercept already accounts for the training means, so x goes in uncentred.
std::expected<std::vector<double>, MlError> BayesianRidgeModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

// Follows the BayesianRidge loop with one lambda per weight. The prior term is then no longer a
// multiple of the identity, so the eigenvalues of G do not help and sigma is recomputed in each
// iteration.
static std::expected<ARDRegressionModel, MlError> fit_coefficients(const ARDRegression& config, MatrixView x, VectorView y) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const Prepared prep = prepare(x, y, config.fit_intercept, config.initial_alpha);
  const Eigen::Index p = prep.gram.rows();
  const double n = static_cast<double>(x.rows);
  double alpha = prep.start_alpha;
  Vector lambda = Vector::Ones(p);
  Vector coef = Vector::Zero(p);
  ARDRegressionModel model;
  while (model.n_iter < config.max_iter) {
    ColMatrix a = alpha * prep.gram;
    a.diagonal() += lambda;
    auto solved = solve(a, alpha * prep.xty);
    if (!solved) return std::unexpected(std::move(solved.error()));
    coef = std::move(*solved);
    const Matrix sigma = pinv_symmetric(square_view(a));
    const double rss = prep.rss(coef);
    double big_gamma = 0.0;
    Vector lambda_next(p);
    for (Eigen::Index j = 0; j < p; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      // Near 1 when the data determine the weight, near 0 when the prior does. With lambda 2 and a
      // sigma entry of 0.1, gamma is 0.8; a weight of 0.2 then gives a next lambda of about 0.8 /
      // 0.04 = 20. Small weights so raise their own precision, which shrinks them further.
      const double gamma = 1.0 - lambda(j) * sigma(jj, jj);
      big_gamma += gamma;
      // fmax, as for BayesianRidge: finite precisions whatever y holds.
      lambda_next(j) = std::fmax((2.0 * config.lambda_prior_shape + gamma) /
                                     (2.0 * config.lambda_prior_rate + coef(j) * coef(j)),
                                 1e-15);
    }
    const double alpha_next =
        std::fmax((2.0 * config.alpha_prior_shape + n - big_gamma) / (2.0 * config.alpha_prior_rate + rss), 1e-15);
    ++model.n_iter;
    double change = 0.0;
    // Averaged over the features, not summed, so tol does not tighten as their number grows.
    for (Eigen::Index j = 0; j < p; ++j) change += std::abs(lambda_next(j) - lambda(j)) / std::max(lambda(j), 1e-15);
    change /= static_cast<double>(p);  // NaN without features: runs to max_iter
    alpha = alpha_next;
    lambda = lambda_next;
    if (change < config.tol) break;
  }
  ColMatrix a = alpha * prep.gram;
  a.diagonal() += lambda;
  model.sigma = pinv_symmetric(square_view(a));
  model.coef = to_std(coef);
  // Pruning happens only here; during the loop every weight stays in the system. It must come
  // before intercept_of, so that the intercept fits the weights that remain.
  for (Eigen::Index j = 0; j < p; ++j)
    if (lambda(j) > config.lambda_threshold) model.coef[static_cast<std::size_t>(j)] = 0.0;
  model.intercept = intercept_of(prep, model.coef, config.fit_intercept);
  model.alpha = alpha;
  model.lambda = to_std(lambda);
  model.n_features = x.cols;
  return model;
}

std::expected<ARDRegressionModel, MlError> fit(const ARDRegression& config, MatrixView x, VectorView y) {
  return with_finite_coefficients(fit_coefficients(config, x, y), kScaleRemedy);
}

std::expected<std::vector<double>, MlError> ARDRegressionModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
