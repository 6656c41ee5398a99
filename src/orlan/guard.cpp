/*
 * Decides whether a caller may use a route and, if not, what answer the refusal carries. A guard
 * is a kind plus a list of names, fixed when a factory builds it. guard_verdict settles the cases
 * of no guard and no claims first and only then lets check compare the claims with the names;
 * guard_refusal turns the verdict into a status and texts. Nothing is cached between calls, so
 * each verdict depends on its arguments alone.
 */
#include "orlan/guard.h"

#include <algorithm>
#include <utility>

#include "core/debug_text.h"

namespace rudivir::orlan {
namespace {

bool holds(std::span<const std::string> list, std::string_view name) noexcept {
  return std::any_of(list.begin(), list.end(), [name](const std::string& entry) { return entry == name; });
}

}  // namespace

AuthGuard AuthGuard::require_role(std::string role) {
  std::vector<std::string> names;
  names.push_back(std::move(role));
  return AuthGuard(Kind::RequireRole, std::move(names));
}

AuthGuard AuthGuard::require_permission(std::string permission) {
  std::vector<std::string> names;
  names.push_back(std::move(permission));
  return AuthGuard(Kind::RequirePermission, std::move(names));
}

// The two single-name kinds read names_.front() without a size test; this holds because their
// factories put exactly one name in the list, and a new way of building them must do the same.
bool AuthGuard::check(const CallerClaims& claims) const noexcept {
  switch (kind_) {
    case Kind::RequireAuth: return !claims.sub.empty();
    case Kind::RequireRole: return claims.role && *claims.role == names_.front();
    case Kind::RequirePermission: return claims.permissions && holds(*claims.permissions, names_.front());
    case Kind::RequireAnyRole: return claims.role && holds(names_, *claims.role);
    case Kind::RequireAllPermissions:
      // all_of is true over an empty range, so without the names_ test a rule listing no
      // permissions would admit a caller who holds any permission at all.
      if (names_.empty() || !claims.permissions || claims.permissions->empty()) return false;
      return std::all_of(names_.begin(), names_.end(),
                         [&](const std::string& wanted) { return holds(*claims.permissions, wanted); });
  }
  // Reached only by a value outside the enumeration, which is refused.
  return false;
}

std::string AuthGuard::debug() const {
  std::string out(guard_kind_name(kind_));
  switch (kind_) {
    case Kind::RequireAuth: break;
    case Kind::RequireRole:
    case Kind::RequirePermission:
      out += '(';
      core::append_debug_str(out, names_.front());
      out += ')';
      break;
    case Kind::RequireAnyRole:
    case Kind::RequireAllPermissions:
      out += "([";
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (i > 0) out += ", ";
        core::append_debug_str(out, names_[i]);
      }
      out += "])";
      break;
  }
  return out;
}

std::string_view guard_kind_name(AuthGuard::Kind kind) noexcept {
  switch (kind) {
    case AuthGuard::Kind::RequireAuth: return "RequireAuth";
    case AuthGuard::Kind::RequireRole: return "RequireRole";
    case AuthGuard::Kind::RequirePermission: return "RequirePermission";
    case AuthGuard::Kind::RequireAnyRole: return "RequireAnyRole";
    case AuthGuard::Kind::RequireAllPermissions: return "RequireAllPermissions";
  }
  return "RequireAuth";
}

GuardVerdict guard_verdict(const AuthGuard* guard, const CallerClaims* claims) noexcept {
  // The missing guard is tested before the missing claims, so an unguarded route passes even for a
  // caller without claims.
  if (guard == nullptr) return GuardVerdict::Pass;
  if (claims == nullptr) return GuardVerdict::AuthRequired;
  return guard->check(*claims) ? GuardVerdict::Pass : GuardVerdict::Forbidden;
}

std::optional<GuardRefusal> guard_refusal(GuardVerdict verdict) noexcept {
  switch (verdict) {
    case GuardVerdict::Pass: return std::nullopt;
    // The views point at string literals, so a refusal can be kept after this call returns.
    case GuardVerdict::AuthRequired: return GuardRefusal{401, "AUTH_REQUIRED", "authentication required"};
    case GuardVerdict::Forbidden: return GuardRefusal{403, "FORBIDDEN", "insufficient privileges"};
  }
  return std::nullopt;
}

}  // namespace rudivir::orlan
