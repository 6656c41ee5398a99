// Retention of governed fields: per field pattern a policy (kept forever, a number of days
// or years, or until consent is revoked), and the fields whose data has reached an action
// at a given age.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::dudirar_evuvozaz {

struct RetentionPolicy {
  enum class Kind : std::uint8_t { Indefinite = 0, Days = 1, Years = 2, UntilConsentRevoked = 3 };
  Kind kind = Kind::Indefinite;
  std::uint32_t count = 0;  // Days, Years

  static RetentionPolicy indefinite() { return {}; }
  static RetentionPolicy days(std::uint32_t n) { return {Kind::Days, n}; }
  static RetentionPolicy years(std::uint32_t n) { return {Kind::Years, n}; }
  static RetentionPolicy until_consent_revoked() { return {Kind::UntilConsentRevoked, 0}; }
};

enum class RetentionAction : std::uint8_t { Retain = 0, Archive = 1, Delete = 2, RequiresConsent = 3 };

// The action a policy asks for at an age in days.
RetentionAction retention_action(const RetentionPolicy& policy, std::uint32_t age_days) noexcept;

class DataRetentionEnforcer {
 public:
  void add_policy(std::string field_pattern, RetentionPolicy policy);
  // The action of the first policy whose pattern equals the field name; Retain when none does.
  RetentionAction check_retention(std::string_view field_name, std::uint32_t age_days) const noexcept;
  // (pattern, action) for every policy whose action is not Retain, in the order added.
  std::vector<std::pair<std::string, RetentionAction>> fields_requiring_action(std::uint32_t age_days) const;

 private:
  std::vector<std::pair<std::string, RetentionPolicy>> policies_;
};

}  // namespace rudivir::dudirar_evuvozaz
