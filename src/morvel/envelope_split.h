// Dividing a parent constraint envelope among child agents: each allocation
// request gives a child fractions of the parent's financial (per-session cost)
// and temporal (session hours) limits, and the reserve is the fraction the parent
// keeps. `check_split` validates a split; `apply_split` validates it and builds
// one unsigned child envelope per request, in request order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trust_directory/envelope.h"

namespace rudivir::morvel {

struct AllocationRequest {
  std::string child_id;  // used in messages only
  double financial_ratio = 0.0;
  double temporal_ratio = 0.0;
  // Replacements for the child's dimensions; each must be tighter than or equal
  // to the parent's.
  std::optional<trust_directory::OperationalConstraints> operational_override;
  std::optional<trust_directory::DataAccessConstraints> data_access_override;
  std::optional<trust_directory::CommunicationConstraints> communication_override;
};

enum class EnvelopeSplitErrorKind : std::uint8_t {
  NoAllocations,       // "at least one allocation is required"
  InvalidReserve,      // "reserve percentage is invalid: {value}"
  NegativeRatio,       // "negative ratio for child {child_id}, dimension {dimension}: {value}"
  NonFiniteRatio,      // "non-finite ratio for child {child_id}, dimension {dimension}: {value}"
  RatioSumExceeded,    // "ratio sum exceeds 1.0 for dimension {dimension}: total = {value}"
  UnboundedParent,     // "parent dimension {dimension} is unbounded, cannot allocate ratio"
  OverrideNotTighter,  // "override for child {child_id}, dimension {dimension} is not tighter than parent"
};

struct EnvelopeSplitError {
  EnvelopeSplitErrorKind kind = EnvelopeSplitErrorKind::NoAllocations;
  std::string child_id;   // NegativeRatio, NonFiniteRatio, OverrideNotTighter
  std::string dimension;  // "financial", "temporal", "operational", "data_access", "communication"
  double value = 0.0;     // the reserve, ratio or total
  // The fixed message; numbers in their shortest plain decimal form (1.1, -0.1,
  // 1.0000000000000002, NaN, inf).
  std::string to_string() const;
};

// The first failure, checked in this order: no requests; reserve not finite or
// outside [0, 1]; each request's financial then temporal ratio (non-finite, then
// negative); reserve plus the financial sum, then plus the temporal sum, above 1;
// a positive ratio of a dimension the parent leaves unbounded; an override that is
// not tighter than or equal to the parent's dimension.
std::expected<void, EnvelopeSplitError> check_split(const trust_directory::ConstraintEnvelope& parent,
                                                    std::span<const AllocationRequest> requests, double reserve_pct);
// The same on requests held elsewhere, read in place.
std::expected<void, EnvelopeSplitError> check_split(const trust_directory::ConstraintEnvelope& parent,
                                                    std::span<const AllocationRequest* const> requests,
                                                    double reserve_pct);

// One child of a split that check_split accepted: the parent scaled by `request`.
trust_directory::ConstraintEnvelope split_child(const trust_directory::ConstraintEnvelope& parent,
                                                const AllocationRequest& request);

// The children after a successful check: copies of the parent with the
// per-session cost and session hours scaled by the ratios, the overrides in place
// and no signature. Nothing is built when the check fails.
std::expected<std::vector<trust_directory::ConstraintEnvelope>, EnvelopeSplitError> apply_split(
    const trust_directory::ConstraintEnvelope& parent, std::span<const AllocationRequest> requests,
    double reserve_pct);

}  // namespace rudivir::morvel
