// The unified policy engine: named policies of role, attribute and expression
// rules, decided one at a time or all together, with hot reload keeping every
// replaced version for rollback. No locks of its own: the owner serialises
// mutation against evaluation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "enterprise/error.h"
#include "enterprise/policy/expression.h"
#include "enterprise/policy/policy.h"

namespace rudivir::enterprise {

class PolicyEngine {
 public:
  // Refuses a stored id (checked first) and custom rules that do not compile.
  std::expected<void, EnterpriseError> add_policy(Policy policy);
  // Reads a policy record; a bad text is PolicyDefinition "invalid JSON: ...".
  std::expected<void, EnterpriseError> load_from_json(std::string_view json);
  // Replaces the policy stored under `policy_id`, keeping the old one in its history.
  std::expected<void, EnterpriseError> reload_policy(std::string_view policy_id, Policy policy);
  std::expected<void, EnterpriseError> remove_policy(std::string_view policy_id);
  std::expected<void, EnterpriseError> rollback_policy(std::string_view policy_id, std::string_view version);
  // The versions of the history, oldest first; the current one is not among them.
  std::vector<std::string> policy_versions(std::string_view policy_id) const;
  // The ids the stored records carry, in the table's order.
  std::vector<std::string> list_policies() const;
  const Policy* get_policy(std::string_view policy_id) const;

  PolicyDecision evaluate(std::string_view policy_id, const AccessContext& context) const;
  PolicyDecision evaluate_all(const AccessContext& context) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Policy, Hash, std::equal_to<>>;
  using History = std::unordered_map<std::string, std::vector<Policy>, Hash, std::equal_to<>>;

  Map policies_;
  History history_;
};

// One policy against one request, without the engine.
PolicyDecision evaluate_policy(const Policy& policy, const AccessContext& context);

}  // namespace rudivir::enterprise
