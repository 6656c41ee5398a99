// The glue that puts a plain configuration value behind the Estimator interface and
// its fitted model record behind Predictor. Each family says how its configurations
// fit, report and take parameters, and name their kind through a traits type:
//   static fit(const Config&, MatrixView, VectorView, const FitOptions&)
//       -> std::expected<Model, MlError>;
//   static params(const Config&) -> ParamMap;
//   static with_params(const Config&, const ParamMap&) -> Config;
//   static kind(const Config&) -> EstimatorKind.
// Callers that need more of a fitted model than predict (probabilities, decision
// values, coefficients) reach its record through model_of.
#pragma once

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "ml/core/estimator.h"

namespace rudivir::ml {

template <typename Model>
class ModelPredictor final : public Predictor {
 public:
  explicit ModelPredictor(Model model) : model_(std::move(model)) {}
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const override { return model_.predict(x); }
  const Model& model() const { return model_; }

 private:
  Model model_;
};

// The record inside a predictor boxed here, or null for any other.
template <typename Model>
const Model* model_of(const Predictor& predictor) {
  const auto* boxed = dynamic_cast<const ModelPredictor<Model>*>(&predictor);
  return boxed ? &boxed->model() : nullptr;
}

template <typename Config, typename Traits>
class BoxedConfig final : public Estimator {
 public:
  explicit BoxedConfig(Config config) : config_(std::move(config)) {}

  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView x, VectorView y,
                                                         const FitOptions& options) const override {
    auto model = Traits::fit(config_, x, y, options);
    if (!model) return std::unexpected(std::move(model.error()));
    using Model = std::remove_cvref_t<decltype(*model)>;
    return std::make_unique<ModelPredictor<Model>>(std::move(*model));
  }
  ParamMap get_params() const override { return Traits::params(config_); }
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap& params) const override {
    return std::make_unique<BoxedConfig>(Traits::with_params(config_, params));
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<BoxedConfig>(config_); }
  EstimatorKind kind() const override { return Traits::kind(config_); }

  const Config& config() const { return config_; }

 private:
  Config config_;
};

// The configuration inside an estimator boxed with these traits, or null.
template <typename Config, typename Traits>
const Config* boxed_config_of(const Estimator& estimator) {
  const auto* boxed = dynamic_cast<const BoxedConfig<Config, Traits>*>(&estimator);
  return boxed ? &boxed->config() : nullptr;
}

}  // namespace rudivir::ml
