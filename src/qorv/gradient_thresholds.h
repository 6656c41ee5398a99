// The gradient thresholds of a constraint envelope: the confidence fractions at which
// an action is approved automatically, flagged or held, and an optional confidence
// floor. Read (object, or array of three or four numbers) and then checked; a failed
// check is "delegation constraint violation: <reason>".
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/record.h"

namespace rudivir::qorv {

struct GradientThresholds {
  double auto_approve = 0;
  double flag = 0;
  double hold = 0;
  std::optional<double> confidence_threshold;
  friend bool operator==(const GradientThresholds&, const GradientThresholds&) = default;
};

// Each of auto_approve, flag, hold finite and in [0, 1], ascending in that order; a
// present confidence threshold finite and in [0, 1]. The reason of the first failing
// check, e.g. "auto_approve (0.9) must be <= flag (0.5)".
std::expected<void, std::string> check_gradient_thresholds(const GradientThresholds& t);

}  // namespace rudivir::qorv

template <>
struct rudivir::core::RecordTraits<rudivir::qorv::GradientThresholds> {
  using T = rudivir::qorv::GradientThresholds;
  static constexpr std::string_view name = "GradientThresholdsUnchecked";
  static constexpr auto fields =
      std::make_tuple(field("auto_approve", &T::auto_approve), field("flag", &T::flag), field("hold", &T::hold),
                      field_default("confidence_threshold", &T::confidence_threshold));
  static JsonResult finish(JsonReader& r, T& v);
};
