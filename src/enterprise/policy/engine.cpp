/*
 * Keeps policies by id and decides access requests against them. A policy enters through
 * add_policy, directly or from JSON, and reload_policy swaps its contents; both compile the custom
 * expressions first, so a policy that fails there is refused before anything changes. Displaced
 * records go to a history per id, from which rollback_policy restores. Evaluation tests a policy's
 * rules against the access context and combines the results, keeping "no decision" distinct from a
 * denial.
 */
#include "enterprise/policy/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "core/log.h"

namespace rudivir::enterprise {
namespace {

constexpr std::string_view kTarget = "rudivir_enterprise::policy::engine";

// Stops at the first custom expression that does not compile; the other rule types are skipped.
// The compiled form is not kept, since rule_passes evaluates from the text.
std::expected<void, EnterpriseError> check_expressions(const Policy& policy) {
  for (const PolicyRule& rule : policy.rules) {
    const auto* custom = std::get_if<CustomRule>(&rule);
    if (custom == nullptr) continue;
    if (auto ok = compile_expression(custom->expression); !ok) {
      return std::unexpected(
          EnterpriseError(EnterpriseError::Kind::PolicyExpression,
                          fmt::format("policy '{}' has invalid expression: {}", policy.id, ok.error().message())));
    }
  }
  return {};
}

bool rule_passes(const PolicyRule& rule, const AccessContext& ctx) {
  if (const auto* r = std::get_if<RbacRule>(&rule)) {
    // The role must match exactly and has no wildcard; only resource and action accept "*".
    return std::find(ctx.user.roles.begin(), ctx.user.roles.end(), r->role) != ctx.user.roles.end() &&
           (r->resource == "*" || r->resource == ctx.resource) && (r->action == "*" || r->action == ctx.action);
  }
  if (const auto* a = std::get_if<AbacRule>(&rule)) {
    if (a->resource != "*" && a->resource != ctx.resource) return false;
    // An absent attribute, seen as a null pointer, fails the rule. The action plays no part in
    // attribute rules.
    const core::Value* v = ctx.user.attributes.get(a->attribute);
    return v != nullptr && *v == a->value;
  }
  const auto& c = std::get<CustomRule>(rule);
  auto result = evaluate_expression(c.expression, ctx);
  if (!result) {
    // The caller sees a failed rule, not an error, so under AnyMustPass another rule can still
    // allow the request.
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "custom expression evaluation failed, treating as deny",
                {"expression", c.expression}, {"error", result.error().message()});
    return false;
  }
  return *result;
}

}  // namespace

Policy Policy::create(std::string id, std::string name) {
  // Read once, so both timestamps start out identical.
  core::Timestamp now = core::Timestamp::now();
  return Policy{std::move(id), std::move(name), "1.0", std::nullopt, {}, PolicyCombination::AllMustPass, now, now};
}

std::string PolicyDecision::debug() const {
  switch (kind_) {
    case Kind::Allow: return "Allow";
    case Kind::Deny: return "Deny(" + core::debug_str(text_) + ")";
    case Kind::NoDecision: break;
  }
  switch (reason_kind_) {
    case NoDecisionReason::NoPoliciesConfigured: return "NoDecision(NoPoliciesConfigured)";
    case NoDecisionReason::PolicyNotFound: return "NoDecision(PolicyNotFound(" + core::debug_str(text_) + "))";
    case NoDecisionReason::PolicyHasNoRules: return "NoDecision(PolicyHasNoRules(" + core::debug_str(text_) + "))";
  }
  return {};
}

PolicyDecision evaluate_policy(const Policy& policy, const AccessContext& ctx) {
  // Without this test an empty rule list would leave first_failed unset, and AllMustPass would
  // allow every request.
  if (policy.rules.empty()) {
    return PolicyDecision::no_decision(PolicyDecision::NoDecisionReason::PolicyHasNoRules, policy.id);
  }
  std::size_t passed = 0;
  // Zero-based, and printed that way in the denial: "rule 0 failed" means the first rule.
  std::optional<std::size_t> first_failed;
  // Every rule runs, so a failing expression is logged even when an earlier rule decides.
  for (std::size_t i = 0; i < policy.rules.size(); ++i) {
    if (rule_passes(policy.rules[i], ctx)) {
      ++passed;
    } else if (!first_failed) {
      first_failed = i;
    }
  }
  switch (policy.combination) {
    case PolicyCombination::AllMustPass:
      if (!first_failed) return PolicyDecision::allow();
      return PolicyDecision::deny(
          fmt::format("policy '{}' denied: rule {} failed (all_must_pass)", policy.id, *first_failed));
    case PolicyCombination::AnyMustPass:
      if (passed > 0) return PolicyDecision::allow();
      return PolicyDecision::deny(fmt::format("policy '{}' denied: no rules passed (any_must_pass)", policy.id));
    case PolicyCombination::MajorityPass:
      // Strictly more than half, without division: 2 of 3 gives 4 > 3 and allows, 2 of 4 gives 4 >
      // 4 and denies.
      if (passed * 2 > policy.rules.size()) return PolicyDecision::allow();
      return PolicyDecision::deny(fmt::format("policy '{}' denied: {}/{} rules passed (majority_pass requires >50%)",
                                              policy.id, passed, policy.rules.size()));
  }
  return PolicyDecision::deny("unknown combination");
}

std::expected<void, EnterpriseError> PolicyEngine::add_policy(Policy policy) {
  if (policies_.contains(policy.id)) {
    return std::unexpected(EnterpriseError(EnterpriseError::Kind::PolicyAlreadyExists, policy.id));
  }
  if (auto ok = check_expressions(policy); !ok) return ok;
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "policy added", {"policy_id", policy.id}, {"version", policy.version},
              {"name", policy.name}, {"rule_count", policy.rules.size()});
  // The key is copied out before the record is moved, so it does not depend on a moved-from
  // string.
  std::string id = policy.id;
  policies_.emplace(std::move(id), std::move(policy));
  return {};
}

std::expected<void, EnterpriseError> PolicyEngine::load_from_json(std::string_view json) {
  auto policy = core::record_from_json<Policy>(json);
  if (!policy) {
    return std::unexpected(
        EnterpriseError(EnterpriseError::Kind::PolicyDefinition, "invalid JSON: " + policy.error().to_string()));
  }
  // Errors from add_policy pass through unchanged, so JSON naming an existing id is refused rather
  // than replacing that policy.
  return add_policy(std::move(*policy));
}

// Both checks come before any change, so a failed reload leaves the current policy and its history
// as they were. Versions are not compared: reloading with the same version text is accepted and
// can leave duplicates in the history.
std::expected<void, EnterpriseError> PolicyEngine::reload_policy(std::string_view policy_id, Policy policy) {
  auto it = policies_.find(policy_id);
  if (it == policies_.end()) {
    return std::unexpected(EnterpriseError(EnterpriseError::Kind::NoSuchPolicy, std::string(policy_id)));
  }
  if (auto ok = check_expressions(policy); !ok) return ok;
  auto hist = history_.find(policy_id);
  if (hist == history_.end()) hist = history_.emplace(std::string(policy_id), std::vector<Policy>{}).first;
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "policy reloaded", {"policy_id", policy_id},
              {"old_version", it->second.version}, {"new_version", policy.version});
  hist->second.push_back(std::move(it->second));
  it->second = std::move(policy);
  return {};
}

std::expected<void, EnterpriseError> PolicyEngine::remove_policy(std::string_view policy_id) {
  auto it = policies_.find(policy_id);
  if (it == policies_.end()) {
    return std::unexpected(EnterpriseError(EnterpriseError::Kind::NoSuchPolicy, std::string(policy_id)));
  }
  policies_.erase(it);
  // The history goes too, so a policy added later under the same id has no earlier versions to
  // roll back to.
  if (auto h = history_.find(policy_id); h != history_.end()) history_.erase(h);
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "policy removed", {"policy_id", policy_id});
  return {};
}

// Swaps the current record with a past one, so a rollback can itself be undone. With 3 current and
// history [1, 2], rolling back to 1 makes 1 current and leaves [2, 3]. If a version occurs twice,
// the earliest entry is taken.
std::expected<void, EnterpriseError> PolicyEngine::rollback_policy(std::string_view policy_id,
                                                                   std::string_view version) {
  auto it = policies_.find(policy_id);
  if (it == policies_.end()) {
    return std::unexpected(EnterpriseError(EnterpriseError::Kind::NoSuchPolicy, std::string(policy_id)));
  }
  auto hist = history_.find(policy_id);
  std::vector<Policy>::iterator entry;
  if (hist == history_.end() ||
      (entry = std::find_if(hist->second.begin(), hist->second.end(),
                            [&](const Policy& p) { return p.version == version; })) == hist->second.end()) {
    return std::unexpected(EnterpriseError::policy_version_not_found(std::string(policy_id), std::string(version)));
  }
  // The target must be moved out and its slot erased before the push_back below, which may
  // reallocate the vector and invalidate entry.
  Policy target = std::move(*entry);
  hist->second.erase(entry);
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "policy rolled back", {"policy_id", policy_id},
              {"rollback_to", version}, {"current_version", it->second.version});
  hist->second.push_back(std::move(it->second));
  it->second = std::move(target);
  return {};
}

// Lists displaced versions only, in the order they were displaced; the current one is not among
// them. An unknown id gives an empty list, not an error.
std::vector<std::string> PolicyEngine::policy_versions(std::string_view policy_id) const {
  std::vector<std::string> out;
  if (auto h = history_.find(policy_id); h != history_.end()) {
    out.reserve(h->second.size());
    for (const Policy& p : h->second) out.push_back(p.version);
  }
  return out;
}

std::vector<std::string> PolicyEngine::list_policies() const {
  std::vector<std::string> out;
  out.reserve(policies_.size());
  // The record's own id: a reload may store a record under a key it does not name.
  for (const auto& [_, policy] : policies_) out.push_back(policy.id);
  return out;
}

// The pointer refers to the stored record: a reload or rollback changes what it shows, and removal
// leaves it dangling.
const Policy* PolicyEngine::get_policy(std::string_view policy_id) const {
  auto it = policies_.find(policy_id);
  return it == policies_.end() ? nullptr : &it->second;
}

PolicyDecision PolicyEngine::evaluate(std::string_view policy_id, const AccessContext& context) const {
  auto it = policies_.find(policy_id);
  if (it == policies_.end()) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "policy not found during evaluation", {"policy_id", policy_id});
    return PolicyDecision::no_decision(PolicyDecision::NoDecisionReason::PolicyNotFound, std::string(policy_id));
  }
  return evaluate_policy(it->second, context);
}

// Each policy must allow. The first that does not ends the loop, and its decision is returned as
// it is, so a policy without rules blocks access with NoDecision. When several would refuse, the
// map's iteration order settles which one is reported.
PolicyDecision PolicyEngine::evaluate_all(const AccessContext& context) const {
  if (policies_.empty()) return PolicyDecision::no_decision(PolicyDecision::NoDecisionReason::NoPoliciesConfigured);
  for (const auto& [id, policy] : policies_) {
    PolicyDecision d = evaluate_policy(policy, context);
    if (!d.is_allowed()) {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "evaluate_all: not allowed by policy", {"policy_id", id},
                  {"decision", d.debug()});
      return d;
    }
  }
  return PolicyDecision::allow();
}

}  // namespace rudivir::enterprise
