// Whether a child's constraint dimensions are at least as tight as a parent's:
// compared dimension by dimension (only where both have it), field by field,
// reporting the first widening found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qorv/constraint_envelope.h"

namespace rudivir::zelk {

struct TighteningViolation {
  enum class Kind : std::uint8_t {
    FinancialWidening,
    OperationalWidening,
    TemporalWidening,
    DataAccessWidening,
    CommunicationWidening,
    DimensionRemoved,
  };
  Kind kind = Kind::FinancialWidening;
  std::string finding;

  // "financial widening: {}", ...
  std::string message() const;
  std::string_view kind_name() const noexcept;
  friend bool operator==(const TighteningViolation&, const TighteningViolation&) = default;
};

// Lenient compares only the dimensions both constrain. Strict also refuses a
// child that leaves unconstrained a dimension its parent constrains, where the
// child stands on its own and is not intersected with the parent afterwards.
enum class TighteningMode : std::uint8_t { Lenient, Strict };

std::optional<TighteningViolation> check_monotonic_tightening(const qorv::Dimensions& parent,
                                                              const qorv::Dimensions& child,
                                                              TighteningMode mode = TighteningMode::Lenient);

}  // namespace rudivir::zelk
