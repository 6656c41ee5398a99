/*
 * Turns the builder's settings into a one-shot workflow and runs it. The estimator moves from
 * builder to workflow to grid search, while the data stays in the workflow and is lent to the
 * search as views. The search's winner fills the result, from which the tracker run is written
 * first and the registry entry second. A failing step returns at once, so a refused registration
 * leaves the finished tracker run in place.
 */
#include "ml/engine/ml_workflow.h"

#include "ml/core/checks.h"

namespace rudivir::ml {

MlWorkflowBuilder& MlWorkflowBuilder::data(MatrixView x, VectorView y) {
  x_ = Matrix::copy_of(x);
  std::vector<double> values(y.size);
  for (std::size_t i = 0; i < y.size; ++i) values[i] = y[i];
  y_ = std::move(values);
  return *this;
}

// The checks come before the moves, so a refused build leaves the builder's settings intact and
// can be repeated once the missing part is set. A successful build empties the estimator and data.
std::expected<MlWorkflow, MlError> MlWorkflowBuilder::build() {
  if (!x_ || !y_) {
    return std::unexpected(MlError::invalid_input("data not set \u2014 call .data(x, y) on the workflow builder"));
  }
  if (!estimator_) {
    return std::unexpected(
        MlError::invalid_input("estimator not set \u2014 call .estimator(...) on the workflow builder"));
  }
  // Reads both optionals, so it has to follow the check that they are set.
  if (auto consistent = check_consistent_length(x_->view(), VectorView::of(*y_)); !consistent) {
    return std::unexpected(std::move(consistent.error()));
  }
  MlWorkflow workflow;
  workflow.estimator_ = std::move(estimator_);
  workflow.param_grid_ = std::move(param_grid_);
  workflow.scoring_ = scoring_.value_or("accuracy");
  workflow.cv_ = cv_;
  workflow.register_as_ = std::move(register_as_);
  workflow.track_experiment_ = std::move(track_experiment_);
  workflow.x_ = std::move(*x_);
  workflow.y_ = std::move(*y_);
  return workflow;
}

std::expected<MlWorkflowResult, MlError> MlWorkflow::run(MlEngine& engine) {
  // A null estimator marks a used workflow. It is moved out before the search starts, so a failed
  // search uses the workflow up too.
  if (!estimator_) return std::unexpected(MlError::invalid_input("workflow has already been run"));
  GridSearchCV search;
  search.scoring = scoring_;
  search.estimator = std::move(estimator_);
  search.cv = std::make_unique<KFold>(cv_.n_splits, cv_.shuffle, cv_.seed);
  search.param_grid = std::move(param_grid_);
  search.refit = true;
  auto found = search.fit(x_.view(), VectorView::of(y_));
  if (!found) return std::unexpected(std::move(found.error()));

  MlWorkflowResult result;
  result.scoring = scoring_;
  result.best_params = std::move(found->best_params);
  result.best_score = found->best_score;
  result.best_model = std::move(found->best_estimator);

  if (track_experiment_) {
    if (track_experiment_->empty()) return std::unexpected(MlError::invalid_input("run name must not be empty"));
    ExperimentTracker& tracker = engine.tracker();
    auto run_id = tracker.start_run(*track_experiment_);
    if (!run_id) return std::unexpected(std::move(run_id.error()));
    // Kept as an optional in the result: it stays empty when no tracking was asked for.
    result.tracker_run_id = *run_id;
    if (auto logged = tracker.log_params(*run_id, result.best_params); !logged) return std::unexpected(logged.error());
    if (auto logged = tracker.log_metric(*run_id, scoring_, result.best_score); !logged) {
      return std::unexpected(logged.error());
    }
    if (auto ended = tracker.end_run(*run_id); !ended) return std::unexpected(ended.error());
  }

  if (register_as_) {
    if (register_as_->empty()) return std::unexpected(MlError::invalid_input("model name must not be empty"));
    ModelArtifact artifact;
    artifact.algorithm_name = *register_as_;
    artifact.version = 1;
    artifact.metadata.n_samples = x_.rows;
    artifact.metadata.n_features = x_.cols;
    auto version = engine.registry().register_model(*register_as_, artifact);
    if (!version) return std::unexpected(std::move(version.error()));
    result.registered_model_name = *register_as_;
    // The version reported is the one the registry returned, not the 1 written into the artifact
    // above.
    result.registered_version = *version;
  }
  return result;
}

}  // namespace rudivir::ml
