// Advisory diagnostics over one constraint envelope (too tight to work, too
// empty to govern, prohibitions that can never fire), the check of zone
// assignments for never-delegated actions, and the bootstrap default envelope
// of each trust posture. Nothing here changes an envelope or a verdict.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/constraint_envelope.h"
#include "zelk/posture.h"
#include "zelk/verdict.h"

namespace rudivir::zelk {

struct EnvelopeWarning {
  enum class Kind : std::uint8_t {
    ZeroFinancialLimit,
    DegenerateFinancialLimit,
    EmptyAllowedOperations,
    DegenerateOperationalLimit,
    ZeroDurationTemporalWindow,
    DegenerateTemporalWindow,
    SpendingDisabledWithLimits,
    InconsistentTransactionValue,
    FullyUnconstrained,
    EmptyDataAccessPaths,
    EmptyCommunicationChannels,
    UnreachableDenyEntry,
  };
  Kind kind;
  std::string message;

  std::string_view kind_name() const noexcept;
  friend bool operator==(const EnvelopeWarning&, const EnvelopeWarning&) = default;
};

struct DegenerateWarning {
  std::string dimension;  // "Financial", ..., "Gradient", "Passthrough"
  std::string message;
  friend bool operator==(const DegenerateWarning&, const DegenerateWarning&) = default;
};

std::vector<EnvelopeWarning> validate_envelope_health(const qorv::ConstraintEnvelope& envelope);
std::vector<DegenerateWarning> check_degenerate_envelope(const qorv::ConstraintEnvelope& envelope);
std::vector<DegenerateWarning> check_passthrough_envelope(const qorv::ConstraintEnvelope& envelope);
std::vector<DegenerateWarning> check_gradient_dereliction(
    const std::vector<std::pair<std::string, GradientZone>>& assignments,
    const std::vector<std::string>& never_delegated);

// Every dimension present, tightest at PseudoAgent. Fails only when the
// operating system's random source does.
std::expected<qorv::ConstraintEnvelope, std::string> default_envelope_for_posture(TrustPostureLevel posture,
                                                                                  core::Timestamp now);

}  // namespace rudivir::zelk
