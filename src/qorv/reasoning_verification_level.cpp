/*
 * Maps a verification level to its lower-case word; a value outside the three enumerators falls
 * past the switch and reads as "quick".
 */
#include "qorv/reasoning_verification_level.h"

namespace rudivir::qorv {

std::string_view reasoning_verification_level_text(ReasoningVerificationLevel level) noexcept {
  switch (level) {
    case ReasoningVerificationLevel::Quick: return "quick";
    case ReasoningVerificationLevel::Standard: return "standard";
    case ReasoningVerificationLevel::Full: return "full";
  }
  return "quick";
}

}  // namespace rudivir::qorv
