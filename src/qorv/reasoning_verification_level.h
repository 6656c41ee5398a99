// How deeply a reasoning trace is verified: quick (no reasoning checks), standard
// (presence only) or full (hash and signature).
#pragma once

#include <cstdint>
#include <string_view>

namespace rudivir::qorv {

enum class ReasoningVerificationLevel : std::uint8_t { Quick, Standard, Full };

// "quick", "standard", "full".
std::string_view reasoning_verification_level_text(ReasoningVerificationLevel level) noexcept;

}  // namespace rudivir::qorv
