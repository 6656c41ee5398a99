// The plan gradient: how plan execution reacts to retries, held nodes,
// optional-node failures and budget consumption (the consumed fraction of a
// budget at which a dimension becomes Flagged or Held), with its validity rules.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "core/duration.h"

namespace rudivir::morvel {

// Verdict zones, ordered from the most permissive to the most restrictive.
enum class GradientZone : std::uint8_t { AutoApproved = 0, Flagged = 1, Held = 2, Blocked = 3 };

// "AutoApproved", "Flagged", "Held", "Blocked".
std::string_view to_string(GradientZone zone) noexcept;

// Per-dimension overrides of the two budget thresholds.
struct DimensionGradient {
  double flag_threshold = 0.0;
  double hold_threshold = 0.0;
};

struct PlanGradient {
  std::uint32_t retry_budget = 2;
  GradientZone after_retry_exhaustion = GradientZone::Held;  // Held or Blocked
  core::Duration resolution_timeout = core::Duration::from_secs(300);  // positive
  GradientZone optional_node_failure = GradientZone::Flagged;  // not Blocked
  double budget_flag_threshold = 0.80;
  double budget_hold_threshold = 0.95;
  // Keyed by dimension name, any text; checked in key order.
  std::map<std::string, DimensionGradient, std::less<>> dimension_thresholds;
};

enum class EnvelopeErrorKind : std::uint8_t {
  NonFiniteThreshold,     // "non-finite gradient threshold: {field} = {value}"
  ThresholdOutOfRange,    // "threshold {field} = {value} outside [0.0, 1.0]"
  FlagNotBelowHold,       // "flag threshold ({flag}) must be < hold threshold ({hold})"
  AfterRetryNotHeld,      // "after_retry_exhaustion must be Held or Blocked, got {zone}"
  OptionalNodeBlocked,    // "optional_node_failure must not be Blocked"
  ZeroResolutionTimeout,  // "resolution_timeout must be > 0"
  UnknownDepletableDimension,  // "unknown depletable dimension: {field}"
};

// The error of plan gradients (and of the envelope tracker that uses them).
struct EnvelopeError {
  EnvelopeErrorKind kind = EnvelopeErrorKind::NonFiniteThreshold;
  std::string field;  // threshold errors: "budget_flag_threshold", "<dimension>.flag_threshold", ...
  double value = 0.0;  // threshold errors; the flag threshold of FlagNotBelowHold
  double hold = 0.0;   // FlagNotBelowHold
  GradientZone zone = GradientZone::AutoApproved;  // AfterRetryNotHeld
  // Numbers in their shortest plain decimal form (0.9, 1.5, NaN, inf).
  std::string to_string() const;
};

// The first failure, in this order: the global flag then hold threshold (not
// finite, then outside [0, 1]), flag below hold, the zone after retry exhaustion,
// the zone of an optional node failure, a zero resolution timeout, then each
// dimension override in key order (flag, hold, flag below hold).
std::expected<void, EnvelopeError> validate_plan_gradient(const PlanGradient& gradient);

// The cost dimensions a consumption may be recorded against: exactly "financial",
// "operational" or "temporal"; any other name is UnknownDepletableDimension carrying it.
std::expected<void, EnvelopeError> check_dimension_name(std::string_view name);

}  // namespace rudivir::morvel
