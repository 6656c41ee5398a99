// Role-based access control: permissions name a resource pattern and an action
// (optionally with attribute conditions), roles group permissions and inherit from
// other roles, and the evaluator grants when any reachable permission matches.
// Nothing here denies explicitly: no matching grant means no access.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.h"
#include "enterprise/error.h"

namespace rudivir::enterprise {

enum class PermissionConditionOp : std::uint8_t { Equals, NotEquals, In, StartsWith };

struct PermissionCondition {
  std::string attribute;
  PermissionConditionOp op = PermissionConditionOp::Equals;
  core::Value value;

  // A missing attribute fails whatever the operator; equality is the strict Value
  // equality (an integer never equals a float).
  bool evaluate(const core::ValueMap& attributes) const;
};

bool permission_condition_holds(const PermissionCondition& condition, const core::ValueMap& attributes);

struct Permission {
  std::string resource;
  std::string action;
  std::optional<std::vector<PermissionCondition>> conditions;

  static Permission create(std::string resource, std::string action) {
    return Permission{std::move(resource), std::move(action), std::nullopt};
  }
  static Permission wildcard(std::string resource) { return create(std::move(resource), "*"); }
  static Permission global_wildcard() { return create("*", "*"); }
  Permission with_condition(PermissionCondition c) && {
    if (!conditions) conditions.emplace();
    conditions->push_back(std::move(c));
    return std::move(*this);
  }

  // "*" matches everything; "x:*" matches "x:*" itself and "x:" plus at least one byte.
  bool matches(std::string_view resource, std::string_view action) const;
  bool has_conditions() const noexcept { return conditions && !conditions->empty(); }
  bool conditions_hold(const core::ValueMap& attributes) const;
};

// Permissions keyed by (resource, action), ordered by that key; the first added wins.
class PermissionSet {
 public:
  bool insert(Permission p);
  std::size_t size() const noexcept { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Permission> items_;  // kept sorted; roles hold few permissions
};

struct Role {
  std::string name;
  std::optional<std::string> description;
  PermissionSet permissions;
  std::vector<std::string> inherits;

  static Role create(std::string name) { return Role{std::move(name), std::nullopt, {}, {}}; }
  Role with_description(std::string d) && {
    description = std::move(d);
    return std::move(*this);
  }
  Role with_permission(Permission p) && {
    permissions.insert(std::move(p));
    return std::move(*this);
  }
  Role inherit(std::string parent) && {
    inherits.push_back(std::move(parent));
    return std::move(*this);
  }
};

struct User {
  std::string user_id;
  std::vector<std::string> roles;
  PermissionSet direct_permissions;
  core::ValueMap attributes;

  static User create(std::string id) { return User{std::move(id), {}, {}, {}}; }
  User with_role(std::string role) && {
    roles.push_back(std::move(role));
    return std::move(*this);
  }
  User with_direct_permission(Permission p) && {
    direct_permissions.insert(std::move(p));
    return std::move(*this);
  }
  User with_attribute(std::string_view key, core::Value v) && {
    attributes.insert(key, std::move(v));
    return std::move(*this);
  }
};

struct RbacExplanation {
  bool allowed = false;
  std::optional<Permission> matching_permission;
  std::optional<std::string> role_source;
  std::vector<std::string> condition_failures;
};

class RbacEvaluator {
 public:
  RbacEvaluator() = default;
  explicit RbacEvaluator(std::vector<Role> roles);
  RbacEvaluator(const RbacEvaluator& other);
  RbacEvaluator& operator=(const RbacEvaluator& other);
  RbacEvaluator(RbacEvaluator&&) noexcept = default;
  RbacEvaluator& operator=(RbacEvaluator&&) noexcept = default;

  // Replaces a role of the same name.
  void add_role(Role role);
  std::size_t role_count() const noexcept { return roles_.size(); }
  const Role* role(std::string_view name) const;
  // The roles `role` inherits that are known here, in its inherits order.
  const std::vector<const Role*>& known_parents(const Role& role) const;

  bool check_permission(const User& user, std::string_view resource, std::string_view action,
                        const core::ValueMap* context = nullptr) const;
  RbacExplanation explain(const User& user, std::string_view resource, std::string_view action,
                          const core::ValueMap* context = nullptr) const;
  // Fails with CircularRoleInheritance naming the role reached twice on one path.
  std::expected<void, EnterpriseError> validate_hierarchy() const;

 private:
  void relink();

  std::map<std::string, Role, std::less<>> roles_;
  // Each role's known parents, resolved once per change of the role set, so a check walks
  // the hierarchy by pointer rather than by name. Map nodes do not move, so the pointers
  // stay valid until the next change (and across a move of the evaluator).
  std::unordered_map<const Role*, std::vector<const Role*>> parents_;
};

class RbacPolicy {
 public:
  explicit RbacPolicy(std::vector<Role> roles) : roles_(std::move(roles)) {}
  const std::vector<Role>& roles() const noexcept { return roles_; }
  RbacEvaluator evaluator() const { return RbacEvaluator(roles_); }

  // viewer (* read), user (* write, inherits viewer), admin (* *).
  static std::shared_ptr<RbacPolicy> read_write_readonly();
  // admin (* *) alone.
  static std::shared_ptr<RbacPolicy> admin_all();

 private:
  std::vector<Role> roles_;
};

class RbacPolicyBuilder;

class RoleBuilder {
 public:
  RoleBuilder(RbacPolicyBuilder& owner, std::string name) : owner_(owner), role_(Role::create(std::move(name))) {}
  RoleBuilder& description(std::string d);
  RoleBuilder& permission(std::string resource, std::string action);
  RoleBuilder& wildcard_permission(std::string resource);
  RoleBuilder& global_wildcard();
  RoleBuilder& inherits(std::string parent);
  RbacPolicyBuilder& done();

 private:
  RbacPolicyBuilder& owner_;
  Role role_;
};

class RbacPolicyBuilder {
 public:
  RoleBuilder role(std::string name) { return RoleBuilder(*this, std::move(name)); }
  RbacPolicyBuilder& add_role(Role role) {
    roles_.push_back(std::move(role));
    return *this;
  }
  RbacPolicy build() { return RbacPolicy(std::move(roles_)); }

 private:
  std::vector<Role> roles_;
};

// "app_admin:{id}" / "app_operator:{id}", granting only when the request's
// attributes hold application_id equal to the id. Errors are plain texts.
std::expected<Role, std::string> app_admin_role(std::string_view app_id);
std::expected<Role, std::string> app_operator_role(std::string_view app_id);

}  // namespace rudivir::enterprise
