/*
 * Decides whether a user may perform an action on a resource, from permissions granted directly
 * and those of the user's roles and their ancestors. Direct permissions are tried first, then the
 * roles breadth first. The evaluator stores roles by name plus a table of parent links that point
 * into that store, so whatever changes the roles must rebuild the links before the next query.
 * Cycles do not trap the walk, but a separate check reports them. The rest assembles ready-made
 * policies and per-application roles.
 */
#include "enterprise/rbac/rbac.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

namespace rudivir::enterprise {

bool permission_condition_holds(const PermissionCondition& c, const core::ValueMap& attributes) {
  const core::Value* a = attributes.get(c.attribute);
  // A missing attribute fails every operator, NotEquals included: a condition "region not equal to
  // x" does not hold for a user without a region.
  if (a == nullptr) return false;
  switch (c.op) {
    case PermissionConditionOp::Equals: return *a == c.value;
    case PermissionConditionOp::NotEquals: return !(*a == c.value);
    case PermissionConditionOp::In: {
      const core::ValueArray* list = c.value.as_array();
      // The condition's value must be an array; any other kind fails, and so does an empty array.
      if (list == nullptr) return false;
      return std::any_of(list->begin(), list->end(), [&](const core::Value& v) { return v == *a; });
    }
    case PermissionConditionOp::StartsWith: {
      auto have = a->as_str();
      auto want = c.value.as_str();
      // Both sides must be texts. An empty prefix accepts any text.
      return have && want && have->starts_with(*want);
    }
  }
  // An operator the switch does not handle counts as not holding, so it cannot grant access.
  return false;
}

bool PermissionCondition::evaluate(const core::ValueMap& attributes) const {
  return permission_condition_holds(*this, attributes);
}

bool Permission::matches(std::string_view r, std::string_view a) const {
  bool resource_ok;
  std::string_view g = resource;
  if (g == "*") {
    resource_ok = true;
  } else if (g.size() >= 2 && g.ends_with(":*")) {
    std::string_view prefix = g.substr(0, g.size() - 1);  // keeps the colon
    // "app:7:*" has the prefix "app:7:" and matches "app:7:agents" and "app:7:a:b", but neither
    // "app:7" nor a bare "app:7:", as something must follow the colon. Keeping the colon also
    // shuts out "app:70:agents". The pattern itself matches when requested literally.
    resource_ok = r == g || (r.size() > prefix.size() && r.starts_with(prefix));
  } else {
    resource_ok = r == g;
  }
  // Actions have no prefix form: either the lone "*" or an exact match.
  return resource_ok && (action == "*" || action == a);
}

bool Permission::conditions_hold(const core::ValueMap& attributes) const {
  // No list means no restriction, and an empty list holds too. Otherwise all the conditions must
  // hold.
  if (!conditions) return true;
  return std::all_of(conditions->begin(), conditions->end(),
                     [&](const PermissionCondition& c) { return permission_condition_holds(c, attributes); });
}

// Keeps the vector sorted by (resource, action) with one entry per pair. Conditions are not part
// of the key: a second permission for the same pair is dropped and false returned, even if its
// conditions differ.
bool PermissionSet::insert(Permission p) {
  auto key_less = [](const Permission& x, const Permission& y) {
    return std::tie(x.resource, x.action) < std::tie(y.resource, y.action);
  };
  auto it = std::lower_bound(items_.begin(), items_.end(), p, key_less);
  if (it != items_.end() && it->resource == p.resource && it->action == p.action) return false;
  items_.insert(it, std::move(p));
  return true;
}

RbacEvaluator::RbacEvaluator(std::vector<Role> roles) {
  for (auto& r : roles) {
    // The name is copied first because the role, name included, is moved in the same call. Of two
    // roles with one name the later replaces the earlier.
    std::string name = r.name;
    roles_.insert_or_assign(std::move(name), std::move(r));
  }
  relink();
}

// The parent links point into the other object's roles, so they are rebuilt over this copy instead
// of being copied.
RbacEvaluator::RbacEvaluator(const RbacEvaluator& other) : roles_(other.roles_) { relink(); }

RbacEvaluator& RbacEvaluator::operator=(const RbacEvaluator& other) {
  if (this != &other) {
    roles_ = other.roles_;
    relink();
  }
  return *this;
}

void RbacEvaluator::add_role(Role role) {
  std::string name = role.name;
  roles_.insert_or_assign(std::move(name), std::move(role));
  // All links are rebuilt, not just the new role's, because roles stored earlier may name this one
  // as a parent that was unknown until now.
  relink();
}

// Resolves the inherited names to pointers once, so a walk needs no name lookup per parent. A
// parent that is not stored is left out and gets linked if it is added later.
void RbacEvaluator::relink() {
  parents_.clear();
  parents_.reserve(roles_.size());
  for (const auto& [_, r] : roles_) {
    std::vector<const Role*>& known = parents_[&r];
    for (const std::string& parent : r.inherits)
      if (const Role* p = role(parent)) known.push_back(p);
  }
}

const Role* RbacEvaluator::role(std::string_view name) const {
  auto it = roles_.find(name);
  return it == roles_.end() ? nullptr : &it->second;
}

// The lookup goes by address, not by name: a copy of a stored role has no entry and gets the
// shared empty list.
const std::vector<const Role*>& RbacEvaluator::known_parents(const Role& r) const {
  static const std::vector<const Role*> none;
  auto it = parents_.find(&r);
  return it == parents_.end() ? none : it->second;
}

namespace {

core::ValueMap merged_attributes(const User& user, const core::ValueMap* context) {
  core::ValueMap attrs = user.attributes;
  if (context != nullptr) {
    // Context values go in last and replace user attributes of the same key: clearance 1 on the
    // user and 2 in the context gives 2.
    for (const auto& [k, v] : *context) attrs.insert(k, v);
  }
  return attrs;
}

// Visits the user's roles and their ancestors breadth first, each known role once
// whatever the hierarchy's shape; unknown names contribute nothing. `visit` returns true
// to stop the walk.
template <class Visit>
void walk_roles(const RbacEvaluator& evaluator, const User& user, Visit&& visit) {
  // The visit order doubles as the queue; membership is a scan while the walk is short,
  // a hash set beyond.
  constexpr std::size_t kScanLimit = 32;
  std::vector<const Role*> order;
  std::unordered_set<const Role*> seen;
  auto enqueue = [&](const Role* r) {
    if (order.size() < kScanLimit) {
      if (std::find(order.begin(), order.end(), r) != order.end()) return;
    } else {
      // Runs when the order already holds 32 roles. The set is seeded with them once; it is never
      // empty afterwards, so later calls go straight to the insert.
      if (seen.empty()) seen.insert(order.begin(), order.end());
      if (!seen.insert(r).second) return;
    }
    order.push_back(r);
  };
  for (const std::string& name : user.roles)
    if (const Role* r = evaluator.role(name)) enqueue(r);
  // Indexed because enqueue() appends to the vector during the loop, and a reallocation would
  // invalidate iterators.
  for (std::size_t next = 0; next < order.size(); ++next) {
    const Role* r = order[next];
    if (visit(*r)) return;
    for (const Role* parent : evaluator.known_parents(*r)) enqueue(parent);
  }
}

bool same_key(const Permission& a, const Permission& b) { return a.resource == b.resource && a.action == b.action; }

}  // namespace

bool RbacEvaluator::check_permission(const User& user, std::string_view resource, std::string_view action,
                                     const core::ValueMap* context) const {
  // The merged attributes are built only when a condition needs them.
  std::optional<core::ValueMap> merged;
  auto attributes = [&]() -> const core::ValueMap& {
    // Built at most once per check and then reused for the remaining conditions.
    if (!merged) merged = merged_attributes(user, context);
    return *merged;
  };
  // Direct permissions are each tried on their own: one whose conditions fail does not block a
  // later one, or a role, from allowing.
  for (const Permission& p : user.direct_permissions) {
    if (!p.matches(resource, action)) continue;
    if (!p.has_conditions()) return true;
    if (attributes().empty()) continue;
    if (p.conditions_hold(attributes())) return true;
  }
  // Of the reachable permissions sharing a (resource, action), the first reached alone
  // counts. Whether a permission matches depends on that key only, so a later one of a key
  // is reached here only after the first matched with conditions that failed: those keys
  // are all that must be remembered.
  std::vector<const Permission*> failed;
  bool allowed = false;
  walk_roles(*this, user, [&](const Role& r) {
    for (const Permission& p : r.permissions) {
      if (!p.matches(resource, action)) continue;
      // Example: a role holds (doc, read) with a condition that fails, and its parent holds (doc,
      // read) without one. The parent's entry is skipped, so it does not grant the access.
      if (std::any_of(failed.begin(), failed.end(), [&](const Permission* f) { return same_key(*f, p); })) continue;
      // The assignment also returns true, which stops the walk.
      if (!p.has_conditions() || p.conditions_hold(attributes())) return allowed = true;
      failed.push_back(&p);
    }
    return false;
  });
  return allowed;
}

// Collects a line for each matching permission whose conditions failed, up to the first that
// allows. An allowed result can therefore still carry failures, while a refusal with none means
// that nothing matched.
RbacExplanation RbacEvaluator::explain(const User& user, std::string_view resource, std::string_view action,
                                       const core::ValueMap* context) const {
  RbacExplanation out;
  core::ValueMap attrs = merged_attributes(user, context);
  for (const Permission& p : user.direct_permissions) {
    if (!p.matches(resource, action)) continue;
    if (!p.has_conditions() || (!attrs.empty() && p.conditions_hold(attrs))) {
      out.allowed = true;
      out.matching_permission = p;
      return out;
    }
    out.condition_failures.push_back(
        fmt::format("direct permission {}.{} matched but conditions failed", p.resource, p.action));
  }
  // Holds pointers and name views into the evaluator's roles, which stay untouched during this
  // const call; what goes into the result is copied.
  std::vector<std::pair<const Permission*, std::string_view>> pairs;
  walk_roles(*this, user, [&](const Role& r) {
    for (const Permission& p : r.permissions) pairs.emplace_back(&p, r.name);
    return false;
  });
  for (const auto& [p, role_name] : pairs) {
    if (!p->matches(resource, action)) continue;
    if (!p->has_conditions() || p->conditions_hold(attrs)) {
      out.allowed = true;
      out.matching_permission = *p;
      // Names the role that holds the permission, which may be an ancestor of the one given to the
      // user.
      out.role_source = std::string(role_name);
      return out;
    }
    out.condition_failures.push_back(fmt::format("role '{}' permission {}.{} matched but conditions failed",
                                                 role_name, p->resource, p->action));
  }
  return out;
}

std::expected<void, EnterpriseError> RbacEvaluator::validate_hierarchy() const {
  // Depth first with an explicit path; a role that is done is known to be acyclic.
  std::set<std::string_view> done;
  for (const auto& [start, _] : roles_) {
    if (done.contains(start)) continue;
    // Each entry pairs a role with the index of its next parent to look at, so the search resumes
    // there once that parent's branch is finished.
    std::vector<std::pair<const Role*, std::size_t>> stack{{&roles_.at(start), 0}};
    std::set<std::string_view> on_path{start};
    while (!stack.empty()) {
      // These names refer into the top of the stack, so they must not be used after the
      // emplace_back below, which may reallocate it.
      auto& [r, next] = stack.back();
      // Every parent has been followed without meeting the path again, so the role moves from the
      // path to the done set.
      if (next >= r->inherits.size()) {
        on_path.erase(r->name);
        done.insert(r->name);
        stack.pop_back();
        continue;
      }
      const std::string& parent = r->inherits[next++];
      const Role* pr = role(parent);
      // An unknown parent is no error. A finished one cannot lead back to the current path, so it
      // need not be searched again.
      if (pr == nullptr || done.contains(pr->name)) continue;
      // With a inheriting b and b inheriting a, a search from a pushes b, then finds a on the path
      // and names it. A role inheriting itself is caught at once.
      if (on_path.contains(pr->name)) {
        return std::unexpected(EnterpriseError(EnterpriseError::Kind::CircularRoleInheritance,
                                               fmt::format("cycle detected involving role '{}'", pr->name)));
      }
      on_path.insert(pr->name);
      stack.emplace_back(pr, 0);
    }
  }
  return {};
}

// "user" gets read through "viewer" and adds write, so an action such as "delete" is left to
// "admin", which inherits nothing and relies on its wildcard.
std::shared_ptr<RbacPolicy> RbacPolicy::read_write_readonly() {
  std::vector<Role> roles;
  roles.push_back(Role::create("viewer")
                      .with_description("Read-only access to all resources")
                      .with_permission(Permission::create("*", "read")));
  roles.push_back(Role::create("user")
                      .with_description("Read and write access")
                      .inherit("viewer")
                      .with_permission(Permission::create("*", "write")));
  roles.push_back(Role::create("admin")
                      .with_description("Full administrative access")
                      .with_permission(Permission::global_wildcard()));
  return std::make_shared<RbacPolicy>(std::move(roles));
}

std::shared_ptr<RbacPolicy> RbacPolicy::admin_all() {
  std::vector<Role> roles;
  roles.push_back(Role::create("admin")
                      .with_description("Full administrative access")
                      .with_permission(Permission::global_wildcard()));
  return std::make_shared<RbacPolicy>(std::move(roles));
}

RoleBuilder& RoleBuilder::description(std::string d) {
  role_.description = std::move(d);
  return *this;
}
RoleBuilder& RoleBuilder::permission(std::string resource, std::string action) {
  // The result of insert() is dropped: repeating a resource and action has no effect and raises no
  // error.
  role_.permissions.insert(Permission::create(std::move(resource), std::move(action)));
  return *this;
}
RoleBuilder& RoleBuilder::wildcard_permission(std::string resource) {
  role_.permissions.insert(Permission::wildcard(std::move(resource)));
  return *this;
}
RoleBuilder& RoleBuilder::global_wildcard() {
  role_.permissions.insert(Permission::global_wildcard());
  return *this;
}
RoleBuilder& RoleBuilder::inherits(std::string parent) {
  // The name is not checked here, so a parent may be defined after its child.
  role_.inherits.push_back(std::move(parent));
  return *this;
}
// Hands the role over by move and returns the policy builder for the next one. Call it last, as
// this builder's role is moved-from afterwards.
RbacPolicyBuilder& RoleBuilder::done() { return owner_.add_role(std::move(role_)); }

namespace {

// Keeps ':' and '*' out of the id, since callers paste it into resource patterns. An id "a:b"
// would give "app:a:b:*", which lies inside the "app:a:*" of application "a".
std::expected<void, std::string> check_app_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("app_id must not be empty"));
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      return std::unexpected(fmt::format(
          "app_id {} contains invalid characters; only alphanumeric, dashes, and underscores are allowed", id));
    }
  }
  return {};
}

// Requires the attribute application_id to equal the id. A request without that attribute fails
// the condition, even if the resource matches.
PermissionCondition app_condition(std::string_view id) {
  return PermissionCondition{"application_id", PermissionConditionOp::Equals, core::Value(id)};
}

}  // namespace

// For id "7" the role "app_admin:7" covers "app:7:*" with any action, provided application_id is
// "7" as well. The id is checked before a name or pattern is built from it.
std::expected<Role, std::string> app_admin_role(std::string_view app_id) {
  if (auto ok = check_app_id(app_id); !ok) return std::unexpected(ok.error());
  return Role::create(fmt::format("app_admin:{}", app_id))
      .with_description(fmt::format("Full access to application {}", app_id))
      .with_permission(Permission::create(fmt::format("app:{}:*", app_id), "*").with_condition(app_condition(app_id)));
}

std::expected<Role, std::string> app_operator_role(std::string_view app_id) {
  if (auto ok = check_app_id(app_id); !ok) return std::unexpected(ok.error());
  // An exact resource, not a pattern: "app:7:agents" matches, "app:7:agents:x" does not. The two
  // permissions below differ in action, so the set keeps both.
  std::string resource = fmt::format("app:{}:agents", app_id);
  return Role::create(fmt::format("app_operator:{}", app_id))
      .with_description(fmt::format("Invoke and list access to application {} agents", app_id))
      .with_permission(Permission::create(resource, "invoke").with_condition(app_condition(app_id)))
      .with_permission(Permission::create(resource, "list").with_condition(app_condition(app_id)));
}

}  // namespace rudivir::enterprise
