/*
 * Turns an authentication configuration into request layers that admit, refuse or count HTTP
 * requests before they reach a route. The configuration is checked by registration or by the
 * enterprise shorthand, and apply_auth_plugin then wraps the router. Layers pass results through
 * the request's extensions: the JWT layer stores the claims, and the limiter, route permissions
 * and guard read them, so it must sit outside those three. Route permissions compare decoded
 * paths, so table keys and request paths both go through check_request_path. Pointers into a
 * request are used only before it is moved inward.
 */
#include "orlan/pipeline/auth.h"

#include "core/log.h"
#include "orlan/pipeline/text.h"
#include "utf8/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace rudivir::orlan::pipeline {

namespace {

using boost::asio::awaitable;
using core::LogLevel;

constexpr std::string_view kPluginTarget = "rudivir_orlan::plugin::auth";
constexpr std::string_view kJwtTarget = "rudivir_orlan::auth::jwt";
constexpr std::string_view kRbacTarget = "rudivir_orlan::auth::rbac";
constexpr std::string_view kLimitTarget = "rudivir_orlan::auth::rate_limit";
constexpr std::string_view kGuardTarget = "rudivir_orlan::middleware::guard";

// Three RBAC refusals share this body, so the client cannot tell an unmapped route from missing
// claims or a lacking permission; the log can.
http::Response forbidden() { return http::Response::json(403, R"({"error":"Forbidden","code":"FORBIDDEN"})"); }


// The key material must be able to verify tokens at all.
std::optional<auth::AuthError> jwt_key_problem(const auth::JwtConfig& jwt) {
  auto ok = jwt.validate();
  if (ok) return std::nullopt;
  return ok.error();
}

std::string_view request_path_of(const http::Request& req) noexcept {
  // The authority form (CONNECT) and "*" have no path.
  return req.target.starts_with('/') ? req.path() : std::string_view();
}

}  // namespace

std::expected<void, OrlanError> OrlanAuthPlugin::on_register() {
  if (jwt) {
    if (auto problem = jwt_key_problem(*jwt)) {
      return std::unexpected(OrlanError::plugin("OrlanAuthPlugin JWT validation failed: " + problem->to_string()));
    }
  }
  // Absent and empty differ: no api_key means no API-key layer, while a config with an empty key
  // list stops registration.
  if (api_key && api_key->key_hashes.empty()) {
    return std::unexpected(OrlanError::plugin("OrlanAuthPlugin API key config has no keys"));
  }
  RUDIVIR_LOG(LogLevel::Info, kPluginTarget, "OrlanAuthPlugin registered", {"jwt", jwt.has_value()},
              {"rbac", rbac.has_value()}, {"api_key", api_key.has_value()}, {"rate_limit", rate_limit.has_value()});
  return {};
}

std::expected<void, OrlanError> register_auth_plugin(OrlanAuthPlugin& plugin) {
  if (auto ok = plugin.on_register(); !ok) {
    return std::unexpected(OrlanError::plugin("plugin " + std::string(plugin.name()) + " failed to register: " +
                                              ok.error().message()));
  }
  RUDIVIR_LOG(LogLevel::Info, kPluginTarget, "plugin registered", {"plugin_name", plugin.name()});
  return {};
}

// The key is checked before the first layer is added, so an error never leaves a partly wrapped
// router. A given rbac state is used only if plugin.rbac is set.
std::expected<http::Router, OrlanError> apply_auth_plugin(const OrlanAuthPlugin& plugin, http::Router router,
                                                          std::shared_ptr<const RbacState> rbac) {
  std::shared_ptr<const auth::JwtConfig> jwt;
  if (plugin.jwt) {
    if (auto problem = jwt_key_problem(*plugin.jwt)) {
      std::string text = problem->kind == auth::AuthError::Kind::NoVerifyingKey
                             ? auth::AuthError::of(auth::AuthError::Kind::Configuration,
                                                   "no JWT verifying key configured for the selected algorithm")
                                   .to_string()
                             : problem->to_string();
      return std::unexpected(OrlanError::plugin("OrlanAuthPlugin JWT setup failed: " + text));
    }
    jwt = std::make_shared<const auth::JwtConfig>(*plugin.jwt);
  }
  // Innermost first.
  if (plugin.rbac) router.layer(rbac_layer(rbac ? std::move(rbac) : build_rbac_state(*plugin.rbac)));
  // One limiter is made per call and shared by the handlers the layer wraps, so a subject's count
  // covers the whole router rather than a single route.
  if (plugin.rate_limit) {
    router.layer(user_rate_limit_layer(*plugin.rate_limit, std::make_shared<auth::UserRateLimiter>(*plugin.rate_limit)));
  }
  // Added after the limiter and RBAC layers and so outside them. Were it inside, the claims would
  // come too late: callers would count as anonymous and mapped routes would be refused.
  if (jwt) router.layer(jwt_auth_layer(std::move(jwt)));
  if (plugin.api_key) router.layer(api_key_auth_layer(std::make_shared<const auth::ApiKeyConfig>(*plugin.api_key)));
  return router;
}

std::expected<std::optional<OrlanAuthPlugin>, OrlanError> auth_plugin_from_shorthand(const EntAuthConfig& config) {
  if (!config.required) return std::optional<OrlanAuthPlugin>();
  if (config.algorithms.empty()) {
    return std::unexpected(OrlanError::config(
        "enterprise.auth.required is true but enterprise.auth.algorithms is empty; specify exactly one HMAC algorithm "
        "(HS256, HS384, or HS512)"));
  }
  const std::string& first = config.algorithms.front();
  if (first != "HS256" && first != "HS384" && first != "HS512") {
    return std::unexpected(OrlanError::config(
        "enterprise.auth.algorithms[0] = " + first +
        " is not supported via the enterprise.auth shorthand (only HMAC algorithms HS256, HS384, and HS512 are "
        "derivable from a secret). For an asymmetric algorithm, or for RBAC / API-key / rate-limiting, install an "
        "explicit OrlanAuthPlugin via Orlan::with_auth(..)"));
  }
  // raw is null when the variable is unset, and a string_view must not be built from null.
  const char* raw = std::getenv(config.jwt_secret_env.c_str());
  std::string_view secret = raw ? std::string_view(raw) : std::string_view();
  // Unset, empty and non-UTF-8 values all end in the same error, which names the variable and
  // never its value.
  if (secret.empty() || !utf8::is_valid(secret)) {
    const std::string& name = config.jwt_secret_env;
    return std::unexpected(OrlanError::config(
        "enterprise.auth.required is true but the JWT secret environment variable " + name +
        " is unset or empty; refusing to build the router with authentication silently disabled (export " + name +
        ", or set enterprise.auth.required = false to opt out explicitly)"));
  }
  OrlanAuthPlugin plugin;
  plugin.jwt = auth::JwtConfig::create(std::string(secret));
  // The dereference relies on the name check above; a newly accepted name must also be known to
  // algorithm_from_name.
  plugin.jwt->algorithm = *crypto::jose::algorithm_from_name(first);
  plugin.jwt->expiry_secs = 3600;
  return std::optional<OrlanAuthPlugin>(std::move(plugin));
}

// Decodes once, then refuses results that a later reader could split or decode differently. The
// reasons are string literals, so the returned views outlive decoded.
std::expected<std::string, std::string_view> check_request_path(std::string_view path) {
  std::string decoded = percent_decode_once(path);
  const std::string& p = decoded;
  // Looks for an escape that survived the decode: %2561 becomes %61 and is refused, since a second
  // decode would yield the letter a. The form i + 2 < size avoids the unsigned wrap-around of size
  // - 2 on very short paths.
  for (std::size_t i = 0; i + 2 < p.size(); ++i) {
    if (p[i] == '%' && http::hex_digit_value(p[i + 1]) >= 0 && http::hex_digit_value(p[i + 2]) >= 0) {
      return std::unexpected("request path is still percent-encoded after one decode");
    }
  }
  if (has_control_character(p)) return std::unexpected("request path contains a control character");
  // An encoded slash adds a separator: /a%2Fb has one slash but decodes to /a/b with two, so its
  // segments would depend on who decodes it.
  if (std::count(p.begin(), p.end(), '/') != std::count(path.begin(), path.end(), '/')) {
    return std::unexpected("request path decodes to a different number of segments");
  }
  // Compares whole segments, so /a/%2e%2e/b is refused but /a..b is not. With <= a last, empty
  // segment is visited too; start then becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (std::string_view(p).substr(start, end - start) == "..") {
      return std::unexpected("request path contains a '..' segment");
    }
    start = end + 1;
  }
  if (p.find("//") != std::string::npos) return std::unexpected("request path contains a doubled separator");
  return decoded;
}

struct RbacState {
  auth::RbacConfig config;  // route_permissions holds the canonical table
};

// Rebuilds the table with decoded paths, because requests are compared in that form: the key GET
// /caf%65 is stored as GET /cafe.
std::shared_ptr<const RbacState> build_rbac_state(const auth::RbacConfig& config) {
  auto state = std::make_shared<RbacState>();
  state->config = config;
  state->config.route_permissions.clear();
  // Sorting makes the outcome of colliding keys independent of the source map's iteration order.
  // The views and pointers refer to the config argument, not to the copy just cleared, so they
  // stay valid through the loop.
  std::map<std::string_view, const std::string*> sorted;
  for (const auto& [key, permission] : config.route_permissions) sorted.emplace(key, &permission);
  auto& table = state->config.route_permissions;
  for (const auto& [key, permission] : sorted) {
    std::string reason;
    std::string canonical;
    auto space = key.find(' ');
    if (space == std::string_view::npos) {
      reason = "route_permissions key is not \"METHOD /path\"";
    } else if (auto decoded = check_request_path(key.substr(space + 1)); !decoded) {
      reason = std::string(decoded.error());
    } else {
      canonical = std::string(key.substr(0, space)) + " " + *decoded;
    }
    if (!reason.empty()) {
      RUDIVIR_LOG(LogLevel::Warn, kRbacTarget,
                  "RBAC: route_permissions entry can never match an accepted request path and is inert; declare the "
                  "DECODED spelling",
                  {"route", key}, {"reason", reason});
      // The refused entry stays under its raw key, so it still counts in mapped_routes and makes
      // the table non-empty for rbac_decide's choice of log message.
      table.emplace(std::string(key), *permission);
      continue;
    }
    // emplace leaves an existing entry alone. GET /a%62 and GET /ab both become GET /ab; the
    // percent sign sorts before b, so the permission of GET /a%62 is kept.
    auto [it, inserted] = table.emplace(canonical, *permission);
    if (!inserted) {
      RUDIVIR_LOG(LogLevel::Warn, kRbacTarget,
                  "RBAC: two route_permissions entries canonicalize onto the same route; keeping the first in sorted order",
                  {"route", key}, {"canonical_route", canonical}, {"kept", it->second}, {"dropped", *permission});
    }
  }
  const auto& c = state->config;
  // The same condition makes rbac_decide refuse when default_permission is set; change both
  // together or the warning will no longer match the decision.
  if (c.default_permission && c.strict_route_matching && c.deny_by_default) {
    RUDIVIR_LOG(LogLevel::Warn, kRbacTarget,
                "RBAC: default_permission is set but can never be consulted \xE2\x80\x94 deny_by_default outranks it under "
                "strict_route_matching, so every unmapped route is refused. Set deny_by_default = false to keep the "
                "catch-all as policy, or strict_route_matching = false to restore the pre-3.22 order",
                {"permission", *c.default_permission}, {"mapped_routes", table.size()});
  }
  return state;
}

std::optional<std::string> rbac_required_permission(const RbacState& state, std::string_view method,
                                                    std::string_view decoded_path) {
  return state.config.required_permission(method, decoded_path);
}

// Judges the mapping first, then the fallback settings, the claims and the role. An unmapped route
// can therefore pass with null claims, and required stays empty for Unmapped and UnmappedRefused.
RbacDecision rbac_decide(const RbacState& state, std::string_view method, std::string_view decoded_path,
                         const auth::JwtClaims* claims) {
  const auth::RbacConfig& c = state.config;
  RbacDecision d;
  d.required = c.required_permission(method, decoded_path);
  if (!d.required) {
    // Without a default_permission, deny_by_default alone decides; with one, strict_route_matching
    // must be on as well. With deny_by_default on, strict matching off and a default of read,
    // nothing is refused here and read becomes the required permission.
    bool refuse = c.default_permission ? (c.strict_route_matching && c.deny_by_default) : c.deny_by_default;
    if (refuse) {
      d.verdict = RbacVerdict::UnmappedRefused;
      return d;
    }
    if (!c.default_permission) {
      d.verdict = RbacVerdict::Unmapped;
      return d;
    }
    d.required = c.default_permission;
    if (!c.route_permissions.empty()) {
      RUDIVIR_LOG(LogLevel::Warn, kRbacTarget,
                  "RBAC: no mapping matched this route, applying the weaker default_permission; a route you believe "
                  "is mapped and a route that is genuinely unmapped are the same state here \xE2\x80\x94 set "
                  "strict_route_matching = true to refuse instead",
                  {"path", decoded_path}, {"permission", *d.required}, {"mapped_routes", c.route_permissions.size()});
    } else {
      RUDIVIR_LOG(LogLevel::Debug, kRbacTarget, "RBAC: no mapping for route, applying default_permission",
                  {"path", decoded_path}, {"permission", *d.required});
    }
  }
  if (claims == nullptr) {
    d.verdict = RbacVerdict::NoClaims;
    return d;
  }
  // A token without a role is looked up under the empty name, and is Denied unless roles has such
  // an entry that grants the permission.
  std::string_view role = claims->role ? std::string_view(*claims->role) : std::string_view();
  auto held = c.roles.find(std::string(role));
  bool granted = held != c.roles.end() && auth::permission_grants(held->second, *d.required);
  d.verdict = granted ? RbacVerdict::Granted : RbacVerdict::Denied;
  return d;
}

// The outer lambda runs when a handler is wrapped, the inner coroutine once per request. A
// coroutine lambda's captures live in the lambda object, not in the coroutine frame, so the
// handler must outlive the requests it is serving.
http::Layer rbac_layer(std::shared_ptr<const RbacState> state) {
  return [state](http::Handler inner) -> http::Handler {
    return [state, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      std::string_view raw = request_path_of(req);
      auto decoded = check_request_path(raw);
      if (!decoded) {
        RUDIVIR_LOG(LogLevel::Warn, kRbacTarget, "RBAC: refused request path, not authorizable as written mode=fail_closed",
                    {"path", raw}, {"reason", decoded.error()});
        // The reason goes into the JSON unescaped, so the texts in check_request_path must hold no
        // double quotes, backslashes or control characters.
        co_return http::Response::json(400, R"({"code":"MALFORMED_REQUEST","error":"malformed_request","reason":")" +
                                                 std::string(decoded.error()) + "\"}");
      }
      const auto* claims = req.extensions.get<auth::JwtClaims>();
      RbacDecision d = rbac_decide(*state, req.method, *decoded, claims);
      switch (d.verdict) {
        case RbacVerdict::UnmappedRefused:
          RUDIVIR_LOG(LogLevel::Debug, kRbacTarget, "RBAC: no mapping for route, refused mode=fail_closed",
                      {"path", *decoded});
          co_return forbidden();
        case RbacVerdict::NoClaims:
          RUDIVIR_LOG(LogLevel::Debug, kRbacTarget, "RBAC: no JWT claims in request", {"path", *decoded});
          co_return forbidden();
        case RbacVerdict::Denied:
          RUDIVIR_LOG(LogLevel::Debug, kRbacTarget, "RBAC: permission denied", {"user", claims->sub},
                      {"role", claims->role ? std::string_view(*claims->role) : std::string_view()},
                      {"required", *d.required});
          co_return forbidden();
        case RbacVerdict::Unmapped:
        case RbacVerdict::Granted:
          break;
      }
      co_return co_await inner(std::move(req));
    };
  };
}

http::Layer jwt_auth_layer(std::shared_ptr<const auth::JwtConfig> config) {
  return [config](http::Handler inner) -> http::Handler {
    return [config, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      auto header = req.headers.get("authorization");
      if (!header || !plain_ascii(*header) || !header->starts_with("Bearer ")) {
        co_return json_error_response(401, "missing authorization header", "UNAUTHORIZED");
      }
      // Skips the seven characters of the scheme and its space: Bearer abc gives abc.
      auto claims = config->validate_token(header->substr(7));
      if (!claims) {
        RUDIVIR_LOG(LogLevel::Debug, kJwtTarget, "JWT validation failed");
        co_return json_error_response(401, "invalid or expired token", "UNAUTHORIZED");
      }
      // The subject must be copied before the next line moves the claims away. If no outer layer
      // placed a VerifiedCaller, the lookup gives null and nothing is recorded.
      if (auto* caller = req.extensions.get<VerifiedCaller>()) caller->jwt_subject = claims->sub;
      req.extensions.insert(std::move(*claims));
      co_return co_await inner(std::move(req));
    };
  };
}

http::Layer api_key_auth_layer(std::shared_ptr<const auth::ApiKeyConfig> config) {
  return [config](http::Handler inner) -> http::Handler {
    return [config, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      // The pairs are views into req.headers, so the check must finish before req is moved.
      std::vector<std::pair<std::string_view, std::string_view>> headers;
      headers.reserve(req.headers.size());
      for (const auto& [k, v] : req.headers) headers.emplace_back(k, v);
      auth::ApiKeyRequest view{headers, req.query().value_or(std::string_view())};
      auto who = auth::api_key_check(*config, view);
      if (!who) {
        co_return json_error_response(static_cast<std::uint16_t>(who.error().status), who.error().error, who.error().code);
      }
      if (auto* caller = req.extensions.get<VerifiedCaller>()) caller->api_key = who->key_prefix;
      req.extensions.insert(std::move(*who));
      co_return co_await inner(std::move(req));
    };
  };
}

http::Layer user_rate_limit_layer(const auth::AuthRateLimitConfig& config, std::shared_ptr<auth::UserRateLimiter> limiter) {
  return [config, limiter](http::Handler inner) -> http::Handler {
    return [config, limiter, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      const auto* claims = req.extensions.get<auth::JwtClaims>();
      // Requests without claims share one counter. The user: prefix keeps a subject called
      // anonymous, counted as user:anonymous, apart from it.
      std::string key = claims ? "user:" + claims->sub : std::string("anonymous");
      // The burst is added to the per-minute figure, in 64 bits: authenticated_rpm 100 with
      // burst_size 20 gives a limit of 120.
      std::uint64_t limit = claims ? std::uint64_t{config.authenticated_rpm} + config.burst_size
                                   : std::uint64_t{config.anonymous_rpm} + config.burst_size;
      auth::RateLimitDecision d = limiter->check(key, limit, 60);
      // Captures d by reference; both live in the coroutine frame, so the reference holds across
      // the co_await below.
      auto decorate = [&d](http::Response& r) {
        r.headers.set("x-ratelimit-limit", std::to_string(d.limit));
        r.headers.set("x-ratelimit-remaining", std::to_string(d.remaining));
        r.headers.set("x-ratelimit-reset", std::to_string(d.reset_at));
      };
      if (!d.allowed) {
        RUDIVIR_LOG(LogLevel::Warn, kLimitTarget, "per-user rate limit exceeded",
                    {"user", claims ? std::string_view(claims->sub) : std::string_view("anonymous")});
        http::Response r = http::Response::json(429, R"({"error":"rate limit exceeded","code":"RATE_LIMIT_EXCEEDED"})");
        r.headers.set("retry-after", std::to_string(config.retry_after_secs));
        decorate(r);
        co_return r;
      }
      // claims points into req and must not be used past this move. Responses made further in,
      // such as RBAC's 403, get the limit headers too.
      http::Response r = co_await inner(std::move(req));
      decorate(r);
      co_return r;
    };
  };
}

// Must sit inside the JWT layer, whose claims it reads; without claims it answers 401. An empty
// guard adds no wrapper, and the inner handler itself is returned.
http::Layer auth_guard_layer(std::optional<AuthGuard> guard) {
  auto shared = guard ? std::make_shared<const AuthGuard>(std::move(*guard)) : nullptr;
  return [shared](http::Handler inner) -> http::Handler {
    if (!shared) return inner;
    return [shared, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      const auto* claims = req.extensions.get<auth::JwtClaims>();
      if (!claims) {
        RUDIVIR_LOG(LogLevel::Debug, kGuardTarget, "auth_guard.rejected: no JWT claims in request extensions",
                    {"guard", shared->debug()});
        co_return json_error_response(401, "authentication required", "AUTH_REQUIRED");
      }
      // Absent permissions stay nullopt while an empty list becomes an empty span, so the guard
      // can tell the two apart.
      std::optional<std::span<const std::string>> perms;
      if (claims->permissions) perms = std::span<const std::string>(*claims->permissions);
      // caller only borrows from the claims inside req, so the check must come before the move.
      CallerClaims caller{claims->sub, claims->role ? std::optional<std::string_view>(*claims->role) : std::nullopt, perms};
      if (!shared->check(caller)) {
        RUDIVIR_LOG(LogLevel::Debug, kGuardTarget, "auth_guard.rejected: insufficient privileges", {"sub", claims->sub},
                    {"guard", shared->debug()});
        co_return json_error_response(403, "insufficient privileges", "FORBIDDEN");
      }
      co_return co_await inner(std::move(req));
    };
  };
}

}  // namespace rudivir::orlan::pipeline
