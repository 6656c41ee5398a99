// How a plan's budget consumption and failures map onto verdict zones, the JSON
// form plans embed under "gradient": {"retry_budget":2,
// "after_retry_exhaustion":"Held","resolution_timeout":{"secs":300,"nanos":0},
// "optional_node_failure":"Flagged","budget_flag_threshold":0.8,
// "budget_hold_threshold":0.95,"dimension_thresholds":{}} (non-finite thresholds
// are written as null), its reader and its validity rules.
//
// The reader checks form only: every key is required, unknown keys are skipped,
// "resolution_timeout" takes no other key than "secs" and "nanos". Out-of-range
// values (a threshold of 1.7, a zero timeout, ...) read and are refused by
// validate_plan_gradient.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/record.h"
#include "core/uuid.h"
#include "zelk/verdict.h"

namespace rudivir::zelk {

// Per-dimension overrides of the two budget thresholds.
struct DimensionGradient {
  double flag_threshold = 0.0;
  double hold_threshold = 0.0;
  friend bool operator==(const DimensionGradient&, const DimensionGradient&) = default;
};

struct PlanGradient {
  std::uint64_t retry_budget = 2;
  GradientZone after_retry_exhaustion = GradientZone::Held;  // Held or Blocked
  core::Duration resolution_timeout = core::Duration::from_secs(300);  // positive
  GradientZone optional_node_failure = GradientZone::Flagged;  // not Blocked
  double budget_flag_threshold = 0.80;
  double budget_hold_threshold = 0.95;
  // Keyed by dimension name, any text; checked in key order.
  std::map<std::string, DimensionGradient, std::less<>> dimension_thresholds;
  friend bool operator==(const PlanGradient&, const PlanGradient&) = default;
};

std::string plan_gradient_to_json(const PlanGradient& gradient);
void write_plan_gradient(core::JsonWriter& w, const PlanGradient& gradient);
// Reads one whole JSON text; errors carry their position.
std::expected<PlanGradient, core::JsonError> plan_gradient_from_json(std::string_view text);
// The key and the zone's record text ("AutoApproved" ... "Blocked"), for the
// zone entries of plan events and ledger entries.
void write_zone_entry(core::JsonWriter& w, std::string_view key, GradientZone zone);

// The record form of a zone for other records' fields (core::field_with): its name,
// or {"Held": null}; "unknown variant `held`, expected one of `AutoApproved`,
// `Flagged`, `Held`, `Blocked`".
struct GradientZoneCodec {
  static core::JsonResult read(core::JsonReader& r, GradientZone& out);
  static void write(core::JsonWriter& w, GradientZone zone);
};

enum class EnvelopeErrorKind : std::uint8_t {
  NonFiniteThreshold,     // "non-finite gradient threshold: {field} = {value}"
  ThresholdOutOfRange,    // "threshold {field} = {value} outside [0.0, 1.0]"
  FlagNotBelowHold,       // "flag threshold ({flag}) must be < hold threshold ({hold})"
  AfterRetryNotHeld,      // "after_retry_exhaustion must be Held or Blocked, got {zone}"
  OptionalNodeBlocked,    // "optional_node_failure must not be Blocked"
  ZeroResolutionTimeout,  // "resolution_timeout must be > 0"
  UnknownDepletableDimension,  // "unknown depletable dimension: {field}"
  // The envelope tracker's own failures.
  FinancialAdmission,     // "financial admission cannot evaluate dimension {field}"
  NonFiniteLimit,         // "envelope financial limit is non-finite: {value}"
  CostNonFinite,          // "cost entry has non-finite value: {value}"
  CostNegative,           // "cost entry has negative value: {value}"
  InsufficientBudget,     // "insufficient budget: requested {amount} microdollars, available {limit}"
  DuplicateChild,         // "duplicate child allocation: {id}"
  ZeroAllocation,         // "allocation amount must be > 0"
  AllocationNonFinite,    // "allocation amount is non-finite: {value}"
  AmountOutOfRange,       // "amount out of representable range: {value} dollars exceeds the microdollar (u64) domain"
  UnknownChild,           // "unknown child: {id}"
  UnknownReservation,     // "unknown reservation: {id}"
  ChildOverconsumed,      // "child {id} consumed {amount} but was only allocated {limit}"
  IdUnavailable,          // "could not retrieve random bytes for uuid: {field}"
};

// The error of plan gradients (and of the envelope tracker that uses them). It has a
// namespace of its own: the governance engine's envelope error (zelk_error.h) is another
// type of the same name.
namespace gradient {
struct EnvelopeError {
  EnvelopeErrorKind kind = EnvelopeErrorKind::NonFiniteThreshold;
  // Threshold errors: "budget_flag_threshold", "<dimension>.flag_threshold", ...; dimension
  // errors: the name; IdUnavailable: the system error.
  std::string field;
  double value = 0.0;  // threshold errors; the flag threshold of FlagNotBelowHold
  double hold = 0.0;   // FlagNotBelowHold
  GradientZone zone = GradientZone::AutoApproved;  // AfterRetryNotHeld
  std::uint64_t amount = 0;  // microdollars requested or consumed
  std::uint64_t limit = 0;   // microdollars available or allocated
  core::Uuid id;             // the child or the reservation
  // Numbers in their shortest plain decimal form (0.9, 1.5, NaN, inf).
  std::string to_string() const;
};
}  // namespace gradient

// The first failure, in this order: the global flag then hold threshold (not
// finite, then outside [0, 1]), flag below hold, the zone after retry exhaustion,
// the zone of an optional node failure, a zero resolution timeout, then each
// dimension override in key order (flag, hold, flag below hold). Changes nothing.
std::expected<void, gradient::EnvelopeError> validate_plan_gradient(const PlanGradient& gradient);

// The cost dimensions a consumption may be recorded against: exactly "financial",
// "operational" or "temporal"; any other name is UnknownDepletableDimension carrying it.
// Inline: every recorded consumption is checked, and the error is built out of line.
std::unexpected<gradient::EnvelopeError> unknown_dimension(std::string_view name);
inline std::expected<void, gradient::EnvelopeError> check_dimension_name(std::string_view name) {
  if (name == "financial" || name == "operational" || name == "temporal") return {};
  return unknown_dimension(name);
}

}  // namespace rudivir::zelk

template <>
struct rudivir::core::JsonCodec<rudivir::zelk::PlanGradient> {
  static JsonResult read(JsonReader& r, rudivir::zelk::PlanGradient& out);
  static void write(JsonWriter& w, const rudivir::zelk::PlanGradient& v) { rudivir::zelk::write_plan_gradient(w, v); }
};
