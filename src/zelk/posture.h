// Posture levels, as the governance engine names them: the types and texts live in the
// governance library (the trust protocol's records use them too, below this library).
#pragma once

#include "governance/posture.h"

namespace rudivir::zelk {

using governance::kPostureLevels;
using governance::kPostureNames;
using governance::kTrustPostureLevels;
using governance::numeric_level;
using governance::parse_posture;
using governance::posture_debug_name;
using governance::posture_level_of_name;
using governance::posture_text;
using governance::PostureLevel;
using governance::TrustPostureLevel;
template <class P>
concept PostureEnum = governance::PostureEnum<P>;

}  // namespace rudivir::zelk
