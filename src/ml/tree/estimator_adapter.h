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

#include "ml/core/config_estimator.h"
#include "ml/core/estimator.h"

namespace rudivir::ml {

namespace adapter_internal {
// Reads the configuration's own fit and kind, and get_params / set_params found by
// argument-dependent lookup (outside the box, so its members of the same names do
// not hide them).
struct AdlTraits {
  template <typename Config>
  static auto fit(const Config& config, MatrixView x, VectorView y, const FitOptions&) {
    return config.fit(x, y);
  }
  template <typename Config>
  static ParamMap params(const Config& config) {
    return get_params(config);
  }
  template <typename Config>
  static Config with_params(const Config& config, const ParamMap& map) {
    return set_params(config, map);
  }
  template <typename Config>
  static EstimatorKind kind(const Config&) {
    return Config::kKind;
  }
};
}  // namespace adapter_internal

template <typename Config>
using ConfigEstimator = BoxedConfig<Config, adapter_internal::AdlTraits>;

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
