#include "ml/linear/elastic_net.h"

#include "ml/core/checks.h"
#include "ml/linalg/solvers.h"
#include "ml/linear/internal/common.h"

namespace rudivir::ml {

using namespace linear_internal;

std::expected<ElasticNetModel, MlError> fit(const ElasticNet& config, MatrixView x, VectorView y) {
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_param_range("alpha", config.alpha, 0.0, std::nullopt); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = check_param_range("l1_ratio", config.l1_ratio, 0.0, 1.0); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = check_param_range("tol", config.tol, 0.0, std::nullopt); !ok)
    return std::unexpected(std::move(ok.error()));
  // A constant column is exactly zero after this, so the solver keeps its weight at 0.
  const PreparedRows prep = prepare_rows(x, y, std::nullopt, config.fit_intercept);
  const std::size_t d = x.cols;
  const std::size_t max_iter =
      static_cast<std::size_t>(std::min<std::uint64_t>(config.max_iter, 1'000'000));
  auto solved = coordinate_descent(prep.view(), prep.target(), max_iter, std::nullopt, config.alpha,
                                   config.l1_ratio, config.tol);
  if (!solved) return std::unexpected(std::move(solved.error()));
  ElasticNetModel model;
  model.coef = std::move(solved->coef);
  model.n_iter = solved->n_iter;
  if (config.fit_intercept) model.intercept = prep.y_mean - prep.mean_dot(model.coef);
  model.n_features = d;
  return model;
}

std::expected<std::vector<double>, MlError> ElasticNetModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
