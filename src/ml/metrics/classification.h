// Classification metrics over 64-bit float labels. The classes are the distinct
// labels of y_true and y_pred in ascending order (0.0 and -0.0 are one class,
// NaN is no class); pairs whose label is no class are skipped where a metric
// counts classes. Binary metrics call a value positive when it is > 0.5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// Share of pairs with |t - p| < 1e-10.
std::expected<double, MlError> accuracy_score(VectorView y_true, VectorView y_pred);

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
