// IterativeImputer: deterministic chained-equation imputation. After a first fill
// with each column's mean or median, every incomplete column is regressed in turn
// (ridge with a 1e-8 diagonal) on all the others and its missing entries replaced
// by the predictions, round after round, until the largest change of a round is
// below tol or max_iter rounds have run. The fitted imputer keeps one linear model
// per regressed column and replays the rounds on new data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class InitialFill : std::uint8_t { Mean = 0, Median = 1 };

struct FeatureModel {
  std::vector<std::size_t> predictors;  // every other column, ascending
  std::vector<double> coefficients;     // one per predictor
  double intercept = 0.0;
};

struct FittedIterativeImputer {
  std::vector<std::optional<FeatureModel>> models;  // per column; empty if never regressed
  std::vector<double> initial_values;
  double missing_marker = std::numeric_limits<double>::quiet_NaN();
  std::size_t n_features_in = 0;
  std::size_t max_iter = 10;
  double tol = 1e-3;

  std::expected<Matrix, MlError> transform(MatrixView x) const;
};

struct IterativeImputer {
  std::size_t max_iter = 10;
  double tol = 1e-3;
  double missing_marker = std::numeric_limits<double>::quiet_NaN();
  InitialFill initial_fill = InitialFill::Mean;

  // Refuses an infinite observed value (every regression on its column would have
  // NaN coefficients) and a column without observed values, or no rows ("all
  // values in feature {} are missing", the lowest such column).
  std::expected<FittedIterativeImputer, MlError> fit(MatrixView x) const;
};

struct RidgeSolution {
  std::vector<double> coefficients;
  double intercept = 0.0;
};

// The ridge fit of one column: the normal equations of the centred features with
// 1e-8 added to the diagonal, solved by Gaussian elimination with partial
// pivoting (pivots below 1e-15 are skipped and give zero coefficients), and the
// intercept mean(t) - mean(F) . w. Never fails; at least one row.
RidgeSolution solve_ridge_normal_equations(MatrixView features, VectorView target);

}  // namespace rudivir::ml
