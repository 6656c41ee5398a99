// Pieces the boosting fits share: the finite-parameter check, the per-stage row
// count and stage tree, the starting scores, the check of the training scores and
// the fitted-feature-count check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ml/core/chacha.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/tree/cart.h"

namespace rudivir::ml::boost_internal {

// NaN or infinite rates would make every prediction NaN: "must not be Inf" /
// "must not be NaN" under `name`. Every finite value passes.
std::expected<void, MlError> check_finite_param(std::string_view name, double value);

// round(subsample * n), halves away from zero, negative as 0, clamped to [1, n].
std::size_t stage_row_count(double subsample, std::size_t n);

// The stage trees of one fit on x: a stage's tree grows on all rows in order when
// subsample >= 1 (no draw), else on the first m rows of a fresh shuffle, in that
// order. Every stage grows on the same matrix, so its columns are sorted once, by the first
// stage, and each tree starts from those orders. x must outlive the object.
class StageTrees {
 public:
  StageTrees(const DecisionTreeRegressor& tree, MatrixView x, double subsample, std::size_t m);

  std::expected<FittedDecisionTreeRegressor, MlError> fit(std::span<const double> targets, ChaChaRng& rng);

 private:
  DecisionTreeRegressor tree_;
  MatrixView x_;
  double subsample_;
  std::size_t m_;
  ColumnOrders orders_;
  std::vector<std::size_t> all_rows_, features_;
  std::vector<double> drawn_targets_;
};

// An n x init.size() matrix whose every row is init.
Matrix repeated_rows(std::size_t n, std::span<const double> init);

// Training scores that overflowed or turned NaN would predict nothing useful, so
// the fit fails instead, a learning rate far too large being the usual cause:
// "numerical error: boosting scores are not finite after {iterations} iterations
// — {remedy}". Fits check once a tree or once at the end, never per row.
inline constexpr std::string_view kRegressorRemedy = "lower learning_rate or scale the target";
inline constexpr std::string_view kClassifierRemedy = "lower learning_rate";
MlError scores_not_finite(std::uint64_t iterations, std::string_view remedy);
// The same test on a fit's scores (any layout: every value is read).
std::expected<void, MlError> check_finite_scores(std::span<const double> scores, std::uint64_t iterations,
                                                 std::string_view remedy);

// "dimension mismatch: expected {n} features, got {cols} features".
std::expected<void, MlError> check_features(std::size_t n_features, MatrixView x);

}  // namespace rudivir::ml::boost_internal
