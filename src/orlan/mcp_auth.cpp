#include "orlan/mcp_auth.h"

#include "auth/api_key.h"
#include "auth/jwt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/debug_text.h"
#include "core/template.h"
#include "core/value.h"
#include "jose/jws.h"
#include "crypto/wipe.h"
#include "utf8/utf8.h"

namespace rudivir::orlan {
namespace {

namespace jose = crypto::jose;
constexpr std::string_view kTarget = "rudivir_orlan::mcp::auth";
constexpr std::uint64_t kLeewaySecs = 60;

std::optional<double> number_of(const core::Value& v) {
  if (auto i = v.as_integer()) return static_cast<double>(*i);
  if (auto f = v.as_float()) return *f;
  return std::nullopt;
}

std::optional<std::string> trimmed_string(const core::Value* v) {
  if (v == nullptr) return std::nullopt;
  auto s = v->as_str();
  if (!s) return std::nullopt;
  std::string_view t = utf8::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::expected<McpTokenCaller, std::string> validate_mcp_token(std::string_view token, std::string_view secret,
                                                              const std::optional<std::string>& issuer,
                                                              const std::optional<std::string>& audience) {
  // The floor every other HMAC secret of the system has: a short one is guessable offline
  // from a single token.
  if (secret.size() < auth::HMAC_MIN_SECRET_BYTES) {
    return std::unexpected("JWT secret too weak: must be at least 32 bytes for HS256");
  }
  const jose::CryptoProvider& provider = jose::ensure_crypto_provider();
  std::string payload;
  {
    crypto::SecretBuffer copy(secret);
    auto verified = jose::verify_compact(provider, token, auth::Algorithm::HS256,
                                         jose::VerifyingKey::hmac({copy.data(), copy.size()}));
    if (!verified) {
      return std::unexpected(verified.error().kind == jose::JoseError::Kind::InvalidSignature ? "invalid signature"
                                                                                              : "token validation failed");
    }
    payload = std::move(*verified);
  }
  auto claims = core::read_json_value_map(payload);
  if (!claims) return std::unexpected("token validation failed");
  // Absent and null are the same; a claim of another JSON kind makes the token unreadable.
  auto present = [&](std::string_view key) -> const core::Value* {
    const core::Value* v = claims->get(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  };
  for (std::string_view key : {"sub", "iss", "aud", "clearance", "tenant_id", "tenant", "org"}) {
    if (const core::Value* v = present(key); v != nullptr && !v->is_string()) {
      return std::unexpected("token validation failed");
    }
  }
  if (const core::Value* perms = present("permissions")) {
    const core::ValueArray* list = perms->as_array();
    if (list == nullptr) return std::unexpected("token validation failed");
    for (const core::Value& item : *list) {
      if (!item.is_string()) return std::unexpected("token validation failed");
    }
  }
  const core::Value* exp = present("exp");
  if (exp == nullptr || !exp->is_integer() || exp->integer_unchecked() < 0) {
    return std::unexpected("token validation failed");
  }
  const std::int64_t now = static_cast<std::int64_t>(auth::unix_now());
  if (exp->integer_unchecked() < now - static_cast<std::int64_t>(kLeewaySecs)) return std::unexpected("token expired");
  if (const core::Value* nbf = present("nbf")) {
    auto nbf_value = number_of(*nbf);
    if (!nbf_value || *nbf_value > static_cast<double>(now) + kLeewaySecs) {
      return std::unexpected("token not yet valid");
    }
  }
  // Without a configured issuer no issuer is accepted: a token naming one is refused.
  const core::Value* iss = present("iss");
  if (issuer ? iss == nullptr || *iss->as_str() != *issuer : iss != nullptr) return std::unexpected("invalid issuer");
  if (audience) {
    if (const core::Value* aud = present("aud"); aud != nullptr && *aud->as_str() != *audience) {
      return std::unexpected("invalid audience");
    }
  }

  McpTokenCaller caller;
  const core::Value* sub = present("sub");
  caller.subject = sub != nullptr ? std::string(*sub->as_str()) : "anonymous";
  if (const core::Value* perms = present("permissions")) {
    for (const core::Value& item : *perms->as_array()) {
      if (auto p = trimmed_string(&item)) caller.permissions.push_back(std::move(*p));
    }
  }
  // Tenant: the canonical claim first, then "tenant" and "org".
  static constexpr std::string_view kTenantKeys[] = {"tenant_id", "tenant", "org"};
  std::string_view source;
  std::string shadowed;
  for (std::string_view key : kTenantKeys) {
    auto value = trimmed_string(present(key));
    if (!value) continue;
    if (!caller.tenant_id) {
      caller.tenant_id = std::move(value);
      source = key;
    } else if (*value != *caller.tenant_id) {
      shadowed += shadowed.empty() ? "[" : ", ";
      shadowed += core::debug_str(key);
    }
  }
  if (caller.tenant_id && source != "tenant_id") {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.auth.tenant_resolved_from_non_canonical_claim", {"claim", source},
                {"tenant", *caller.tenant_id});
  }
  if (!shadowed.empty()) {
    shadowed += "]";
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.auth.conflicting_tenant_claims", {"claim", source},
                {"shadowed", shadowed}, {"tenant", *caller.tenant_id});
  }
  caller.clearance = trimmed_string(present("clearance"));
  return caller;
}

McpAuthenticator::McpAuthenticator(bool enabled, std::vector<McpAuthMethod> methods)
    : enabled_(enabled), methods_(std::move(methods)) {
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
  if (value == "Bearer" || value == "bearer") {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "MCP auth: empty bearer token received");
    return std::unexpected(McpAuthError{McpAuthError::Kind::InvalidFormat, "empty bearer token"});
  }
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) {
    return std::unexpected(McpAuthError{McpAuthError::Kind::InvalidFormat, "expected Bearer token format"});
  }
  std::string_view token = utf8::trim_white_space(value.substr(7));
  for (const McpAuthMethod& m : methods_) {
    if (const auto* keys = std::get_if<McpAuthMethod::ApiKey>(&m.method)) {
      if (auth::ApiKeyConfig::create(keys->keys).is_valid(token)) {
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
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "MCP auth: all authentication methods failed");
  return std::unexpected(McpAuthError{McpAuthError::Kind::AllMethodsFailed, {}});
}

std::optional<McpCaller> mcp_caller_from_header(const McpAuthenticator* authenticator,
                                                std::optional<std::string_view> header) {
  if (authenticator == nullptr) return std::nullopt;
  auto result = authenticator->authenticate(header);
  if (!result || !result->identity) return std::nullopt;
  return McpCaller{std::move(*result->identity), std::move(result->permissions), std::move(result->tenant_id),
                   std::move(result->clearance)};
}

std::optional<mcp::CallerIdentity> McpAuth::verified_caller(const McpAuthenticator* authenticator,
                                                           std::optional<std::string_view> header) {
  auto caller = mcp_caller_from_header(authenticator, header);
  if (!caller) return std::nullopt;
  return mcp::CallerIdentity{std::move(caller->identity), std::move(caller->permissions), std::nullopt,
                             std::move(caller->tenant_id), std::move(caller->clearance)};
}

}  // namespace rudivir::orlan
