// Automatic model search: a cross-validated grid search over a fixed list of
// candidate estimators (one list for classification, one for regression) within
// optional budgets of wall-clock time and of grid combinations, the candidates
// ranked by their best mean fold score. Budgets are checked only before a
// candidate starts, so the last candidate started always runs its whole grid.
// Events go to the target rudivir_ml::engine::automl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/core/param_value.h"
#include "ml/selection/search.h"

namespace rudivir::ml {

struct AutoMlConfig {
  std::optional<std::uint64_t> max_estimators;  // only the first n candidates
  std::optional<std::uint64_t> random_state;    // seed of the fold shuffling
  std::optional<double> time_budget_secs;
  std::optional<std::uint64_t> max_trials;      // grid combinations started
  std::optional<std::string> scoring;           // "accuracy" / "r2" when absent
  std::uint64_t cv_folds = 5;
};

struct AutoMlCandidate {
  std::string name;
  std::unique_ptr<Estimator> estimator;  // the estimator's default settings
  ParamGrid param_grid;
};

struct AutoMlRanking {
  std::string estimator_name;
  ParamMap best_params;  // empty for a candidate without grid
  double best_score = 0.0;
  std::size_t rank = 0;  // 1 = best
};

struct AutoMlResult {
  std::vector<AutoMlRanking> rankings;  // best first
  std::string best_estimator_name;
  std::string scoring;
  std::unique_ptr<Predictor> best_model;  // rank 1 refitted on all data
  double best_score = 0.0;
  double elapsed_secs = 0.0;
  bool early_stop = false;  // a budget ended the search before every candidate
};

struct AutoMl {
  static std::expected<AutoMlResult, MlError> classify(MatrixView x, VectorView y, const AutoMlConfig& config);
  static std::expected<AutoMlResult, MlError> regress(MatrixView x, VectorView y, const AutoMlConfig& config);
  // The search loop over any candidate list, scored by `scoring`.
  static std::expected<AutoMlResult, MlError> search(const std::vector<AutoMlCandidate>& candidates, MatrixView x,
                                                     VectorView y, const AutoMlConfig& config,
                                                     const std::string& scoring);
};

// The two candidate lists, in search order.
std::vector<AutoMlCandidate> classification_candidates();
std::vector<AutoMlCandidate> regression_candidates();

// The product of the grid's value counts, a name with 0 or 1 values counting 1
// (saturating).
std::uint64_t combination_count(const ParamGrid& grid);

}  // namespace rudivir::ml
