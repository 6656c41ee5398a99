// The glue that puts a plain configuration value behind the Estimator interface
// and its fitted model behind Predictor. A configuration type provides
//   static constexpr EstimatorKind kKind;
//   fit(MatrixView, VectorView) const -> std::expected<Model, MlError>;
// and, found by argument-dependent lookup, get_params(const Config&) and
// set_params(Config, const ParamMap&) -> Config. The tree and ensemble families
// use it for all their estimators.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

namespace adapter_internal {
// Outside the class, so the member functions of the same names do not hide them.
template <typename Config>
ParamMap params_of(const Config& config) {
  return get_params(config);
}
template <typename Config>
Config with_params(const Config& config, const ParamMap& map) {
  return set_params(config, map);
}
}  // namespace adapter_internal

template <typename Config>
class ConfigEstimator final : public Estimator {
 public:
  explicit ConfigEstimator(Config config) : config_(std::move(config)) {}

  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView x, VectorView y,
                                                         const FitOptions&) const override {
    auto fitted = config_.fit(x, y);
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    using Model = std::remove_cvref_t<decltype(*fitted)>;
    return std::make_unique<ModelPredictor<Model>>(std::move(*fitted));
  }
  ParamMap get_params() const override { return adapter_internal::params_of(config_); }
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap& params) const override {
    return std::make_unique<ConfigEstimator>(adapter_internal::with_params(config_, params));
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<ConfigEstimator>(config_); }
  EstimatorKind kind() const override { return Config::kKind; }

  const Config& config() const { return config_; }

 private:
  Config config_;
};

template <typename Config>
std::unique_ptr<Estimator> box_estimator(Config config) {
  return std::make_unique<ConfigEstimator<Config>>(std::move(config));
}

namespace params {

// A count from an Int entry; a negative Int clamps to 0. Other kinds leave it.
inline void read_count(const ParamMap& map, const char* key, std::uint64_t& field) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  if (const auto* v = std::get_if<std::int64_t>(&it->second)) {
    field = static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
  }
}

// An optional count: an Int sets it (negative clamps to 0), None clears it.
inline void read_optional_count(const ParamMap& map, const char* key, std::optional<std::uint64_t>& field) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  if (const auto* v = std::get_if<std::int64_t>(&it->second)) {
    field = static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
  } else if (std::holds_alternative<ParamNull>(it->second)) {
    field.reset();
  }
}

inline void read_float(const ParamMap& map, const char* key, double& field) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  if (const auto* v = std::get_if<double>(&it->second)) field = *v;
}

inline void read_bool(const ParamMap& map, const char* key, bool& field) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  if (const auto* v = std::get_if<bool>(&it->second)) field = *v;
}

// Counts are reported as Int, saturating at the largest Int.
inline ParamValue count_value(std::uint64_t count) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(INT64_MAX)));
}

inline ParamValue optional_count_value(const std::optional<std::uint64_t>& count) {
  if (!count) return ParamNull{};
  return count_value(*count);
}

}  // namespace params
}  // namespace rudivir::ml
