// The univariate feature scores: each column of X rated against the target, with
// the p-value of its statistic.
//   f_classif     one-way ANOVA F over the classes of y, F(c - 1, n - c)
//   f_regression  r² / (1 - r²) · (n - 2) of the regression on the column, F(1, n - 2)
//   chi2          Σ (observed - expected)² / expected of the column totals per
//                 class, a class expecting its share of the samples of each
//                 column total; chi-square with c - 1 degrees of freedom
// Class labels are the targets truncated to integers (1.0 and 1.9 are one class,
// -0.5 joins 0; NaN is 0). Every sum over samples runs in ascending sample order
// (f_classif's column totals add its class sums in class order); columns may be
// computed on the pool, each on its own, so results never depend on the thread
// count. f_classif and f_regression pass NaN and infinities of X through to the
// scores; f_regression refuses a NaN or infinite target as the regressors do.
#pragma once

#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct UnivariateScores {
  std::vector<double> scores;   // one per column
  std::vector<double> pvalues;  // one per column
};

// A column without spread inside the classes (or one sample per class) scores +inf
// with p-value 0 when the class means differ, else 0 with p-value 1. Fewer than 2
// classes: "f_classif requires at least 2 classes".
std::expected<UnivariateScores, MlError> f_classif(MatrixView x, VectorView y);

// A constant target or column scores 0 with p-value 1. Fewer than 3 samples:
// "f_regression requires at least 3 samples"; then a NaN or infinite target:
// "target contains NaN — …" / "target contains Inf — …".
std::expected<UnivariateScores, MlError> f_regression(MatrixView x, VectorView y);

// Terms with no expectation (a column of zeros) are skipped: such a column scores 0
// with p-value 1. A negative or NaN entry: "negative values in chi2 input — this is
// not supported".
std::expected<UnivariateScores, MlError> chi2(MatrixView x, VectorView y);

}  // namespace rudivir::ml
