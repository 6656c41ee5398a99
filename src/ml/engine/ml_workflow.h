// MlWorkflow: a grid search with k-fold cross-validation over one estimator,
// then optionally a tracker run (the best parameters, the best score as the
// metric named after the scoring, completed) and a registry entry recording the
// training data's shape. Built by MlWorkflowBuilder, which checks that data and
// an estimator are set; run() consumes the workflow.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/engine/ml_engine.h"
#include "ml/selection/search.h"

namespace rudivir::ml {

struct KFoldSettings {
  std::size_t n_splits = 5;
  bool shuffle = true;
  std::optional<std::uint64_t> seed;
};

struct MlWorkflowResult {
  std::string scoring;
  ParamMap best_params;
  double best_score = 0.0;
  std::unique_ptr<Predictor> best_model;
  std::optional<std::string> tracker_run_id;
  std::optional<std::string> registered_model_name;
  std::optional<std::uint32_t> registered_version;
};

class MlWorkflow {
 public:
  // Consumes the workflow: a second run of the same object is refused.
  std::expected<MlWorkflowResult, MlError> run(MlEngine& engine);

 private:
  friend class MlWorkflowBuilder;
  MlWorkflow() = default;

  std::unique_ptr<Estimator> estimator_;
  ParamGrid param_grid_;
  std::string scoring_;
  KFoldSettings cv_;
  std::optional<std::string> register_as_;
  std::optional<std::string> track_experiment_;
  Matrix x_;
  std::vector<double> y_;
};

class MlWorkflowBuilder {
 public:
  MlWorkflowBuilder& estimator(std::unique_ptr<Estimator> estimator) {
    estimator_ = std::move(estimator);
    return *this;
  }
  MlWorkflowBuilder& param_grid(ParamGrid grid) {
    param_grid_ = std::move(grid);
    return *this;
  }
  MlWorkflowBuilder& scoring(std::string name) {
    scoring_ = std::move(name);
    return *this;
  }
  MlWorkflowBuilder& cv(KFoldSettings settings) {
    cv_ = settings;
    return *this;
  }
  MlWorkflowBuilder& register_as(std::string name) {
    register_as_ = std::move(name);
    return *this;
  }
  MlWorkflowBuilder& track_experiment(std::string name) {
    track_experiment_ = std::move(name);
    return *this;
  }
  // Copied into owned storage whatever the views' layout.
  MlWorkflowBuilder& data(MatrixView x, VectorView y);

  std::expected<MlWorkflow, MlError> build();

 private:
  std::unique_ptr<Estimator> estimator_;
  ParamGrid param_grid_;
  std::optional<std::string> scoring_;
  KFoldSettings cv_;
  std::optional<std::string> register_as_;
  std::optional<std::string> track_experiment_;
  std::optional<Matrix> x_;
  std::optional<std::vector<double>> y_;
};

}  // namespace rudivir::ml
