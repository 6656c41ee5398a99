// The authentication plugin and its request layers: API key, JWT, per-user rate limit and
// route permissions, plus the per-route guard layer and the request-path guard that route
// permissions rely on.
//
// Applied to a router, a request passes, outermost first: API key, JWT, per-user limiter,
// route permissions, then the route. The limiter sits inside JWT so that authenticated
// callers are counted under their own subject; refused credentials are never counted.
//
//   OrlanAuthPlugin plugin;
//   plugin.jwt = auth::JwtConfig::create(secret);
//   plugin.rbac = rbac;
//   auto router = apply_auth_plugin(plugin, std::move(app));
#pragma once

#include "auth/api_key.h"
#include "auth/jwt.h"
#include "auth/rate_limit.h"
#include "auth/rbac.h"
#include "orlan/guard.h"
#include "orlan/pipeline/config.h"
#include "orlan/plugin.h"
#include "orlan/router.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rudivir::orlan::pipeline {

class OrlanAuthPlugin : public OrlanPlugin {
 public:
  std::optional<auth::JwtConfig> jwt;
  std::optional<auth::RbacConfig> rbac;
  std::optional<auth::ApiKeyConfig> api_key;
  std::optional<auth::AuthRateLimitConfig> rate_limit;

  static constexpr std::string_view kName = "orlan-auth";
  std::string_view name() const override { return kName; }
  // The registration check: JWT key material that can verify, an API-key list that is
  // not empty.
  std::expected<void, OrlanError> on_register() override;
};

// Registration as the platform does it: the check, with its failure wrapped as
// "plugin orlan-auth failed to register: <error>", and the "plugin registered" event.
std::expected<void, OrlanError> register_auth_plugin(OrlanAuthPlugin& plugin);

// Route permissions with their table built once; emits the start-up warnings.
struct RbacState;
std::shared_ptr<const RbacState> build_rbac_state(const auth::RbacConfig& config);

// Wraps every route and the fallback in the plugin's layers. Fails only when the JWT key
// material cannot verify; nothing is half-applied. `rbac`: the plugin's route permissions
// already built (built here from `plugin.rbac` when none).
std::expected<http::Router, OrlanError> apply_auth_plugin(const OrlanAuthPlugin& plugin, http::Router router,
                                                          std::shared_ptr<const RbacState> rbac = nullptr);

// The JWT-only plugin the enterprise shorthand asks for: none when not required, an error
// when it cannot be built rather than running without authentication.
std::expected<std::optional<OrlanAuthPlugin>, OrlanError> auth_plugin_from_shorthand(const EntAuthConfig& config);

// The decoded request path, or why it is refused.
std::expected<std::string, std::string_view> check_request_path(std::string_view path);

// The permission a request needs under the built table, without the fallback decision.
std::optional<std::string> rbac_required_permission(const RbacState& state, std::string_view method,
                                                    std::string_view decoded_path);

// The route-permission decision for one request (the RBAC layer's own): a route no entry
// maps passes or is refused by the fallback settings; a mapped one needs claims whose role
// grants its permission.
enum class RbacVerdict : std::uint8_t { Granted, Unmapped, UnmappedRefused, NoClaims, Denied };
struct RbacDecision {
  RbacVerdict verdict = RbacVerdict::Granted;
  std::optional<std::string> required;  // the permission judged, when one was
  bool allowed() const noexcept { return verdict == RbacVerdict::Granted || verdict == RbacVerdict::Unmapped; }
};
RbacDecision rbac_decide(const RbacState& state, std::string_view method, std::string_view decoded_path,
                         const auth::JwtClaims* claims);

http::Layer rbac_layer(std::shared_ptr<const RbacState> state);
// Who the authentication layers verified a request to come from. An outer layer that wants
// to know (the audit layer) puts an empty one on the request; the JWT and API-key layers
// fill it as they admit the request.
struct VerifiedCaller {
  std::optional<std::string> jwt_subject;
  std::optional<std::string> api_key;  // the key's identity (its prefix)
};

http::Layer jwt_auth_layer(std::shared_ptr<const auth::JwtConfig> config);
http::Layer api_key_auth_layer(std::shared_ptr<const auth::ApiKeyConfig> config);
http::Layer user_rate_limit_layer(const auth::AuthRateLimitConfig& config, std::shared_ptr<auth::UserRateLimiter> limiter);
// Enforces a route's guard against the claims the JWT layer attached; no guard passes.
http::Layer auth_guard_layer(std::optional<AuthGuard> guard);

}  // namespace rudivir::orlan::pipeline
