// Ranking metrics of binary classification: the ROC curve and its area, the
// precision-recall curve and average precision, the trapezoidal area, and the
// "precision"/"recall" scorers at 0.5. Samples are ranked by score, highest
// first, in a stable order (equal scores keep their positions, NaN last).
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// Both empty: InvalidInput "input arrays are empty"; different lengths:
// DimensionMismatch "y_true has {} elements" / "y_score has {} elements".
std::expected<void, MlError> check_score_lengths(std::size_t a, std::size_t b);

struct RocCurve {
  std::vector<double> fpr;
  std::vector<double> tpr;
  std::vector<double> thresholds;
};
// Positive: |y_true - positive_label| < 1e-10. Scores within 1e-15 of their
// predecessor form one run and one point; the first point is (0, 0, +inf).
std::expected<RocCurve, MlError> roc_curve(VectorView y_true, VectorView y_score, double positive_label);
std::expected<double, MlError> roc_auc_score(VectorView y_true, VectorView y_score);

struct PrecisionRecallCurve {
  std::vector<double> precision;   // n + 1, starting with 1
  std::vector<double> recall;      // n + 1, starting with 0
  std::vector<double> thresholds;  // n
};
// Positive: y_true > 0.5; one point per sample (ties are not merged).
std::expected<PrecisionRecallCurve, MlError> precision_recall_curve(VectorView y_true, VectorView y_score);
std::expected<double, MlError> average_precision_score(VectorView y_true, VectorView y_score);

// Trapezoidal area in the given order (decreasing x counts negative).
std::expected<double, MlError> auc(VectorView x, VectorView y);

// Over the pairs up to the shorter input; never fail.
double precision_at_half(VectorView y_true, VectorView y_pred) noexcept;
double recall_at_half(VectorView y_true, VectorView y_pred) noexcept;

}  // namespace rudivir::ml
