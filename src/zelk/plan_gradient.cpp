/*
 * Reads and writes the JSON form of a PlanGradient, checks its thresholds, zones and timeout, and
 * words the errors that it shares with the envelope tracker. Reading follows the RecordTraits
 * field lists while writing is spelt out by hand, so key names stand in two places and must agree.
 * Neither reader calls the validation, so code that takes a gradient from JSON has to pass it to
 * validate_plan_gradient itself.
 */
#include "zelk/plan_gradient.h"

#include <fmt/format.h>

#include <cmath>

#include "core/float_format.h"
#include "core/json_writer.h"
#include "zelk/audit.h"
#include "zelk/internal/zone_json.h"

// Both thresholds are required, so an override that gives only one fails to read instead of
// borrowing the other from the plan's budget thresholds.
template <>
struct rudivir::core::RecordTraits<rudivir::zelk::DimensionGradient> {
  using D = rudivir::zelk::DimensionGradient;
  static constexpr std::string_view name = "DimensionGradient";
  static constexpr auto fields =
      std::make_tuple(field("flag_threshold", &D::flag_threshold), field("hold_threshold", &D::hold_threshold));
};

// The two zone fields name GradientZoneCodec explicitly, which fixes their written form to the
// zone's record text.
template <>
struct rudivir::core::RecordTraits<rudivir::zelk::PlanGradient> {
  using G = rudivir::zelk::PlanGradient;
  using Zone = rudivir::zelk::GradientZoneCodec;
  static constexpr std::string_view name = "PlanGradient";
  static constexpr auto fields = std::make_tuple(
      field("retry_budget", &G::retry_budget), field_with<Zone>("after_retry_exhaustion", &G::after_retry_exhaustion),
      field("resolution_timeout", &G::resolution_timeout),
      field_with<Zone>("optional_node_failure", &G::optional_node_failure),
      field("budget_flag_threshold", &G::budget_flag_threshold),
      field("budget_hold_threshold", &G::budget_hold_threshold),
      field("dimension_thresholds", &G::dimension_thresholds));
};

rudivir::core::JsonResult rudivir::core::JsonCodec<rudivir::zelk::PlanGradient>::read(JsonReader& r,
                                                                                     rudivir::zelk::PlanGradient& out) {
  return read_record(r, out);
}

namespace rudivir::zelk {
namespace {

using gradient::EnvelopeError;

using Kind = EnvelopeErrorKind;

std::expected<void, EnvelopeError> check_threshold(std::string_view field, double value) {
  // Must come before the range test: NaN compares false with both bounds and would pass it. The
  // braces fill kind, field and value by position, so they depend on the member order of
  // EnvelopeError.
  if (!std::isfinite(value)) return std::unexpected(EnvelopeError{Kind::NonFiniteThreshold, std::string(field), value});
  // Both bounds are allowed: 0.0 and 1.0 pass, 1.7 is refused.
  if (value < 0.0 || value > 1.0)
    return std::unexpected(EnvelopeError{Kind::ThresholdOutOfRange, std::string(field), value});
  return {};
}

std::expected<void, EnvelopeError> check_pair(std::string_view flag_field, double flag, std::string_view hold_field,
                                              double hold) {
  if (auto r = check_threshold(flag_field, flag); !r) return r;
  if (auto r = check_threshold(hold_field, hold); !r) return r;
  // Equal thresholds are refused too: 0.8 with 0.95 passes, 0.95 with 0.95 does not. As flag is
  // already known to be at least 0, a hold threshold of 0 can never pass.
  if (flag >= hold) {
    EnvelopeError e{Kind::FlagNotBelowHold};
    e.value = flag;
    e.hold = hold;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

core::JsonResult GradientZoneCodec::read(core::JsonReader& r, GradientZone& out) {
  return core::JsonCodec<GradientZone>::read(r, out);
}

void GradientZoneCodec::write(core::JsonWriter& w, GradientZone zone) { w.string(zone_record_text(zone)); }

// Adds one entry to an object the caller has already opened, and leaves that object open.
void write_zone_entry(core::JsonWriter& w, std::string_view key, GradientZone zone) {
  w.key(key);
  w.string(zone_record_text(zone));
}

// Writes one complete object, so it can stand alone or follow a key in a larger document. It does
// not validate, and writes out-of-range values as they are.
void write_plan_gradient(core::JsonWriter& w, const PlanGradient& g) {
  w.begin_object();
  w.key("retry_budget");
  w.u64(g.retry_budget);
  write_zone_entry(w, "after_retry_exhaustion", g.after_retry_exhaustion);
  w.key("resolution_timeout");
  core::write_json_value(w, g.resolution_timeout);
  write_zone_entry(w, "optional_node_failure", g.optional_node_failure);
  // The writer puts null for non-finite numbers.
  w.key("budget_flag_threshold");
  w.f64(g.budget_flag_threshold);
  w.key("budget_hold_threshold");
  w.f64(g.budget_hold_threshold);
  w.key("dimension_thresholds");
  w.begin_object();
  // The map iterates in key order, so equal gradients give the same text whatever order the
  // overrides were added in.
  for (const auto& [name, d] : g.dimension_thresholds) {
    w.key(name);
    w.begin_object();
    w.key("flag_threshold");
    w.f64(d.flag_threshold);
    w.key("hold_threshold");
    w.f64(d.hold_threshold);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

std::string plan_gradient_to_json(const PlanGradient& gradient) {
  std::string out;
  core::JsonWriter w(out);
  write_plan_gradient(w, gradient);
  return out;
}

std::expected<PlanGradient, core::JsonError> plan_gradient_from_json(std::string_view text) {
  return core::record_from_json<PlanGradient>(text);
}

// Each case reads only the members that belong to its kind; the others hold defaults. Whoever
// builds an error must fill those members, or the text shows zeros or an empty name.
std::string gradient::EnvelopeError::to_string() const {
  switch (kind) {
    case Kind::NonFiniteThreshold:
      return fmt::format("non-finite gradient threshold: {} = {}", field, core::display_float(value));
    case Kind::ThresholdOutOfRange:
      return fmt::format("threshold {} = {} outside [0.0, 1.0]", field, core::display_float(value));
    case Kind::FlagNotBelowHold:
      // Here value is the flag threshold: 0.95 against 0.8 gives "flag threshold (0.95) must be <
      // hold threshold (0.8)".
      return fmt::format("flag threshold ({}) must be < hold threshold ({})", core::display_float(value),
                         core::display_float(hold));
    case Kind::AfterRetryNotHeld:
      return fmt::format("after_retry_exhaustion must be Held or Blocked, got {}", zone_record_text(zone));
    case Kind::OptionalNodeBlocked:
      return "optional_node_failure must not be Blocked";
    case Kind::ZeroResolutionTimeout:
      return "resolution_timeout must be > 0";
    case Kind::UnknownDepletableDimension:
      return fmt::format("unknown depletable dimension: {}", field);
    case Kind::FinancialAdmission:
      return fmt::format("financial admission cannot evaluate dimension {}", field);
    case Kind::NonFiniteLimit:
      return fmt::format("envelope financial limit is non-finite: {}", core::display_float(value));
    case Kind::CostNonFinite:
      return fmt::format("cost entry has non-finite value: {}", core::display_float(value));
    case Kind::CostNegative:
      return fmt::format("cost entry has negative value: {}", core::display_float(value));
    case Kind::InsufficientBudget:
      // Amount and limit are whole microdollars, so 1500000 in this text means 1.5 dollars.
      return fmt::format("insufficient budget: requested {} microdollars, available {}", amount, limit);
    case Kind::DuplicateChild:
      return fmt::format("duplicate child allocation: {}", id.hyphenated());
    case Kind::ZeroAllocation:
      return "allocation amount must be > 0";
    case Kind::AllocationNonFinite:
      return fmt::format("allocation amount is non-finite: {}", core::display_float(value));
    case Kind::AmountOutOfRange:
      // This value is in dollars, unlike amount and limit. The largest u64 is about 1.8e19
      // microdollars, or some 18.4 trillion dollars.
      return fmt::format("amount out of representable range: {} dollars exceeds the microdollar (u64) domain",
                         core::display_float(value));
    case Kind::UnknownChild:
      return fmt::format("unknown child: {}", id.hyphenated());
    case Kind::UnknownReservation:
      return fmt::format("unknown reservation: {}", id.hyphenated());
    case Kind::ChildOverconsumed:
      return fmt::format("child {} consumed {} but was only allocated {}", id.hyphenated(), amount, limit);
    case Kind::IdUnavailable:
      return fmt::format("could not retrieve random bytes for uuid: {}", field);
  }
  // Reached only for a kind outside the enumerators, and gives an empty text.
  return {};
}

std::expected<void, gradient::EnvelopeError> validate_plan_gradient(const PlanGradient& g) {
  if (auto r = check_pair("budget_flag_threshold", g.budget_flag_threshold, "budget_hold_threshold",
                          g.budget_hold_threshold);
      !r)
    return r;
  // Names the two refused zones, so Held and Blocked pass; the refused zone is carried along for
  // the message.
  if (g.after_retry_exhaustion == GradientZone::AutoApproved || g.after_retry_exhaustion == GradientZone::Flagged) {
    EnvelopeError e{Kind::AfterRetryNotHeld};
    e.zone = g.after_retry_exhaustion;
    return std::unexpected(std::move(e));
  }
  // The opposite restriction to the one above: every zone but Blocked is accepted.
  if (g.optional_node_failure == GradientZone::Blocked)
    return std::unexpected(EnvelopeError{Kind::OptionalNodeBlocked});
  if (g.resolution_timeout.is_zero()) return std::unexpected(EnvelopeError{Kind::ZeroResolutionTimeout});
  for (const auto& [dimension, thresholds] : g.dimension_thresholds) {
    // The joined names are temporaries that live until check_pair returns; a threshold error
    // copies its name, so the result does not point into them. For a dimension "temporal" the
    // error names "temporal.flag_threshold".
    if (auto r = check_pair(dimension + ".flag_threshold", thresholds.flag_threshold, dimension + ".hold_threshold",
                            thresholds.hold_threshold);
        !r)
      return r;
  }
  return {};
}

// Copies the name, since the error may outlive the text behind the view. The std::unexpected
// result converts to the std::expected that check_dimension_name returns.
std::unexpected<gradient::EnvelopeError> unknown_dimension(std::string_view name) {
  EnvelopeError e{Kind::UnknownDepletableDimension};
  e.field = std::string(name);
  return std::unexpected(std::move(e));
}

}  // namespace rudivir::zelk
