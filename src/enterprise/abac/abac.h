// Attribute-based access control: policies that allow or deny an action when
// conditions on subject, resource and environment attributes hold, combined
// first-applicable or deny-override. No applicable policy means deny.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::enterprise {

enum class AbacOperator : std::uint8_t {
  Equals,
  NotEquals,
  Contains,
  NotContains,
  StartsWith,
  EndsWith,
  GreaterThan,
  GreaterThanOrEqual,
  LessThan,
  LessThanOrEqual,
  InList,
  NotInList,
  RegexMatch,
  Between,
  IsNull,
  IsNotNull,
};

// "equals", ..., "is_not_null".
std::string_view abac_operator_name(AbacOperator op) noexcept;
std::optional<AbacOperator> parse_abac_operator(std::string_view name) noexcept;

struct AbacCondition {
  std::string attribute;
  AbacOperator op = AbacOperator::Equals;
  core::Value value;

  // `actual` is the request's attribute, null when absent. Never fails: kinds an
  // operator cannot compare give false (true for not_contains and not_in_list).
  bool test(const core::Value& actual) const;
};

enum class AbacEffect : std::uint8_t { Allow, Deny };
// "Allow", "Deny".
std::string_view abac_effect_name(AbacEffect effect) noexcept;

struct AbacPolicy {
  std::string id;
  AbacEffect effect = AbacEffect::Deny;
  std::optional<std::string> description;
  std::optional<std::string> action;  // "*" for every action
  std::vector<AbacCondition> subject_conditions;
  std::vector<AbacCondition> resource_conditions;
  std::vector<AbacCondition> environment_conditions;

  // A policy with neither an action nor a condition never applies.
  bool is_constrained() const noexcept {
    return action.has_value() || !subject_conditions.empty() || !resource_conditions.empty() ||
           !environment_conditions.empty();
  }
};

enum class CombiningStrategy : std::uint8_t { FirstApplicable, DenyOverride };

// "allow" / "deny", else "effect must be 'allow' or 'deny', got {text}".
std::expected<AbacEffect, std::string> parse_abac_effect(std::string_view text);
// "first_applicable" / "deny_override", else
// "strategy must be 'first_applicable' or 'deny_override', got {text}".
std::expected<CombiningStrategy, std::string> parse_combining_strategy(std::string_view text);

struct AbacDecision {
  enum class Outcome : std::uint8_t { Allow, Deny, NotApplicable };
  Outcome outcome = Outcome::NotApplicable;
  std::string deny_message;  // with Deny: "denied by ABAC policy '{id}'"
  std::string reason;
  std::optional<std::string> matched_policy;

  bool is_allowed() const noexcept { return outcome == Outcome::Allow; }
};

// Attributes read by name while policies are evaluated. A map is one source; a caller
// holding attributes in another form can answer lookups without copying them all.
class AbacAttributes {
 public:
  // The value under `name`, or null; it stays valid while the evaluation runs.
  virtual const core::Value* find(std::string_view name) const = 0;

 protected:
  ~AbacAttributes() = default;
};

class AbacEvaluator {
 public:
  AbacEvaluator() = default;
  AbacEvaluator(std::vector<AbacPolicy> policies, CombiningStrategy strategy)
      : policies_(std::move(policies)), strategy_(strategy) {}

  void add_policy(AbacPolicy policy) { policies_.push_back(std::move(policy)); }
  std::size_t policy_count() const noexcept { return policies_.size(); }
  CombiningStrategy strategy() const noexcept { return strategy_; }
  std::vector<std::string> unconstrained_policy_ids() const;

  AbacDecision evaluate(const core::ValueMap& subject, const core::ValueMap& resource, std::string_view action,
                        const core::ValueMap& environment) const;
  AbacDecision evaluate(const AbacAttributes& subject, const AbacAttributes& resource, std::string_view action,
                        const AbacAttributes& environment) const;

 private:
  std::vector<AbacPolicy> policies_;
  CombiningStrategy strategy_ = CombiningStrategy::FirstApplicable;
};

// The JSON-like form {"attribute", "operator", "value"}; errors are InvalidInput.
std::expected<AbacCondition, core::NodeError> parse_abac_condition(const core::Value& value);

// The display text of a value in input errors: 5, "text" unquoted, [1, 2], {"k": 1}.
std::string abac_value_display(const core::Value& value);

// The workflow node "ABACPermissionEvaluatorNode".
std::unique_ptr<core::NodeFactory> abac_node_factory();
// The node itself, configured by {"strategy": "deny_override"} (anything else is
// first-applicable).
std::unique_ptr<core::Node> abac_node_from_config(const core::ValueMap& config);
const core::NodeMetadata& abac_node_metadata();

}  // namespace rudivir::enterprise
