// Operations on constraint envelopes: the meet of two sets of dimensions, the circuit
// breaker's merge and comparison, blackout-window equality and the threshold check.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "qorv/constraint_envelope.h"
#include "qorv/dimensions.h"
#include "qorv/gradient_thresholds.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

// Limits take the minimum, allow-lists meet (an empty list means no restriction, so
// two non-empty lists with nothing in common are refused), deny-lists unite, granting
// flags AND, demanding flags OR. A comes first where order matters.
std::expected<Dimensions, QorvError> intersect_dimensions(const Dimensions& a, const Dimensions& b);

enum class CircuitBreakerState { Absent, Valid, Invalid };
// The three circuit-breaker fields classified as one unit; `reason` gets the index (0 to
// 3) of the first broken rule of an invalid unit.
CircuitBreakerState classify_circuit_breaker(const TemporalConstraints& t, int* reason = nullptr);
std::string_view circuit_breaker_reason_text(int reason) noexcept;

// Writes the merged three fields into `out`.
void merge_circuit_breaker(const TemporalConstraints& a, const TemporalConstraints& b, TemporalConstraints& out);

// Whether the child's breaker is no looser than the parent's; an invalid side (the
// parent's first) gives its reason index instead.
std::variant<bool, int> circuit_breaker_tightens(const TemporalConstraints& parent, const TemporalConstraints& child);

// Same start and end text, and the same days (absent meaning all seven).
bool same_time_window(const TimeWindow& a, const TimeWindow& b);

// DelegationConstraintViolation with the first failing check's reason.
std::expected<void, QorvError> validate_gradient_thresholds(const GradientThresholds& t);

}  // namespace rudivir::qorv
