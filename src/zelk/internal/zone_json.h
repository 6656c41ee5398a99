// The record forms of the verdict zone ("AutoApproved" ... "Blocked") and the
// audit tier ("zone1_pseudo" ... "zone4_delegated"), for the records that carry them.
#pragma once

#include "core/record.h"
#include "zelk/audit.h"
#include "zelk/verdict.h"

// Each text is spelled like its enumerator and is what the records carry, so changing one changes
// the record form. The string_view wrapper sets the pair's second type; a bare literal would
// deduce const char*.
template <>
struct rudivir::core::EnumTraits<rudivir::zelk::GradientZone> {
  using Z = rudivir::zelk::GradientZone;
  static constexpr std::string_view name = "GradientZone";
  static constexpr std::array variants{
      std::pair{Z::AutoApproved, std::string_view("AutoApproved")}, std::pair{Z::Flagged, std::string_view("Flagged")},
      std::pair{Z::Held, std::string_view("Held")}, std::pair{Z::Blocked, std::string_view("Blocked")}};
};

// Unlike the zones above, these texts differ from the enumerator names: Zone3Cognate goes as
// zone3_cognate. The array's length follows from the list.
template <>
struct rudivir::core::EnumTraits<rudivir::zelk::PostureTier> {
  using T = rudivir::zelk::PostureTier;
  static constexpr std::string_view name = "PostureTier";
  static constexpr std::array variants{std::pair{T::Zone1Pseudo, std::string_view("zone1_pseudo")},
                                       std::pair{T::Zone2Guardian, std::string_view("zone2_guardian")},
                                       std::pair{T::Zone3Cognate, std::string_view("zone3_cognate")},
                                       std::pair{T::Zone4Delegated, std::string_view("zone4_delegated")}};
};

