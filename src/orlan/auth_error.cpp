#include "orlan/auth_error.h"

#include <fmt/format.h>

namespace rudivir::orlan {

OrlanAuthError OrlanAuthError::from(const auth::AuthError& error) {
  using A = auth::AuthError::Kind;
  switch (error.kind) {
    case A::WeakSecret: return {Kind::WeakSecret, error.text};
    case A::JwtValidation: return {Kind::JwtValidation, error.jwt.message};
    case A::NoSigningKey:
    case A::NoVerifyingKey:
    case A::InvalidKey: return {Kind::Configuration, error.to_string()};
    case A::Jwks: return {Kind::JwksVerification, error.text};
    case A::MissingAuthHeader: return {Kind::MissingAuthHeader, {}};
    case A::Forbidden: return {Kind::Forbidden, {}};
    case A::SsoProvider: return {Kind::SsoProvider, error.text};
    case A::OAuthStateMismatch: return {Kind::OAuthStateMismatch, {}};
    case A::TenantNotFound: return {Kind::TenantNotFound, {}};
    case A::MissingApiKey: return {Kind::MissingApiKey, {}};
    case A::InvalidApiKey: return {Kind::InvalidApiKey, {}};
    case A::RateLimitExceeded: return {Kind::RateLimitExceeded, {}};
    case A::AuditStore: return {Kind::AuditStore, error.text};
    case A::Configuration: return {Kind::Configuration, error.text};
    case A::TokenTooOld: return {Kind::TokenTooOld, {}, error.age, error.max_age};
  }
  return {Kind::Configuration, error.to_string()};
}

std::string OrlanAuthError::to_string() const {
  switch (kind) {
    case Kind::WeakSecret: return "JWT secret too weak: must be at least 32 bytes for " + text;
    case Kind::JwtValidation: return "JWT validation failed: " + text;
    case Kind::MissingAuthHeader: return "missing authorization header";
    case Kind::Forbidden: return "Forbidden: insufficient permissions";
    case Kind::SsoProvider: return "SSO provider error: " + text;
    case Kind::OAuthStateMismatch: return "OAuth state mismatch or expired";
    case Kind::TenantNotFound: return "tenant not found in token or header";
    case Kind::MissingApiKey: return "missing API key";
    case Kind::InvalidApiKey: return "invalid API key";
    case Kind::RateLimitExceeded: return "rate limit exceeded";
    case Kind::AuditStore: return "audit store error: " + text;
    case Kind::Configuration: return "auth configuration error: " + text;
    case Kind::TokenTooOld: return fmt::format("token too old: age {}s exceeds max {}s", age, max_age);
    case Kind::JwksVerification: return "JWKS verification failed: " + text;
  }
  return {};
}

}  // namespace rudivir::orlan
