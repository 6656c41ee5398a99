/*
 * Turns an Authorization header value into an authentication result, and that result into the
 * caller identity used for MCP requests. The authenticator strips the Bearer prefix and tries its
 * configured methods in order until one accepts the token. An API key match proves only that the
 * key is known, while a JWT also yields subject, permissions, tenant and clearance. The free
 * functions at the end reduce the result to an optional caller, and they differ in whether a
 * refused token stays distinguishable from a missing header.
 */
#include "orlan/mcp_auth.h"

#include "auth/api_key.h"
#include "auth/jwt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/debug_text.h"
#include "core/template.h"
#include "core/value.h"
#include "utf8/utf8.h"

namespace rudivir::orlan {
namespace {

constexpr std::string_view kTarget = "rudivir_orlan::mcp::auth";

// A claim the JWT layer keeps as JSON text: absent, null, or a string (trimmed, empty
// when only white space); anything else makes the token unreadable.
struct TextClaim {
  // False only for a claim that is present but malformed; an absent, null or blank claim stays
  // readable with no value.
  bool readable = true;
  std::optional<std::string> value;
};

// Extra claims hold raw JSON text, so each is parsed here. The text "  acme " in quotes gives
// acme, a quoted run of spaces gives no value, and the number 5 gives readable = false.
TextClaim text_claim(const auth::JwtClaims& claims, std::string_view key) {
  auto it = claims.extra.find(key);
  if (it == claims.extra.end()) return {};
  auto v = core::read_json_value(it->second);
  if (!v) return {false, std::nullopt};
  if (v->is_null()) return {};
  auto s = v->as_str();
  if (!s) return {false, std::nullopt};
  std::string_view t = utf8::trim_white_space(*s);
  if (t.empty()) return {};
  return {true, std::string(t)};
}

}  // namespace

// The secret's length is checked before the token is looked at, so a short secret refuses every
// token. On failure the error is a text, which authenticate() drops before trying its next method.
std::expected<McpTokenCaller, std::string> validate_mcp_token(std::string_view token, std::string_view secret,
                                                              const std::optional<std::string>& issuer,
                                                              const std::optional<std::string>& audience) {
  // The floor every other HMAC secret of the system has: a short one is guessable offline
  // from a single token.
  if (secret.size() < auth::HMAC_MIN_SECRET_BYTES) {
    return std::unexpected("JWT secret too weak: must be at least 32 bytes for HS256");
  }
  // The platform's one JWT validation: signature, exp with 60 s leeway, nbf, a configured
  // iss and aud required and matched, sub required.
  auth::JwtConfig config = auth::JwtConfig::create(std::string(secret));
  config.issuer = issuer;
  if (audience) config.audience = std::vector<std::string>{*audience};
  // A token without an iat claim is accepted.
  config.require_iat = false;
  auto claims = config.validate_token(token);
  if (!claims) return std::unexpected(claims.error().to_string());
  // Without a configured issuer no issuer is accepted: a token naming one is refused.
  if (!issuer && claims->iss) return std::unexpected("invalid issuer");

  McpTokenCaller caller;
  caller.subject = std::move(claims->sub);
  if (claims->permissions) {
    for (const std::string& item : *claims->permissions) {
      // Blank entries are dropped, so a permission list of spaces grants nothing.
      std::string_view p = utf8::trim_white_space(item);
      if (!p.empty()) caller.permissions.emplace_back(p);
    }
  }
  TextClaim clearance = text_claim(*claims, "clearance");
  // Only the form of "tenant" and "org" is checked here; the tenant value comes from
  // resolve_tenant() below. A malformed one refuses the token even when another claim names the
  // tenant.
  if (!clearance.readable || !text_claim(*claims, "tenant").readable || !text_claim(*claims, "org").readable) {
    return std::unexpected("token validation failed");
  }
  caller.clearance = std::move(clearance.value);
  // Tenant: the canonical claim first, then "tenant" and "org".
  if (auto tenant = claims->resolve_tenant()) {
    // A tenant from another claim, or one that conflicts with others, is logged but still used.
    if (tenant->source_key != "tenant_id") {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.auth.tenant_resolved_from_non_canonical_claim",
                  {"claim", tenant->source_key}, {"tenant", tenant->value});
    }
    if (!tenant->conflicting_keys.empty()) {
      std::string shadowed;
      for (std::string_view key : tenant->conflicting_keys) {
        shadowed += shadowed.empty() ? "[" : ", ";
        shadowed += core::debug_str(key);
      }
      shadowed += "]";
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.auth.conflicting_tenant_claims", {"claim", tenant->source_key},
                  {"shadowed", shadowed}, {"tenant", tenant->value});
    }
    caller.tenant_id = std::move(tenant->value);
  }
  return caller;
}

McpAuthenticator::McpAuthenticator(bool enabled, std::vector<McpAuthMethod> methods)
    : enabled_(enabled), methods_(std::move(methods)) {
  // The disabled flag wins over configured methods: authenticate() returns before it reaches them.
  if (!enabled_ && !methods_.empty()) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "MCP auth: authentication is disabled although methods are configured; every request passes",
                {"methods", methods_.size()});
  }
}

std::expected<McpAuthResult, McpAuthError> McpAuthenticator::authenticate(std::optional<std::string_view> header) const {
  if (!enabled_) return McpAuthResult{};
  if (!header) return std::unexpected(McpAuthError{McpAuthError::Kind::MissingHeader, {}});
  std::string_view value = utf8::trim_white_space(*header);
  // Trimming has already turned "Bearer " into "Bearer", which the prefix test below would report
  // as a wrong format instead of an empty token.
  if (value == "Bearer" || value == "bearer") {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "MCP auth: empty bearer token received");
    return std::unexpected(McpAuthError{McpAuthError::Kind::InvalidFormat, "empty bearer token"});
  }
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) {
    return std::unexpected(McpAuthError{McpAuthError::Kind::InvalidFormat, "expected Bearer token format"});
  }
  // Both accepted prefixes are 7 bytes long, and further spaces are trimmed: "Bearer   abc" gives
  // "abc". The token cannot be empty here, because the trimmed value does not end in a space.
  std::string_view token = utf8::trim_white_space(value.substr(7));
  // The first method that accepts the token decides the result, so configuration order matters
  // when several could match.
  for (const McpAuthMethod& m : methods_) {
    if (const auto* keys = std::get_if<McpAuthMethod::ApiKey>(&m.method)) {
      if (auth::ApiKeyConfig::create(keys->keys).is_valid(token)) {
        // No identity is set for an API key, so the functions below report no caller although
        // authentication succeeded.
        McpAuthResult result;
        result.method = "api_key";
        return result;
      }
    } else if (const auto* jwt = std::get_if<McpAuthMethod::Jwt>(&m.method)) {
      auto caller = validate_mcp_token(token, jwt->secret, jwt->issuer, jwt->audience);
      if (caller) {
        McpAuthResult result;
        result.method = "jwt";
        result.identity = std::move(caller->subject);
        result.permissions = std::move(caller->permissions);
        result.tenant_id = std::move(caller->tenant_id);
        result.clearance = std::move(caller->clearance);
        return result;
      }
    }
  }
  // Also reached when authentication is enabled with an empty method list, which therefore refuses
  // every bearer token.
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "MCP auth: all authentication methods failed");
  return std::unexpected(McpAuthError{McpAuthError::Kind::AllMethodsFailed, {}});
}

// Every failure, a missing header and a success without identity all end as nullopt; the reason is
// lost to the code that calls this.
std::optional<McpCaller> mcp_caller_from_header(const McpAuthenticator* authenticator,
                                                std::optional<std::string_view> header) {
  if (authenticator == nullptr) return std::nullopt;
  auto result = authenticator->authenticate(header);
  if (!result || !result->identity) return std::nullopt;
  return McpCaller{std::move(*result->identity), std::move(result->permissions), std::move(result->tenant_id),
                   std::move(result->clearance)};
}

// Keeps three outcomes apart: an identity, no identity (no authenticator, no header, or a success
// that names nobody), and an error for a header that was sent but refused.
std::expected<std::optional<mcp::CallerIdentity>, McpAuthError> McpAuth::checked_caller(
    const McpAuthenticator* authenticator, std::optional<std::string_view> header) {
  if (authenticator == nullptr) return std::nullopt;
  auto result = authenticator->authenticate(header);
  if (!result) {
    if (result.error().kind == McpAuthError::Kind::MissingHeader) return std::nullopt;
    return std::unexpected(std::move(result.error()));
  }
  if (!result->identity) return std::nullopt;
  return mcp::CallerIdentity{std::move(*result->identity), std::move(result->permissions), std::nullopt,
                             std::move(result->tenant_id), std::move(result->clearance)};
}

// Folds a refused header into "no caller"; use checked_caller() where the refusal must reach the
// client.
std::optional<mcp::CallerIdentity> McpAuth::verified_caller(const McpAuthenticator* authenticator,
                                                           std::optional<std::string_view> header) {
  auto caller = checked_caller(authenticator, header);
  return caller ? std::move(*caller) : std::nullopt;
}

}  // namespace rudivir::orlan
