/*
 * Turns trust enums and errors into the wording people read. The functions hold no state and can
 * be called in any order.
 */
#include "qorv/trust_display.h"

#include <fmt/format.h>

#include <array>

#include "core/float_format.h"
#include "qorv/tightening.h"

namespace rudivir::qorv {

std::string_view capability_text(ActionType capability) noexcept { return action_type_text(capability); }

std::string_view posture_display_text(governance::PostureLevel posture) noexcept {
  static constexpr std::array<std::string_view, 5> kTexts{"pseudo", "supervised", "shared_planning",
                                                          "continuous_insight", "delegated"};
  // Levels count from 1, so level 1 gives index 0, "pseudo", and level 5 gives "delegated". Level
  // 0 would wrap to the largest size_t and, like a level above 5, fall back to "pseudo".
  const auto index = static_cast<std::size_t>(governance::numeric_level(posture)) - 1;
  return index < kTexts.size() ? kTexts[index] : "pseudo";
}

std::string AppendOnlyStoreError::to_string() const {
  switch (kind) {
    case Kind::Storage: return fmt::format("storage error: {}", text);
    case Kind::ChainVerification: return fmt::format("chain verification failed at event {}: {}", text, reason);
    case Kind::UpdateRefused: return "update attempted on append-only store";
    case Kind::DeleteRefused: return "delete attempted on append-only store";
    case Kind::DuplicateEvent: return fmt::format("duplicate event_id: {}", text);
    case Kind::InvalidDuration:
      return fmt::format("invalid duration_ms: {} (must be finite and non-negative)", core::display_float(duration_ms));
  }
  // Reached only when kind holds a value outside its enumerators.
  return text;
}

// Must keep the same prefix as the nonce refusal in TrustClock::verify.
QorvError nonce_freshness_failure(const QorvError& tracker_error) {
  return QorvError::trust_clock_unverifiable("nonce freshness check failed: " + tracker_error.to_string());
}

}  // namespace rudivir::qorv
