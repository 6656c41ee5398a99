/*
 * Checks the thresholds and zones of a plan gradient and words the errors. validate_plan_gradient
 * runs its rules in a fixed order and stops at the first failure; the global thresholds and each
 * dimension's override share check_pair, which in turn uses check_threshold for each number. An
 * EnvelopeError carries only the values its kind needs, and its to_string reads those same members
 * back. check_dimension_name stands apart and is not part of the gradient check.
 */
#include "morvel/plan_gradient.h"

#include <fmt/format.h>

#include <cmath>

#include "core/float_format.h"

namespace rudivir::morvel {
namespace {

using Kind = EnvelopeErrorKind;

std::expected<void, EnvelopeError> check_threshold(std::string_view field, double value) {
  // Has to come before the range test: NaN compares false with both 0.0 and 1.0 and would pass it,
  // and an infinity would be reported as out of range. The field text is copied, so the error
  // outlives the caller's view.
  if (!std::isfinite(value)) return std::unexpected(EnvelopeError{Kind::NonFiniteThreshold, std::string(field), value});
  // Both ends are allowed: 0.0 and 1.0 pass, 1.5 is refused.
  if (value < 0.0 || value > 1.0)
    return std::unexpected(EnvelopeError{Kind::ThresholdOutOfRange, std::string(field), value});
  return {};
}

std::expected<void, EnvelopeError> check_pair(std::string_view flag_field, double flag, std::string_view hold_field,
                                              double hold) {
  if (auto r = check_threshold(flag_field, flag); !r) return r;
  if (auto r = check_threshold(hold_field, hold); !r) return r;
  // Equal thresholds are refused too: 0.9 and 0.9 would leave no span in which a dimension is
  // flagged but not yet held. A DimensionGradient left at its defaults, 0.0 and 0.0, fails here as
  // well. This error leaves field empty and carries the two numbers instead.
  if (flag >= hold) {
    EnvelopeError e{Kind::FlagNotBelowHold};
    e.value = flag;
    e.hold = hold;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

std::string_view to_string(GradientZone zone) noexcept {
  // With no default label, a compiler can warn when a new zone lacks a case. The return after the
  // switch serves values outside the four enumerators.
  switch (zone) {
    case GradientZone::AutoApproved: return "AutoApproved";
    case GradientZone::Flagged: return "Flagged";
    case GradientZone::Held: return "Held";
    case GradientZone::Blocked: return "Blocked";
  }
  return "AutoApproved";
}

std::string EnvelopeError::to_string() const {
  switch (kind) {
    case Kind::NonFiniteThreshold:
      return fmt::format("non-finite gradient threshold: {} = {}", field, core::display_float(value));
    case Kind::ThresholdOutOfRange:
      return fmt::format("threshold {} = {} outside [0.0, 1.0]", field, core::display_float(value));
    case Kind::FlagNotBelowHold:
      return fmt::format("flag threshold ({}) must be < hold threshold ({})", core::display_float(value),
                         core::display_float(hold));
    case Kind::AfterRetryNotHeld:
      // The qualifier is needed: inside this member function a bare to_string finds the member
      // itself, which hides the namespace function.
      return fmt::format("after_retry_exhaustion must be Held or Blocked, got {}", morvel::to_string(zone));
    case Kind::OptionalNodeBlocked:
      return "optional_node_failure must not be Blocked";
    case Kind::ZeroResolutionTimeout:
      return "resolution_timeout must be > 0";
    case Kind::UnknownDepletableDimension:
      return fmt::format("unknown depletable dimension: {}", field);
  }
  return {};
}

std::expected<void, EnvelopeError> validate_plan_gradient(const PlanGradient& g) {
  if (auto r = check_pair("budget_flag_threshold", g.budget_flag_threshold, "budget_hold_threshold",
                          g.budget_hold_threshold);
      !r)
    return r;
  if (g.after_retry_exhaustion == GradientZone::AutoApproved || g.after_retry_exhaustion == GradientZone::Flagged) {
    EnvelopeError e{Kind::AfterRetryNotHeld};
    e.zone = g.after_retry_exhaustion;
    return std::unexpected(std::move(e));
  }
  if (g.optional_node_failure == GradientZone::Blocked)
    return std::unexpected(EnvelopeError{Kind::OptionalNodeBlocked});
  if (g.resolution_timeout.is_zero()) return std::unexpected(EnvelopeError{Kind::ZeroResolutionTimeout});
  for (const auto& [dimension, thresholds] : g.dimension_thresholds) {
    // The joined names are temporaries that live until the call has returned. With a hold
    // threshold of 1.2, the key "temporal" gives the field "temporal.hold_threshold".
    if (auto r = check_pair(dimension + ".flag_threshold", thresholds.flag_threshold, dimension + ".hold_threshold",
                            thresholds.hold_threshold);
        !r)
      return r;
  }
  return {};
}

// The match is exact and case-sensitive, so "Financial" and an empty name are refused. Keys of
// dimension_thresholds are not held to this list.
std::expected<void, EnvelopeError> check_dimension_name(std::string_view name) {
  if (name == "financial" || name == "operational" || name == "temporal") return {};
  EnvelopeError e{Kind::UnknownDepletableDimension};
  e.field = std::string(name);
  return std::unexpected(std::move(e));
}

}  // namespace rudivir::morvel
