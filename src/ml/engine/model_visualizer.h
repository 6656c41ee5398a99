// Evaluation data for charts and reports: confusion matrix, per-class report,
// ROC curve and its area, ranked feature importances, predicted-versus-actual
// scatter and a residual histogram. Pure functions over label and prediction
// vectors; nothing is drawn. A value belongs to a label when their bit patterns
// are identical. NaN sorts after every number (ROC scores, importances); the
// residual range skips NaN and a NaN residual falls in the first bin.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ml/core/error.h"

namespace rudivir::ml {

struct ConfusionMatrix {
  std::vector<double> labels;
  std::vector<std::vector<std::uint64_t>> matrix;  // row = actual, column = predicted
};

struct ClassMetrics {
  double label = 0.0;
  double precision = 0.0;
  double recall = 0.0;
  double f1_score = 0.0;
  std::uint64_t support = 0;
};

struct ClassificationReport {
  std::vector<ClassMetrics> classes;
  double macro_precision = 0.0;
  double macro_recall = 0.0;
  double macro_f1 = 0.0;
  double weighted_precision = 0.0;
  double weighted_recall = 0.0;
  double weighted_f1 = 0.0;
  double accuracy = 0.0;
  std::uint64_t total_support = 0;
};

struct RocCurve {
  std::vector<double> fpr;
  std::vector<double> tpr;
  std::vector<double> thresholds;
};

struct FeatureImportanceEntry {
  std::string feature;
  double importance = 0.0;
  std::uint64_t rank = 0;
};

struct PredictionScatter {
  std::vector<double> y_true;
  std::vector<double> y_pred;
  double r_squared = 0.0;
  double rmse = 0.0;
};

struct HistogramBin {
  double left = 0.0;
  double right = 0.0;
  std::uint64_t count = 0;
};

struct ResidualDistribution {
  std::vector<HistogramBin> bins;
  double mean = 0.0;
  double std_dev = 0.0;
  double min = 0.0;
  double max = 0.0;
};

struct ClassificationEvaluation {
  ConfusionMatrix confusion_matrix;
  ClassificationReport classification_report;
  std::optional<RocCurve> roc_curve;
  std::optional<double> auc;
  std::optional<std::vector<FeatureImportanceEntry>> feature_importance;
};

struct RegressionEvaluation {
  PredictionScatter prediction_scatter;
  ResidualDistribution residual_distribution;
  std::optional<std::vector<FeatureImportanceEntry>> feature_importance;
};

std::expected<ConfusionMatrix, MlError> confusion_matrix(std::span<const double> y_true, std::span<const double> y_pred,
                                                         std::span<const double> labels);
std::expected<ClassificationReport, MlError> classification_report(std::span<const double> y_true,
                                                                   std::span<const double> y_pred,
                                                                   std::span<const double> labels);
// A sample is positive when its label is within 1e-10 of 1. The curve starts at
// (0, 0) with threshold +inf and has one point per distinct score.
std::expected<RocCurve, MlError> roc_curve(std::span<const double> y_true, std::span<const double> y_scores);
// Trapezoids over the points in order; 0 for fewer than two points.
double roc_auc(const RocCurve& curve);
std::expected<std::vector<FeatureImportanceEntry>, MlError> feature_importance(std::span<const double> importances,
                                                                               std::span<const std::string> names);
std::expected<PredictionScatter, MlError> prediction_scatter(std::span<const double> y_true,
                                                             std::span<const double> y_pred);
std::expected<ResidualDistribution, MlError> residual_distribution(std::span<const double> y_true,
                                                                   std::span<const double> y_pred,
                                                                   std::uint64_t n_bins);

}  // namespace rudivir::ml
