// Relations between constraint envelopes, on the five dimensions only (signature
// fields play no part): whether a candidate permits nothing a reference forbids,
// and the intersection that folds envelopes into the tightest one satisfying all.
// Texts compare by exact bytes: no case folding, path normalisation or globbing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "trust_directory/envelope.h"

namespace rudivir::trust_directory {

// Hours of the day 0 to 23 as bits (bit h set: hour h admitted).
using HourSet = std::uint32_t;
inline constexpr HourSet kAllHours = (HourSet{1} << 24) - 1;

// The hours a window list admits; hours are taken modulo 24 except for the
// whole-day window (0, 24).
HourSet hour_set(std::span<const HourWindow> windows);

// Maximal runs of the set as windows; a run through midnight becomes one window
// (start > end); two or more windows are ordered by start. The full set gives
// (0, 24), the empty set no window.
std::vector<HourWindow> hours_to_windows(HourSet hours);

// True when `candidate` permits nothing that `reference` forbids: it blocks at
// least what the reference blocks, its allowlists and hour windows lie within the
// reference's, its limits are at most (cooldown at least) the reference's, and it
// keeps every flag the reference sets. A NaN limit compared with a limit fails.
bool is_tighter_or_equal(const ConstraintEnvelope& candidate, const ConstraintEnvelope& reference);

// The names `empty_dimensions` can hold.
inline constexpr std::string_view kEmptyAllowedActions = "operational.allowed_actions";
inline constexpr std::string_view kEmptyReadPaths = "data_access.read_paths";
inline constexpr std::string_view kEmptyWritePaths = "data_access.write_paths";
inline constexpr std::string_view kEmptyAllowedHours = "temporal.allowed_hours";
inline constexpr std::string_view kEmptyAllowedChannels = "communication.allowed_channels";

struct IntersectionResult {
  ConstraintEnvelope envelope;  // unsigned
  // "<dimension>.<field>" for each allowlist a step left present but empty, in
  // step order (a name may repeat once per step).
  std::vector<std::string> empty_dimensions;
  std::vector<std::string> warnings;  // no rule adds to it
};

// Folds `base` with each of `others` in order. With no others the result is the
// base, unsigned and otherwise unchanged; each step sorts and de-duplicates lists,
// unites blocked lists, intersects allowlists and hours, keeps the smaller finite
// limit, the larger cooldown and either flag.
IntersectionResult intersect_constraint_envelopes(const ConstraintEnvelope& base,
                                                  std::span<const ConstraintEnvelope> others);

// The pairwise intersection of `a` and `b`, without the emptied-field names.
ConstraintEnvelope intersect_with(const ConstraintEnvelope& a, const ConstraintEnvelope& b);

}  // namespace rudivir::trust_directory
