#include "ml/linear/ols.h"

#include <algorithm>
#include <cmath>

#include "ml/linalg/solvers.h"
#include "ml/linear/internal/common.h"

namespace rudivir::ml {

using namespace linear_internal;

std::expected<LinearRegressionModel, MlError> fit(const LinearRegression& config, MatrixView x, VectorView y,
                                                  const FitOptions& options) {
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_sample_weight(options, x.rows, true); !ok) return std::unexpected(std::move(ok.error()));
  const PreparedRows prep = prepare_rows(x, y, options.sample_weight, config.fit_intercept);
  const std::size_t n = x.rows, d = x.cols;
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

std::expected<std::vector<double>, MlError> LinearRegressionModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
