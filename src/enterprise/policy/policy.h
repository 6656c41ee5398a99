// The records of the unified policy engine: rules, combination strategies,
// policies and decisions, with their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>
#include <optional>

#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "core/value.h"

namespace rudivir::enterprise {

struct RbacRule {
  std::string role;
  std::string resource;
  std::string action;
  friend bool operator==(const RbacRule&, const RbacRule&) = default;
};
// The value may be of any kind core::Value holds. The defaulted == uses that type's own equality,
// not the tolerant one of the rule language.
struct AbacRule {
  std::string attribute;
  core::Value value;
  std::string resource;
  friend bool operator==(const AbacRule&, const AbacRule&) = default;
};
// Holds the rule as source text, and building one does not check it; a bad expression is found
// when the text is compiled.
struct CustomRule {
  std::string expression;
  friend bool operator==(const CustomRule&, const CustomRule&) = default;
};

// JSON: {"type": "rbac" | "abac" | "custom", ...the variant's fields}.
using PolicyRule = std::variant<RbacRule, AbacRule, CustomRule>;

enum class PolicyCombination : std::uint8_t { AllMustPass, AnyMustPass, MajorityPass };

// A plain record: the with_ methods below set their own member and leave updated_at as it was, so
// a caller who wants a new time must set it.
struct Policy {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::vector<PolicyRule> rules;
  PolicyCombination combination = PolicyCombination::AllMustPass;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  // Version "1.0", no rules, all_must_pass, both times now.
  static Policy create(std::string id, std::string name);
  // The && qualifier restricts these setters to temporaries, as in Policy::create("p",
  // "P").with_version("2.0"). A named policy needs std::move and is left moved-from, because the
  // result is moved out of it.
  Policy with_version(std::string v) && {
    version = std::move(v);
    return std::move(*this);
  }
  Policy with_rule(PolicyRule rule) && {
    // Rules keep the order in which they were added, and duplicates stay.
    rules.push_back(std::move(rule));
    return std::move(*this);
  }
  Policy with_combination(PolicyCombination c) && {
    combination = c;
    return std::move(*this);
  }
};

// Values come from the three factories, since the constructor is private; that keeps the kind, the
// reason and the text consistent with one another.
class PolicyDecision {
 public:
  enum class Kind : std::uint8_t { Allow, Deny, NoDecision };
  enum class NoDecisionReason : std::uint8_t { NoPoliciesConfigured, PolicyNotFound, PolicyHasNoRules };

  // The empty reason is the zero enumerator, NoPoliciesConfigured. It is mere filler here, but
  // being the same each time it lets two allow decisions compare equal.
  static PolicyDecision allow() { return PolicyDecision(Kind::Allow, {}, {}); }
  static PolicyDecision deny(std::string reason) { return PolicyDecision(Kind::Deny, {}, std::move(reason)); }
  // The id stays empty for NoPoliciesConfigured, which concerns no single policy.
  static PolicyDecision no_decision(NoDecisionReason r, std::string policy_id = {}) {
    return PolicyDecision(Kind::NoDecision, r, std::move(policy_id));
  }

  Kind kind() const noexcept { return kind_; }
  // False for NoDecision as well as Deny; a caller that must tell them apart has to look at
  // kind().
  bool is_allowed() const noexcept { return kind_ == Kind::Allow; }
  // Meaningful only when kind() is NoDecision; Allow and Deny return the filler value.
  NoDecisionReason no_decision_reason() const noexcept { return reason_kind_; }
  // The deny reason, or the policy id of PolicyNotFound / PolicyHasNoRules.
  const std::string& text() const noexcept { return text_; }

  // Allow, Deny("..."), NoDecision(NoPoliciesConfigured), NoDecision(PolicyNotFound("p")).
  std::string debug() const;

  // The text takes part, so two denials with different reasons are unequal.
  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;

 private:
  PolicyDecision(Kind k, NoDecisionReason r, std::string text) : kind_(k), reason_kind_(r), text_(std::move(text)) {}
  Kind kind_;
  NoDecisionReason reason_kind_ = NoDecisionReason::NoPoliciesConfigured;
  std::string text_;
};

}  // namespace rudivir::enterprise

// The specialisations stand outside the namespace above because they belong to templates of
// rudivir::core. Each pairs a JSON key with a member, so a member added to a rule needs an entry
// here too.
template <>
struct rudivir::core::RecordTraits<rudivir::enterprise::RbacRule> {
  using T = rudivir::enterprise::RbacRule;
  static constexpr std::string_view name = "PolicyRule::Rbac";
  static constexpr auto fields =
      std::make_tuple(field("role", &T::role), field("resource", &T::resource), field("action", &T::action));
};
template <>
struct rudivir::core::RecordTraits<rudivir::enterprise::AbacRule> {
  using T = rudivir::enterprise::AbacRule;
  static constexpr std::string_view name = "PolicyRule::Abac";
  static constexpr auto fields =
      std::make_tuple(field("attribute", &T::attribute), field("value", &T::value), field("resource", &T::resource));
};
template <>
struct rudivir::core::RecordTraits<rudivir::enterprise::CustomRule> {
  using T = rudivir::enterprise::CustomRule;
  static constexpr std::string_view name = "PolicyRule::Custom";
  static constexpr auto fields = std::make_tuple(field("expression", &T::expression));
};
// Both arrays follow the order of the PolicyRule alternatives: index 1 is AbacRule, "abac" and
// "Abac". Reordering the variant means reordering both.
template <>
struct rudivir::core::TaggedTraits<rudivir::enterprise::PolicyRule> {
  static constexpr std::string_view name = "PolicyRule";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> tags{"rbac", "abac", "custom"};
  static constexpr std::array<std::string_view, 3> variant_names{"Rbac", "Abac", "Custom"};
};
// Pairs each strategy with its JSON spelling; renaming a text here changes which stored policies
// can be read.
template <>
struct rudivir::core::EnumTraits<rudivir::enterprise::PolicyCombination> {
  using E = rudivir::enterprise::PolicyCombination;
  static constexpr std::string_view name = "PolicyCombination";
  static constexpr std::array variants{std::pair{E::AllMustPass, std::string_view("all_must_pass")},
                                       std::pair{E::AnyMustPass, std::string_view("any_must_pass")},
                                       std::pair{E::MajorityPass, std::string_view("majority_pass")}};
};
// The two times go through the Rfc3339Text codec, so they appear in JSON as RFC 3339 text.
template <>
struct rudivir::core::RecordTraits<rudivir::enterprise::Policy> {
  using T = rudivir::enterprise::Policy;
  static constexpr std::string_view name = "Policy";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("version", &T::version),
      field("description", &T::description), field("rules", &T::rules), field("combination", &T::combination),
      field_with<Rfc3339Text>("created_at", &T::created_at), field_with<Rfc3339Text>("updated_at", &T::updated_at));
};
