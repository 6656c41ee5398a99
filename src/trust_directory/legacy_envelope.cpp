/*
 * Sorts free-text constraints into the blocked lists of one envelope by plain substring search,
 * with the first matching branch deciding and the caller's original text being what is stored.
 */
#include "trust_directory/legacy_envelope.h"

#include <initializer_list>
#include <string_view>

#include "core/unicode_case.h"

namespace rudivir::trust_directory {
namespace {

// Matches anywhere in the text, even inside a longer word: "dir" is found in "direct".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

ConstraintEnvelope envelope_from_legacy_strings(std::span<const std::string> constraints) {
  ConstraintEnvelope envelope;
  std::string lower;
  for (const std::string& constraint : constraints) {
    // Unicode lower-casing (the Kelvin sign reads as "k"); text that is not UTF-8 is
    // lower-cased byte by byte in ASCII.
    auto folded = core::unicode_to_lower(constraint);
    lower = folded ? std::move(*folded) : core::ascii_to_lower(constraint);
    // The branches are tried in order, so "budget file" contains "file", lands in blocked_paths
    // and leaves budget tracking as it was.
    if (contains_any(lower, {"path", "file", "dir", "/"})) {
      envelope.data_access.blocked_paths.push_back(constraint);
    } else if (contains_any(lower, {"cost", "budget", "$", "price"})) {
      envelope.financial.budget_tracking = true;
      envelope.operational.blocked_actions.push_back(constraint);
    } else if (contains_any(lower, {"channel", "email", "slack", "notify"})) {
      envelope.communication.blocked_channels.push_back(constraint);
    } else {
      // An empty string matches no word and also ends up here.
      envelope.operational.blocked_actions.push_back(constraint);
    }
  }
  return envelope;
}

}  // namespace rudivir::trust_directory
