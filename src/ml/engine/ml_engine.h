// MlEngine: one model registry and one experiment tracker, built together.
// Without a model directory the registry lives in memory; with one, the
// directory (and its missing parents) is created and the registry kept there.
// The tracker is in memory unless a back end is handed in.
//
//   auto engine = MlEngineBuilder().model_dir("/srv/models").build();
//   auto result = MlWorkflowBuilder().estimator(std::move(ridge)).data(x, y).build()->run(*engine);
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ml/engine/model_registry.h"
#include "ml/engine/model_visualizer.h"
#include "ml/engine/tracker.h"

namespace rudivir::ml {

class MlEngine {
 public:
  MlEngine(std::optional<std::filesystem::path> model_dir, ModelRegistry registry, ExperimentTracker tracker)
      : model_dir_(std::move(model_dir)), registry_(std::move(registry)), tracker_(std::move(tracker)) {}

  const std::optional<std::filesystem::path>& model_dir() const noexcept { return model_dir_; }
  ModelRegistry& registry() noexcept { return registry_; }
  ExperimentTracker& tracker() noexcept { return tracker_; }

  // Importances paired with their feature names.
  struct Importances {
    std::span<const double> values;
    std::span<const std::string> names;
  };

  // Confusion matrix and report; with scores the ROC curve and its area (left
  // out when the curve cannot be made); with importances their ranking; with a
  // run id "accuracy", "macro_f1", "weighted_f1", "macro_precision",
  // "macro_recall" (and "auc") logged to the tracker's store as they are.
  std::expected<ClassificationEvaluation, MlError> evaluate_classification(
      std::span<const double> y_true, std::span<const double> y_pred, std::span<const double> labels,
      std::optional<std::span<const double>> y_scores = std::nullopt,
      std::optional<Importances> importances = std::nullopt, std::optional<std::string_view> run_id = std::nullopt);
  // Scatter and residual histogram; with a run id "r_squared", "rmse",
  // "residual_mean" and "residual_std" logged as they are.
  std::expected<RegressionEvaluation, MlError> evaluate_regression(
      std::span<const double> y_true, std::span<const double> y_pred, std::uint64_t n_bins = 16,
      std::optional<Importances> importances = std::nullopt, std::optional<std::string_view> run_id = std::nullopt);

 private:
  std::optional<std::filesystem::path> model_dir_;
  ModelRegistry registry_;
  ExperimentTracker tracker_;
};

class MlEngineBuilder {
 public:
  MlEngineBuilder& model_dir(std::filesystem::path dir) {
    model_dir_ = std::move(dir);
    return *this;
  }
  MlEngineBuilder& registry_backend(std::unique_ptr<RegistryBackend> backend) {
    registry_ = std::move(backend);
    return *this;
  }
  MlEngineBuilder& tracker_backend(std::unique_ptr<TrackerBackend> backend) {
    tracker_ = std::move(backend);
    return *this;
  }
  std::expected<MlEngine, MlError> build();

 private:
  std::optional<std::filesystem::path> model_dir_;
  std::unique_ptr<RegistryBackend> registry_;
  std::unique_ptr<TrackerBackend> tracker_;
};

}  // namespace rudivir::ml
