/*
 * Maps a policy and an age in days to an action, and applies that to a list of policies kept in
 * the order they were added. Looking up one field stops at the first match, while the listing
 * evaluates each stored policy by itself.
 */
#include "dudirar_evuvozaz/retention.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

// The largest year count whose day count still fits 32 bits; longer periods never expire.
constexpr std::uint32_t kMaxExpiringYears = 11'767'033;

}  // namespace

RetentionAction retention_action(const RetentionPolicy& policy, std::uint32_t age_days) noexcept {
  switch (policy.kind) {
    case RetentionPolicy::Kind::Indefinite: return RetentionAction::Retain;
    case RetentionPolicy::Kind::Days: return policy.count < age_days ? RetentionAction::Delete : RetentionAction::Retain;
    case RetentionPolicy::Kind::Years:
      // A year counts as 365 days and the limit is strict: one year retains at age 365 and deletes
      // at 366. The bound is tested before the product is used, since 11767033 * 365 = 4294967045
      // fits 32 bits and one more year would wrap to a small number.
      return policy.count <= kMaxExpiringYears && policy.count * 365u < age_days ? RetentionAction::Delete
                                                                                 : RetentionAction::Retain;
    case RetentionPolicy::Kind::UntilConsentRevoked: return RetentionAction::RequiresConsent;
  }
  return RetentionAction::Retain;
}

void DataRetentionEnforcer::add_policy(std::string field_pattern, RetentionPolicy policy) {
  policies_.emplace_back(std::move(field_pattern), policy);
}

RetentionAction DataRetentionEnforcer::check_retention(std::string_view field_name,
                                                      std::uint32_t age_days) const noexcept {
  for (const auto& [pattern, policy] : policies_) {
    if (pattern == field_name) return retention_action(policy, age_days);
  }
  return RetentionAction::Retain;
}

std::vector<std::pair<std::string, RetentionAction>> DataRetentionEnforcer::fields_requiring_action(
    std::uint32_t age_days) const {
  std::vector<std::pair<std::string, RetentionAction>> out;
  // A pattern added twice can appear twice here, although check_retention heeds only its first
  // policy.
  for (const auto& [pattern, policy] : policies_) {
    if (const auto action = retention_action(policy, age_days); action != RetentionAction::Retain) {
      out.emplace_back(pattern, action);
    }
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
