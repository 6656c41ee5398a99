#include "trust_directory/legacy_envelope.h"

#include <initializer_list>
#include <string_view>

namespace rudivir::trust_directory {
namespace {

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
    lower = constraint;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (contains_any(lower, {"path", "file", "dir", "/"})) {
      envelope.data_access.blocked_paths.push_back(constraint);
    } else if (contains_any(lower, {"cost", "budget", "$", "price"})) {
      envelope.financial.budget_tracking = true;
      envelope.operational.blocked_actions.push_back(constraint);
    } else if (contains_any(lower, {"channel", "email", "slack", "notify"})) {
      envelope.communication.blocked_channels.push_back(constraint);
    } else {
      envelope.operational.blocked_actions.push_back(constraint);
    }
  }
  return envelope;
}

}  // namespace rudivir::trust_directory
