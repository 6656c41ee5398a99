/*
 * Builds evaluation results for classification and regression models from true and predicted
 * values, and can record their headline numbers under a run. Both methods compute the required
 * parts first, then the optional importance ranking, and write metrics last. A failure in a
 * required part or in the ranking therefore returns before anything is recorded. The metrics are
 * read back from the finished result, so the stored numbers match what the caller receives.
 */
#include "ml/engine/ml_engine.h"

namespace rudivir::ml {

std::expected<ClassificationEvaluation, MlError> MlEngine::evaluate_classification(
    std::span<const double> y_true, std::span<const double> y_pred, std::span<const double> labels,
    std::optional<std::span<const double>> y_scores, std::optional<Importances> importances,
    std::optional<std::string_view> run_id) {
  ClassificationEvaluation out;
  auto matrix = confusion_matrix(y_true, y_pred, labels);
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  out.confusion_matrix = std::move(*matrix);
  // Takes the same label list as the matrix above, so both parts describe the same classes.
  auto report = classification_report(y_true, y_pred, labels);
  if (!report) return std::unexpected(std::move(report.error()));
  out.classification_report = std::move(*report);
  if (y_scores) {
    // A curve that cannot be made (one class only, say) is simply left out.
    if (auto curve = roc_curve(y_true, *y_scores)) {
      // The area is computed before the curve is moved into the result, as the move may leave the
      // local curve empty.
      out.auc = roc_auc(*curve);
      out.roc_curve = std::move(*curve);
    }
  }
  if (importances) {
    auto ranked = feature_importance(importances->values, importances->names);
    // Unlike the curve, importances that cannot be ranked fail the whole evaluation.
    if (!ranked) return std::unexpected(std::move(ranked.error()));
    out.feature_importance = std::move(*ranked);
  }
  if (run_id) {
    const ClassificationReport& r = out.classification_report;
    std::map<std::string, double> metrics = {{"accuracy", r.accuracy},
                                             {"macro_f1", r.macro_f1},
                                             {"weighted_f1", r.weighted_f1},
                                             {"macro_precision", r.macro_precision},
                                             {"macro_recall", r.macro_recall}};
    // Without a curve the key is left out, so a run lacking "auc" had no scores or no usable
    // curve.
    if (out.auc) metrics.emplace("auc", *out.auc);
    // Straight to the store: values are recorded as they are.
    if (auto logged = tracker_.backend().log_metrics(*run_id, metrics); !logged) {
      // A failed write returns the error in place of the evaluation, although the evaluation is
      // already complete. A caller that needs the numbers regardless can leave out run_id.
      return std::unexpected(std::move(logged.error()));
    }
  }
  return out;
}

std::expected<RegressionEvaluation, MlError> MlEngine::evaluate_regression(std::span<const double> y_true,
                                                                           std::span<const double> y_pred,
                                                                           std::uint64_t n_bins,
                                                                           std::optional<Importances> importances,
                                                                           std::optional<std::string_view> run_id) {
  RegressionEvaluation out;
  auto scatter = prediction_scatter(y_true, y_pred);
  if (!scatter) return std::unexpected(std::move(scatter.error()));
  out.prediction_scatter = std::move(*scatter);
  auto residuals = residual_distribution(y_true, y_pred, n_bins);
  if (!residuals) return std::unexpected(std::move(residuals.error()));
  out.residual_distribution = std::move(*residuals);
  if (importances) {
    auto ranked = feature_importance(importances->values, importances->names);
    if (!ranked) return std::unexpected(std::move(ranked.error()));
    out.feature_importance = std::move(*ranked);
  }
  // Both required parts feed this map: fit quality comes from the scatter, mean and spread from
  // the residuals.
  if (run_id) {
    const std::map<std::string, double> metrics = {{"r_squared", out.prediction_scatter.r_squared},
                                                   {"rmse", out.prediction_scatter.rmse},
                                                   {"residual_mean", out.residual_distribution.mean},
                                                   {"residual_std", out.residual_distribution.std_dev}};
    if (auto logged = tracker_.backend().log_metrics(*run_id, metrics); !logged) {
      return std::unexpected(std::move(logged.error()));
    }
  }
  return out;
}

}  // namespace rudivir::ml
