// Reading a ParamMap the way every linear model's set_params does: a key is taken
// only when its value has the field's kind; unknown keys and other kinds are
// ignored and nothing is range-checked. A negative Int for an unsigned count
// becomes 0, so the fit's own rule for 0 applies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

#include "ml/core/param_value.h"

namespace rudivir::ml::linear_internal {

inline void take_float(const ParamMap& map, const char* key, double& field) {
  const auto it = map.find(key);
  if (it != map.end())
    if (const auto* v = std::get_if<double>(&it->second)) field = *v;
}

inline void take_bool(const ParamMap& map, const char* key, bool& field) {
  const auto it = map.find(key);
  if (it != map.end())
    if (const auto* v = std::get_if<bool>(&it->second)) field = *v;
}

inline void take_count(const ParamMap& map, const char* key, std::uint64_t& field) {
  const auto it = map.find(key);
  if (it != map.end())
    if (const auto* v = std::get_if<std::int64_t>(&it->second)) field = static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
}

inline ParamValue count_value(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace rudivir::ml::linear_internal
