/*
 * Exercises authorization guards against in-memory caller claims, with no server involved. Each
 * guard comes from a factory, is asked to check a caller, and is compared with an expected
 * decision, an expected debug string, or a verdict that is then turned into an HTTP-style refusal.
 * The claims objects own their strings and lists, and the guards see them through a view, so the
 * owners have to outlive the views.
 */
#include "orlan/guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan {
namespace {

struct Claims {
  std::string sub = "user-1";
  std::optional<std::string> role;
  std::optional<std::vector<std::string>> permissions;

  // Sets a role or permission list just when the claim holds one, so a guard can meet both a
  // missing list and a present but empty one. The span built here refers to this object's own
  // vector.
  CallerClaims view() const {
    CallerClaims c{.sub = sub};
    if (role) c.role = *role;
    if (permissions) c.permissions = std::span<const std::string>(*permissions);
    return c;
  }
};

TEST(AuthGuardTest, CheckTable) {
  using P = std::vector<std::string>;
  const Claims anon{.sub = ""};
  const Claims plain{};
  const Claims admin{.role = "admin"};
  const Claims admin_upper{.role = "Admin"};
  const Claims reader{.permissions = P{"read", "list"}};
  // Pairs the admin role with a present but empty list, so its refusals show that a role does not
  // stand in for a permission.
  const Claims no_perms{.role = "admin", .permissions = P{}};

  struct Case {
    AuthGuard guard;
    const Claims* claims;
    bool passes;
  };
  // Matching is on whole strings and is case-sensitive: "rea" does not match "read", and "admin"
  // does not match "Admin". Guards with an empty list refuse even a caller who has claims, rather
  // than passing because nothing is left to check.
  const std::vector<Case> cases = {
      {AuthGuard::require_auth(), &plain, true},
      {AuthGuard::require_auth(), &anon, false},
      {AuthGuard::require_role("admin"), &admin, true},
      {AuthGuard::require_role("admin"), &admin_upper, false},
      {AuthGuard::require_role("admin"), &plain, false},
      {AuthGuard::require_role(""), &plain, false},
      {AuthGuard::require_permission("read"), &reader, true},
      {AuthGuard::require_permission("rea"), &reader, false},
      {AuthGuard::require_permission("read"), &no_perms, false},
      {AuthGuard::require_permission("read"), &plain, false},
      {AuthGuard::require_any_role({"owner", "admin"}), &admin, true},
      {AuthGuard::require_any_role({"owner", "admin"}), &plain, false},
      {AuthGuard::require_any_role({}), &admin, false},
      {AuthGuard::require_all_permissions({"list", "read"}), &reader, true},
      {AuthGuard::require_all_permissions({"read", "write"}), &reader, false},
      {AuthGuard::require_all_permissions({}), &reader, false},
      {AuthGuard::require_all_permissions({"read"}), &no_perms, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.guard.check(c.claims->view()), c.passes)
        << c.guard.debug() << " sub=" << c.claims->sub << " role=" << c.claims->role.value_or("<none>");
  }
}

TEST(AuthGuardTest, DebugFormQuotesAndEscapes) {
  struct Case {
    AuthGuard guard;
    std::string_view text;
  };
  // The raw strings spell out the escapes: the newline in the input has to come out as a backslash
  // followed by n, while a single quote stays as it is.
  const std::vector<Case> cases = {
      {AuthGuard::require_auth(), "RequireAuth"},
      {AuthGuard::require_role("admin"), R"(RequireRole("admin"))"},
      {AuthGuard::require_permission("a\"b\\c\n"), R"(RequirePermission("a\"b\\c\n"))"},
      {AuthGuard::require_any_role({"a", "b"}), R"(RequireAnyRole(["a", "b"]))"},
      {AuthGuard::require_all_permissions({}), "RequireAllPermissions([])"},
      {AuthGuard::require_all_permissions({"x'y"}), R"(RequireAllPermissions(["x'y"]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.guard.debug(), c.text);
}

TEST(AuthGuardTest, VerdictAndRefusal) {
  const AuthGuard guard = AuthGuard::require_role("admin");
  const Claims admin{.role = "admin"};
  const Claims other{.role = "guest"};
  const CallerClaims admin_view = admin.view();
  const CallerClaims other_view = other.view();

  // With no guard the verdict is Pass even without a caller. Once there is a guard, a null caller
  // and a caller who fails the check give different verdicts, which become 401 and 403 below.
  EXPECT_EQ(guard_verdict(nullptr, nullptr), GuardVerdict::Pass);
  EXPECT_EQ(guard_verdict(&guard, &admin_view), GuardVerdict::Pass);
  EXPECT_EQ(guard_verdict(&guard, nullptr), GuardVerdict::AuthRequired);
  EXPECT_EQ(guard_verdict(&guard, &other_view), GuardVerdict::Forbidden);

  EXPECT_FALSE(guard_refusal(GuardVerdict::Pass).has_value());
  auto missing = guard_refusal(GuardVerdict::AuthRequired);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 401);
  EXPECT_EQ(missing->code, "AUTH_REQUIRED");
  EXPECT_EQ(missing->error, "authentication required");
  auto forbidden = guard_refusal(GuardVerdict::Forbidden);
  ASSERT_TRUE(forbidden.has_value());
  EXPECT_EQ(forbidden->status, 403);
  EXPECT_EQ(forbidden->code, "FORBIDDEN");
  EXPECT_EQ(forbidden->error, "insufficient privileges");
}

}  // namespace
}  // namespace rudivir::orlan
