/*
 * Maps verdicts and held behaviors to and from text through constant tables indexed by the
 * enumerator's integer value. Parsing scans the table that printing indexes and casts the matching
 * position back, so the output of verdict_text or held_behavior_text parses to the value it came
 * from.
 */
#include "qorv/verdict.h"

#include <array>

namespace rudivir::qorv {
namespace {

// Entry order must follow the enumerators' values: "held" sits at index 2 because
// QorvVerdict::Held is 2. Lookups are unchecked, so a new enumerator needs an entry in both
// verdict tables.
constexpr std::array<std::string_view, 4> kVerdictTexts{"auto_approved", "flagged", "held", "blocked"};
constexpr std::array<std::string_view, 4> kVerdictMembers{"AutoApproved", "Flagged", "Held", "Blocked"};
constexpr std::array<std::string_view, 3> kHeldTexts{"queue", "notify", "resumable"};
constexpr std::array<std::string_view, 3> kHeldMembers{"Queue", "Notify", "Resumable"};

}  // namespace

std::string_view verdict_text(QorvVerdict verdict) noexcept { return kVerdictTexts[static_cast<std::size_t>(verdict)]; }
std::string_view verdict_member_name(QorvVerdict verdict) noexcept {
  return kVerdictMembers[static_cast<std::size_t>(verdict)];
}

std::optional<QorvVerdict> parse_verdict(std::string_view text) noexcept {
  // Spelling without the underscore, accepted here but not produced by verdict_text.
  if (text == "autoapproved") return QorvVerdict::AutoApproved;
  for (std::size_t i = 0; i < kVerdictTexts.size(); ++i) {
    if (kVerdictTexts[i] == text) return static_cast<QorvVerdict>(i);
  }
  return std::nullopt;
}

std::string_view held_behavior_text(HeldBehavior behavior) noexcept {
  return kHeldTexts[static_cast<std::size_t>(behavior)];
}
std::string_view held_behavior_member_name(HeldBehavior behavior) noexcept {
  return kHeldMembers[static_cast<std::size_t>(behavior)];
}

std::optional<HeldBehavior> parse_held_behavior(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kHeldTexts.size(); ++i) {
    if (kHeldTexts[i] == text) return static_cast<HeldBehavior>(i);
  }
  return std::nullopt;
}

}  // namespace rudivir::qorv
