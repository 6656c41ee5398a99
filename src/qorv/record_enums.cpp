/*
 * Maps a confidentiality level to its lower-case word, "top_secret" with an underscore; a value
 * outside the enumerators falls past the switch and reads as "public".
 */
#include "qorv/record_enums.h"

namespace rudivir::qorv {

std::string_view confidentiality_level_text(ConfidentialityLevel level) noexcept {
  switch (level) {
    case ConfidentialityLevel::Public: return "public";
    case ConfidentialityLevel::Restricted: return "restricted";
    case ConfidentialityLevel::Confidential: return "confidential";
    case ConfidentialityLevel::Secret: return "secret";
    case ConfidentialityLevel::TopSecret: return "top_secret";
  }
  return "public";
}

}  // namespace rudivir::qorv
