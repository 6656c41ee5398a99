/*
 * Validates gradient thresholds and hooks that check into record reading. Range checks come before
 * ordering checks, so the first failure found decides the message.
 */
#include "qorv/gradient_thresholds.h"

#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::qorv {

std::expected<void, std::string> check_gradient_thresholds(const GradientThresholds& t) {
  using core::display_float;
  const std::pair<std::string_view, double> bounded[] = {
      {"auto_approve", t.auto_approve}, {"flag", t.flag}, {"hold", t.hold}};
  for (const auto& [key, v] : bounded) {
    // Finiteness must be tested first: NaN compares false with both 0 and 1 and would pass the two
    // range checks below.
    if (!std::isfinite(v)) return std::unexpected(fmt::format("gradient threshold '{}' is not finite: {}", key, display_float(v)));
    if (v < 0) return std::unexpected(fmt::format("gradient threshold '{}' is negative: {}", key, display_float(v)));
    if (v > 1) return std::unexpected(fmt::format("gradient threshold '{}' exceeds 1.0: {}", key, display_float(v)));
  }
  // Equal neighbours are allowed, so 0.8, 0.8, 0.9 passes, while 0.5, 0.9, 0.8 fails on flag
  // against hold.
  if (t.auto_approve > t.flag)
    return std::unexpected(
        fmt::format("auto_approve ({}) must be <= flag ({})", display_float(t.auto_approve), display_float(t.flag)));
  if (t.flag > t.hold)
    return std::unexpected(fmt::format("flag ({}) must be <= hold ({})", display_float(t.flag), display_float(t.hold)));
  // The confidence threshold is checked on its own and has no ordering relation to the other
  // three.
  if (t.confidence_threshold) {
    double c = *t.confidence_threshold;
    if (!std::isfinite(c)) return std::unexpected(fmt::format("confidence_threshold is not finite: {}", display_float(c)));
    if (c < 0 || c > 1)
      return std::unexpected(fmt::format("confidence_threshold ({}) must be in [0.0, 1.0]", display_float(c)));
  }
  return {};
}

}  // namespace rudivir::qorv

namespace rudivir::core {

// Works on the already filled record and changes nothing in it; a failure becomes a reader error.
JsonResult RecordTraits<qorv::GradientThresholds>::finish(JsonReader& r, qorv::GradientThresholds& v) {
  if (auto ok = qorv::check_gradient_thresholds(v); !ok)
    return std::unexpected(r.data_error("delegation constraint violation: " + ok.error()));
  return {};
}

}  // namespace rudivir::core
