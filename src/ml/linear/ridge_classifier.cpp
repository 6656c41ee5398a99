/*
 * Trains a classifier as ridge regressions on ±1 targets and stacks their coefficients as rows of
 * one matrix. Two classes share a single fit, with the second listed class as +1; otherwise each
 * class gets its own fit against the rest. Scoring and labelling check the column count before
 * using the stacked coefficients.
 */
#include "ml/linear/ridge_classifier.h"

#include <cmath>

#include "ml/linear/internal/common.h"
#include "ml/linear/internal/ridge_solve.h"

namespace rudivir::ml {

using namespace linear_internal;

std::expected<RidgeClassifierModel, MlError> fit(const RidgeClassifier& config, MatrixView x, VectorView y,
                                                 const FitOptions& options) {
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  RidgeClassifierModel model;
  model.classes = distinct_classes(y);
  if (model.classes.size() < 2) return std::unexpected(MlError::invalid_input("y must contain at least 2 classes"));
  // The iteration limit and tolerance matter only to the conjugate-gradient solver.
  const Ridge inner{config.alpha, 1000, 1e-4, config.solver, config.fit_intercept};
  if (auto ok = check_ridge(inner, x.rows, options); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t k = model.classes.size() == 2 ? 1 : model.classes.size();
  model.coef = Matrix(k, x.cols);
  std::vector<double> t(x.rows);
  // X is weighted and centred once; each problem only brings its own ±1 target.
  PreparedRows prep;
  for (std::size_t r = 0; r < k; ++r) {
    const double positive = k == 1 ? model.classes[1] : model.classes[r];
    for (std::size_t i = 0; i < x.rows; ++i) t[i] = std::abs(y[i] - positive) < 1e-15 ? 1.0 : -1.0;
    // The first pass must build prep in full, since prepare_target only replaces the target in it.
    if (r == 0)
      prep = prepare_rows(x, VectorView::of(t), options.sample_weight, config.fit_intercept);
    else
      prepare_target(prep, VectorView::of(t), options.sample_weight, config.fit_intercept);
    auto fitted = solve_ridge(inner, prep);
    // One failed problem abandons the whole fit; no partial model is returned.
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    // Row r starts at r·d: with 3 features, problem 2 fills entries 6 to 8.
    std::copy(fitted->coef.begin(), fitted->coef.end(), model.coef.data.begin() + static_cast<std::ptrdiff_t>(r * x.cols));
    model.intercepts.push_back(fitted->intercept);
  }
  model.n_features = x.cols;
  return model;
}

std::expected<Matrix, MlError> RidgeClassifierModel::decision_scores(MatrixView x) const {
  if (auto ok = check_width(x, n_features); !ok) return std::unexpected(std::move(ok.error()));
  return linear_scores(x, coef, intercepts);
}

std::expected<std::vector<double>, MlError> RidgeClassifierModel::predict(MatrixView x) const {
  if (auto ok = check_width(x, n_features); !ok) return std::unexpected(std::move(ok.error()));
  return linear_labels(x, coef, intercepts, classes);
}

}  // namespace rudivir::ml
