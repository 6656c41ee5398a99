/*
 * Fits a penalised linear model by checking the input and settings, centring the data when an
 * intercept is wanted, and running one of two solvers. One solver works from sums of products, the
 * other from a prepared copy of the rows. Both paths fill prep, whose means later give the
 * intercept.
 */
#include "ml/linear/elastic_net.h"

#include "ml/core/checks.h"
#include "ml/linalg/internal/gram_descent.h"
#include "ml/linalg/solvers.h"
#include "ml/linear/internal/common.h"
#include "ml/linear/internal/gram.h"

namespace rudivir::ml {

using namespace linear_internal;

static std::expected<ElasticNetModel, MlError> fit_coefficients(const ElasticNet& config, MatrixView x, VectorView y) {
  if (auto ok = check_regression_input(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_param_range("alpha", config.alpha, 0.0, std::nullopt); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = check_param_range("l1_ratio", config.l1_ratio, 0.0, 1.0); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = check_param_range("tol", config.tol, 0.0, std::nullopt); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows, d = x.cols;
  // Capped in 64 bits before narrowing, so 5,000,000 becomes 1,000,000 and cannot wrap in a
  // smaller size_t. Zero stays zero and takes the row path below, whatever the shape of x.
  const std::size_t max_iter =
      static_cast<std::size_t>(std::min<std::uint64_t>(config.max_iter, 1'000'000));
  // A constant column is exactly zero after centring, so the solver keeps its
  // weight at 0.
  PreparedRows prep;
  std::expected<CoordinateDescentResult, MlError> solved;
  if (internal::gram_form(n, d) && max_iter > 0) {
    // The solver reads X'·X and X'·y only: they are summed from x read through
    // its centring, the same numbers as from a centred copy, which is never made.
    Gram g = unweighted_gram(x, y, config.fit_intercept, prep);
    const internal::GramSums sums{std::move(g.xtx), std::move(g.xty)};
    // The target's squared length is in neither sum, so it is added up from prep.y, which
    // unweighted_gram must have filled first.
    double yy = 0.0;
    for (double v : prep.y) yy += v * v;
    solved = internal::gram_descent(sums, yy, max_iter, std::nullopt, config.alpha, config.l1_ratio, config.tol);
  } else {
    prep = prepare_rows(x, y, std::nullopt, config.fit_intercept);
    solved = coordinate_descent(prep.view(), prep.target(), max_iter, std::nullopt, config.alpha, config.l1_ratio,
                                config.tol);
  }
  if (!solved) return std::unexpected(std::move(solved.error()));
  ElasticNetModel model;
  model.coef = std::move(solved->coef);
  model.n_iter = solved->n_iter;
  // Undoes the centring: with y_mean 10, column means 2 and 3 and weights 1.5 and 2, the intercept
  // is 10 − 9 = 1. It reads model.coef because solved->coef has been moved from.
  if (config.fit_intercept) model.intercept = prep.y_mean - prep.mean_dot(model.coef);
  model.n_features = d;
  return model;
}

std::expected<ElasticNetModel, MlError> fit(const ElasticNet& config, MatrixView x, VectorView y) {
  return with_finite_coefficients(fit_coefficients(config, x, y), kScaleRemedy);
}

std::expected<std::vector<double>, MlError> ElasticNetModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
