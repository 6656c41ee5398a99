// Route guards: the access rule a handler route is registered with, and its check
// against the verified claims of a caller.
//
//   AuthGuard guard = AuthGuard::require_any_role({"admin", "owner"});
//   GuardVerdict v = guard_verdict(guard, claims_or_null);  // Pass, AuthRequired, Forbidden
//   guard.debug()                                           // RequireAnyRole(["admin", "owner"])
//
// Comparisons are exact, byte for byte: no wildcards, no case folding. A rule over
// an empty list never passes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan {

// The parts of a caller's verified claims that a guard reads.
struct CallerClaims {
  std::string_view sub;
  std::optional<std::string_view> role;
  // The claimed permissions; absent when the token carries no permission list.
  std::optional<std::span<const std::string>> permissions;
};

class AuthGuard {
 public:
  enum class Kind : std::uint8_t { RequireAuth, RequireRole, RequirePermission, RequireAnyRole, RequireAllPermissions };

  static AuthGuard require_auth() { return AuthGuard(Kind::RequireAuth, {}); }
  static AuthGuard require_role(std::string role);
  static AuthGuard require_permission(std::string permission);
  static AuthGuard require_any_role(std::vector<std::string> roles) {
    return AuthGuard(Kind::RequireAnyRole, std::move(roles));
  }
  static AuthGuard require_all_permissions(std::vector<std::string> permissions) {
    return AuthGuard(Kind::RequireAllPermissions, std::move(permissions));
  }

  Kind kind() const noexcept { return kind_; }
  // The role or permission of RequireRole / RequirePermission (one element), the
  // list of RequireAnyRole / RequireAllPermissions (order kept), nothing for
  // RequireAuth.
  std::span<const std::string> names() const noexcept { return names_; }

  // Whether verified claims satisfy the rule: RequireAuth needs a non-empty
  // subject; RequireRole a role equal to the given one; RequirePermission a
  // permission list holding it; RequireAnyRole a role among the listed ones;
  // RequireAllPermissions a non-empty list whose every entry the claims hold.
  bool check(const CallerClaims& claims) const noexcept;

  // The debug form: RequireAuth, RequireRole("admin"), RequirePermission("x"),
  // RequireAnyRole(["a", "b"]), RequireAllPermissions([]); texts quoted with
  // backslash escapes.
  std::string debug() const;

  friend bool operator==(const AuthGuard&, const AuthGuard&) = default;

 private:
  AuthGuard(Kind kind, std::vector<std::string> names) : kind_(kind), names_(std::move(names)) {}
  Kind kind_;
  std::vector<std::string> names_;
};

// "RequireAuth", "RequireRole", "RequirePermission", "RequireAnyRole", "RequireAllPermissions".
std::string_view guard_kind_name(AuthGuard::Kind kind) noexcept;

// What the guard of a route makes of a request.
enum class GuardVerdict : std::uint8_t {
  Pass,
  AuthRequired,  // guarded route, no verified claims on the request
  Forbidden,     // claims present, rule not satisfied
};

// A route without a guard passes; a guarded route needs claims that pass the check.
GuardVerdict guard_verdict(const AuthGuard* guard, const CallerClaims* claims) noexcept;

// The refusal a request receives for a verdict other than Pass.
struct GuardRefusal {
  int status;
  std::string_view code;
  std::string_view error;
};
// AuthRequired: 401 "AUTH_REQUIRED" "authentication required"; Forbidden: 403
// "FORBIDDEN" "insufficient privileges". Empty for Pass.
std::optional<GuardRefusal> guard_refusal(GuardVerdict verdict) noexcept;

}  // namespace rudivir::orlan
