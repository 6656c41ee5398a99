// Classification metrics over 64-bit float labels. The classes are the distinct
// labels of y_true and y_pred in ascending order (0.0 and -0.0 are one class,
// NaN is no class); pairs whose label is no class are skipped where a metric
// counts classes. Binary metrics call a value positive when it is > 0.5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// Share of pairs with |t - p| < 1e-10.
std::expected<double, MlError> accuracy_score(VectorView y_true, VectorView y_pred);
// 1 - accuracy_score, as the share of pairs that are no exact match.
std::expected<double, MlError> zero_one_loss(VectorView y_true, VectorView y_pred);
// Share of pairs with |t - p| >= 1e-10 (a NaN difference is no miss here,
// unlike in zero_one_loss).
std::expected<double, MlError> hamming_loss(VectorView y_true, VectorView y_pred);
// Mean of max(0, 1 - t d), t being -1 where |y_true| < 1e-10 and y_true elsewhere.
std::expected<double, MlError> hinge_loss(VectorView y_true, VectorView y_decision);
// Mean of (y_prob - y_true)^2.
std::expected<double, MlError> brier_score_loss(VectorView y_true, VectorView y_prob);

// k x k counts, row = position of the y_true label, column = position of the
// y_pred label, row-major; pairs with a label outside the list are not counted.
struct ConfusionMatrix {
  std::vector<double> labels;
  std::vector<std::uint64_t> counts;
};
// Without `labels` the labels are the class list of both inputs; a given list
// is used in its order (a repeated label counts at its first position). More
// than 2^14 labels is InvalidInput: the counts would take gigabytes.
std::expected<ConfusionMatrix, MlError> confusion_matrix(VectorView y_true, VectorView y_pred,
                                                         std::optional<std::span<const double>> labels = {});

struct BinaryScores {
  double precision = 0.0;
  double recall = 0.0;
  double f1 = 0.0;
};
// Precision, recall and F1 at 0.5 over the pairs up to the shorter input;
// never fails (empty input gives zeros).
BinaryScores binary_scores(VectorView y_true, VectorView y_pred) noexcept;
inline double f1_score(VectorView y_true, VectorView y_pred) noexcept { return binary_scores(y_true, y_pred).f1; }

// Mean binary cross-entropy, probabilities clipped to [1e-15, 1 - 1e-15].
std::expected<double, MlError> log_loss(VectorView y_true, VectorView y_prob);
// tp / (tp + fn + fp) at 0.5, or 0.0 without positives.
std::expected<double, MlError> jaccard_score(VectorView y_true, VectorView y_pred);
// Mean recall of the classes present in y_true; adjusted for chance over every
// class (y_pred-only classes count in k).
std::expected<double, MlError> balanced_accuracy_score(VectorView y_true, VectorView y_pred, bool adjusted);
std::expected<double, MlError> cohen_kappa_score(VectorView y_true, VectorView y_pred);
// Multi-class Matthews correlation coefficient.
std::expected<double, MlError> matthews_corrcoef(VectorView y_true, VectorView y_pred);

// The class list (ascending distinct labels, NaN skipped) of both inputs.
std::vector<double> class_list(VectorView y_true, VectorView y_pred);

}  // namespace rudivir::ml
