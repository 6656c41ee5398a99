/*
 * Covers role-based access checks, starting with single permissions and conditions and ending with
 * whole role hierarchies. A check considers a user's direct permissions and those of roles reached
 * through inheritance, and conditions are tested against user attributes or a context map passed
 * with the call. Several tests centre on one rule: for a given resource and action, the first
 * permission reached decides, even if its conditions fail. The random test holds the evaluator to
 * that rule by comparing it with a plain breadth-first walk, both directly and through a copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "enterprise/rbac/rbac.h"

namespace rudivir::enterprise {
namespace {

using core::Value;

TEST(PermissionTest, ResourceAndActionPatterns) {
  struct Row {
    std::string_view granted, action, resource, requested_action;
    bool want;
  };
  // A trailing ":*" needs at least one character after the colon, so "docs:*" covers "docs:7" and
  // "docs:a:b" but neither "docs:" nor "docs". A star elsewhere, as in "do*s", is an ordinary
  // character. Resource and action must both match.
  const std::vector<Row> rows = {
      {"docs:*", "read", "docs:7", "read", true},
      {"docs:*", "read", "docs:a:b", "read", true},
      {"docs:*", "read", "docs:*", "read", true},
      {"docs:*", "read", "docs", "read", false},
      {"docs:*", "read", "docs:", "read", false},
      {"docs:*", "read", "documents:1", "read", false},
      {"docs:*", "read", "docs:7", "write", false},
      {":*", "*", ":x", "any", true},
      {":*", "*", ":", "any", false},
      {"*", "read", "anything", "read", true},
      {"*", "read", "anything", "write", false},
      {"do*s", "read", "docs", "read", false},
      {"docs", "*", "docs", "delete", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Permission::create(std::string(r.granted), std::string(r.action)).matches(r.resource, r.requested_action),
              r.want)
        << r.granted << " " << r.resource;
  }
}

TEST(PermissionConditionTest, Operators) {
  core::ValueMap attrs{{"dept", Value("engineering")}, {"n", Value(3)}, {"f", Value(1.0)},
                       {"list", Value::array({Value(1)})}};
  struct Row {
    std::string_view attr;
    PermissionConditionOp op;
    Value value;
    bool want;
  };
  // A missing attribute fails every condition, even NotEquals. In needs an array operand, so a
  // bare 3 does not contain 3. Equals is strict about number kinds, so 1.0 is not 1, while
  // StartsWith works on strings only and the empty prefix matches.
  const std::vector<Row> rows = {
      {"dept", PermissionConditionOp::StartsWith, Value("eng"), true},
      {"dept", PermissionConditionOp::StartsWith, Value("Eng"), false},
      {"dept", PermissionConditionOp::StartsWith, Value(""), true},
      {"n", PermissionConditionOp::StartsWith, Value("3"), false},
      {"n", PermissionConditionOp::In, Value(3), false},
      {"n", PermissionConditionOp::In, Value::array({Value(1), Value(3)}), true},
      {"f", PermissionConditionOp::Equals, Value(1), false},
      {"list", PermissionConditionOp::Equals, Value::array({Value(1)}), true},
      {"missing", PermissionConditionOp::NotEquals, Value("x"), false},
      {"dept", PermissionConditionOp::NotEquals, Value("x"), true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(permission_condition_holds(PermissionCondition{std::string(r.attr), r.op, r.value}, attrs), r.want)
        << r.attr;
  }
}

TEST(RbacEvaluatorTest, DirectRolesInheritanceAndCycles) {
  RbacEvaluator empty;
  EXPECT_FALSE(empty.check_permission(User::create("u"), "docs", "read"));
  // A direct permission needs no role, so it works in an evaluator that has none.
  User direct = User::create("u").with_direct_permission(Permission::create("docs", "read"));
  EXPECT_TRUE(empty.check_permission(direct, "docs", "read"));

  // A and B inherit from each other and "ghost" is not defined. Checks must still end, and must
  // pass over the unknown parent.
  RbacEvaluator ev(std::vector<Role>{
      Role::create("A").inherit("B").with_permission(Permission::create("a", "read")),
      Role::create("B").inherit("A").inherit("ghost").with_permission(Permission::create("b", "read")),
  });
  User holder = User::create("u").with_role("A");
  EXPECT_TRUE(ev.check_permission(holder, "b", "read"));
  // Nothing grants "c", so the walk has to exhaust the cycle before it can deny.
  EXPECT_FALSE(ev.check_permission(holder, "c", "read"));
  // Construction accepts a cycle; it is reported only when validation is requested.
  auto cycle = ev.validate_hierarchy();
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().kind(), EnterpriseError::Kind::CircularRoleInheritance);
  EXPECT_EQ(cycle.error().message(), "Circular role inheritance: cycle detected involving role 'A'");

  RbacEvaluator self(std::vector<Role>{Role::create("S").inherit("S")});
  EXPECT_EQ(self.validate_hierarchy().error().message(),
            "Circular role inheritance: cycle detected involving role 'S'");

  // C is reached twice, through A and through B, but that is sharing and not a cycle. An unknown
  // parent does not fail validation either.
  RbacEvaluator diamond(std::vector<Role>{Role::create("A").inherit("C"), Role::create("B").inherit("C"),
                                          Role::create("D").inherit("A").inherit("B"), Role::create("C"),
                                          Role::create("E").inherit("unknown")});
  EXPECT_TRUE(diamond.validate_hierarchy().has_value());
}

TEST(RbacEvaluatorTest, ConditionalPermissionsAndExplain) {
  // Permissions with the same resource and action share a key, and the role keeps the first. Here
  // the conditional one stays, so the later unconditional one cannot open access.
  Role r = Role::create("editor")
               .with_permission(Permission::create("docs", "edit").with_condition(
                   PermissionCondition{"dept", PermissionConditionOp::Equals, Value("eng")}))
               .with_permission(Permission::create("docs", "edit"));  // same key: dropped
  EXPECT_EQ(r.permissions.size(), 1u);
  RbacEvaluator ev(std::vector<Role>{r});
  User bare = User::create("u").with_role("editor");
  // The user has no attributes and no context is passed, so the condition has nothing to match.
  EXPECT_FALSE(ev.check_permission(bare, "docs", "edit"));
  auto why = ev.explain(bare, "docs", "edit");
  EXPECT_FALSE(why.allowed);
  EXPECT_EQ(why.condition_failures,
            std::vector<std::string>{"role 'editor' permission docs.edit matched but conditions failed"});

  // The condition can be met from the context alone, without any attribute on the user.
  core::ValueMap ctx{{"dept", Value("eng")}};
  EXPECT_TRUE(ev.check_permission(bare, "docs", "edit", &ctx));
  auto yes = ev.explain(bare, "docs", "edit", &ctx);
  EXPECT_TRUE(yes.allowed);
  EXPECT_EQ(yes.role_source, "editor");

  // The direct permission wants "ops" while the user gets "eng" below. It fails and is noted, then
  // the role's permission succeeds, so an allowed result can still list condition failures.
  User with_direct = User::create("u").with_role("editor").with_direct_permission(
      Permission::create("docs", "edit").with_condition(
          PermissionCondition{"dept", PermissionConditionOp::Equals, Value("ops")}));
  auto mixed = ev.explain(std::move(with_direct).with_attribute("dept", Value("eng")), "docs", "edit");
  EXPECT_TRUE(mixed.allowed);
  EXPECT_EQ(mixed.condition_failures,
            std::vector<std::string>{"direct permission docs.edit matched but conditions failed"});
}

TEST(RbacEvaluatorTest, FirstReachedPermissionOfAKeyWins) {
  // The child's conditional grant shadows the parent's unconditional one for the same key.
  RbacEvaluator ev(std::vector<Role>{
      Role::create("child").inherit("parent").with_permission(Permission::create("docs", "read").with_condition(
          PermissionCondition{"dept", PermissionConditionOp::Equals, Value("eng")})),
      Role::create("parent").with_permission(Permission::create("docs", "read")),
  });
  core::ValueMap ops{{"dept", Value("ops")}};
  // The child's grant wants "eng" and fails for "ops". The parent's grant has the same key and is
  // therefore not tried.
  EXPECT_FALSE(ev.check_permission(User::create("u").with_role("child"), "docs", "read", &ops));
  // Holding the parent role directly makes its unconditional grant the first one reached.
  EXPECT_TRUE(ev.check_permission(User::create("u").with_role("parent"), "docs", "read", &ops));
  // explain keeps every pair, so it finds the parent's grant after noting the child's failure.
  auto why = ev.explain(User::create("u").with_role("child"), "docs", "read", &ops);
  EXPECT_TRUE(why.allowed);
  EXPECT_EQ(why.role_source, "parent");
}

TEST(RbacPresetsTest, ReadWriteReadonlyAndAdminAll) {
  RbacEvaluator ev = RbacPolicy::read_write_readonly()->evaluator();
  EXPECT_EQ(ev.role_count(), 3u);
  User user = User::create("u").with_role("user");
  User viewer = User::create("v").with_role("viewer");
  User admin = User::create("a").with_role("admin");
  EXPECT_TRUE(ev.check_permission(user, "x", "read"));
  EXPECT_TRUE(ev.check_permission(user, "x", "write"));
  EXPECT_FALSE(ev.check_permission(user, "x", "delete"));
  EXPECT_FALSE(ev.check_permission(viewer, "x", "write"));
  EXPECT_TRUE(ev.check_permission(admin, "x", "delete"));
  EXPECT_EQ(*ev.role("user")->description, "Read and write access");
  auto only = RbacPolicy::admin_all();
  ASSERT_EQ(only->roles().size(), 1u);
  EXPECT_EQ(*only->roles()[0].description, "Full administrative access");

  RbacPolicyBuilder b;
  // The role "r" is defined twice on purpose. The evaluator keeps one role per name, and only the
  // second definition, with its global wildcard, can allow "drop" on "zzz".
  RbacPolicy built = b.role("r").permission("a", "read").permission("a", "read").wildcard_permission("b").done()
                         .role("r").global_wildcard().done().build();
  RbacEvaluator later_wins = built.evaluator();
  EXPECT_EQ(later_wins.role_count(), 1u);
  EXPECT_TRUE(later_wins.check_permission(User::create("u").with_role("r"), "zzz", "drop"));
}

TEST(RbacAppRolesTest, IdentifierCheckAndContextCondition) {
  // These factories report failure as plain text, not as an EnterpriseError, so the error is
  // compared directly.
  EXPECT_EQ(app_admin_role("").error(), "app_id must not be empty");
  EXPECT_EQ(app_operator_role("a b").error(),
            "app_id a b contains invalid characters; only alphanumeric, dashes, and underscores are allowed");
  auto admin = app_admin_role("crm");
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(admin->name, "app_admin:crm");
  EXPECT_EQ(*admin->description, "Full access to application crm");
  // The id "crm_2" also shows that digits and underscores pass the identifier check.
  RbacEvaluator ev(std::vector<Role>{*admin, *app_operator_role("crm_2")});
  User u = User::create("u").with_role("app_admin:crm").with_role("app_operator:crm_2");
  core::ValueMap crm{{"application_id", Value("crm")}};
  core::ValueMap other{{"application_id", Value("hr")}};
  // The grant depends on application_id in the context as well as on the resource. The same
  // request fails with "hr" and also with no context at all.
  EXPECT_TRUE(ev.check_permission(u, "app:crm:x", "delete", &crm));
  EXPECT_FALSE(ev.check_permission(u, "app:crm:x", "delete", &other));
  EXPECT_FALSE(ev.check_permission(u, "app:crm:x", "delete"));
  core::ValueMap crm2{{"application_id", Value("crm_2")}};
  EXPECT_TRUE(ev.check_permission(u, "app:crm_2:agents", "invoke", &crm2));
  // An operator may invoke but not delete, even with the right application in the context.
  EXPECT_FALSE(ev.check_permission(u, "app:crm_2:agents", "delete", &crm2));
}

// The role-reached part of a check as first written: every permission reachable breadth
// first, the first reached of each (resource, action) kept, any of those matching with its
// conditions holding.
bool reference_check(const RbacEvaluator& e, const User& user, std::string_view resource, std::string_view action) {
  // Direct permissions come first and do not take part in the key rule below. One with conditions
  // cannot hold for a user without attributes.
  for (const Permission& p : user.direct_permissions)
    if (p.matches(resource, action) && (!p.has_conditions() || (!user.attributes.empty() && p.conditions_hold(user.attributes))))
      return true;
  // These pointers refer to permissions owned by the evaluator's roles, so the evaluator must stay
  // unchanged during the walk.
  std::vector<const Permission*> collected;
  // The queued and visited names are views into the user's and the roles' own strings, which
  // outlive this call. A name is marked when it is queued, not when it is taken out, so each
  // enters once and cycles end.
  std::deque<std::string_view> queue;
  std::set<std::string_view> visited;
  for (const std::string& r : user.roles)
    if (visited.insert(r).second) queue.push_back(r);
  while (!queue.empty()) {
    const Role* r = e.role(queue.front());
    queue.pop_front();
    if (r == nullptr) continue;
    // Taking the nearest roles first makes the position in this list the order of reach, which the
    // sort below has to preserve.
    for (const Permission& p : r->permissions) collected.push_back(&p);
    for (const std::string& parent : r->inherits)
      if (visited.insert(parent).second) queue.push_back(parent);
  }
  // Conditions are left out of the order, so two permissions that differ only in them count as the
  // same key.
  auto key_less = [](const Permission* x, const Permission* y) {
    return std::tie(x->resource, x->action) < std::tie(y->resource, y->action);
  };
  // The sort must be stable: an unstable one could put a later permission of a key ahead of the
  // first one reached and change the answer.
  std::stable_sort(collected.begin(), collected.end(), key_less);
  const Permission* previous = nullptr;
  for (const Permission* p : collected) {
    // In sorted order, "not less than" means the key equals the previous one, so this permission
    // was reached later and is skipped. The previous pointer moves on before matching, so a first
    // permission whose conditions fail still shadows the rest.
    if (previous != nullptr && !key_less(previous, p)) continue;
    previous = p;
    if (p->matches(resource, action) && (!p->has_conditions() || p->conditions_hold(user.attributes))) return true;
  }
  return false;
}

std::string role_name(unsigned n) {
  std::string name = "r";
  name += std::to_string(n);
  return name;
}

TEST(RbacEvaluatorTest, ChecksAgreeWithTheReferenceOnRandomHierarchies) {
  // Cycles, diamonds, unknown parents, walks longer than the short-walk scan, and keys that
  // repeat with and without conditions, so the first reached of a key decides.
  std::mt19937 rng(7);
  // The keys overlap: a read of "docs:1" can be granted by four of them, each with its own first
  // reached permission.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"*", "*"}, {"docs:*", "read"}, {"docs:1", "read"}, {"docs:1", "*"}, {"ns:*", "write"}, {"other", "read"}};
  // The request for "zz" can be granted only by the full wildcard, which keeps denials in the mix.
  const std::vector<std::pair<std::string, std::string>> asks = {
      {"docs:1", "read"}, {"docs:2", "read"}, {"docs:1", "write"}, {"ns:x", "write"}, {"other", "read"}, {"zz", "x"}};
  int allowed = 0;
  int checks = 0;
  for (int round = 0; round < 300; ++round) {
    const int role_count = 1 + static_cast<int>(rng() % 60);
    std::vector<Role> roles;
    for (int i = 0; i < role_count; ++i) {
      Role r = Role::create(role_name(static_cast<unsigned>(i)));
      // The draw happens once, in the loop's initializer, giving zero to two permissions. A
      // repeated key is dropped by the role itself.
      for (unsigned k = rng() % 3; k > 0; --k) {
        const auto& [resource, action] = keys[rng() % keys.size()];
        Permission p = Permission::create(resource, action);
        if (rng() % 2 == 0) p = std::move(p).with_condition({"tier", PermissionConditionOp::Equals, Value("gold")});
        r = std::move(r).with_permission(std::move(p));
      }
      // Parents come from three more names than there are roles. With 10 roles the range is r0 to
      // r12, so r10 to r12 are unknown, and a role may also draw itself.
      for (unsigned k = rng() % 4; k > 0; --k)
        r = std::move(r).inherit(role_name(rng() % static_cast<unsigned>(role_count + 3)));
      roles.push_back(std::move(r));
    }
    const RbacEvaluator e(roles);
    const RbacEvaluator copied = e;  // links rebuilt for the copy's own roles
    for (int u = 0; u < 5; ++u) {
      User user = User::create("u");
      // At most r0 to r59 exist while names go up to r63, so some users hold roles that the
      // evaluator does not know.
      for (unsigned k = 1 + rng() % 3; k > 0; --k) user = std::move(user).with_role(role_name(rng() % 64));
      // About half of the users get no tier at all, and the others split between one that meets
      // the condition and one that does not.
      if (rng() % 2 == 0) user = std::move(user).with_attribute("tier", Value(rng() % 2 == 0 ? "gold" : "tin"));
      for (const auto& [resource, action] : asks) {
        // The reference gives the expected answer, and both the evaluator and its copy must agree
        // with it.
        const bool want = reference_check(e, user, resource, action);
        ASSERT_EQ(e.check_permission(user, resource, action), want) << "round " << round << " " << resource << " " << action;
        ASSERT_EQ(copied.check_permission(user, resource, action), want);
        allowed += want ? 1 : 0;
        ++checks;
      }
    }
  }
  // Both answers are well represented.
  EXPECT_GT(allowed, checks / 10);
  // The first reached of a key decides, even against a later grant without conditions.
  const RbacEvaluator shadowed({Role::create("a")
                                    .with_permission(Permission::create("docs:1", "read")
                                                         .with_condition({"tier", PermissionConditionOp::Equals, Value("gold")}))
                                    .inherit("b"),
                                Role::create("b").with_permission(Permission::create("docs:1", "read"))});
  // The user has no tier, so the grant on "a" fails, and the plain grant on "b" is hidden behind
  // the same key.
  EXPECT_FALSE(shadowed.check_permission(User::create("u").with_role("a"), "docs:1", "read"));
  EXPECT_TRUE(shadowed.check_permission(User::create("u").with_role("b"), "docs:1", "read"));
  EXPECT_LT(allowed, checks - checks / 10);
}

}  // namespace
}  // namespace rudivir::enterprise
