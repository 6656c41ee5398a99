/*
 * Turns an AuthError into its message by kind: some kinds have a fixed text, others append the
 * text, the JWT error's message or the two ages. Payload fields that a kind doesn't use are
 * ignored.
 */
#include "auth/error.h"

#include <fmt/format.h>

namespace rudivir::auth {

std::string AuthError::to_string() const {
  switch (kind) {
    case Kind::WeakSecret: return "JWT secret too weak: must be at least 32 bytes for " + text;
    case Kind::JwtValidation: return "JWT validation failed: " + jwt.message;
    case Kind::NoSigningKey: return "no signing key configured for the selected algorithm";
    case Kind::NoVerifyingKey: return "no verifying key configured for the selected algorithm";
    case Kind::InvalidKey: return "invalid key material: " + text;
    case Kind::Jwks: return "JWKS error: " + text;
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
    // An age of 90 with a limit of 60 gives "token too old: age 90s exceeds max 60s".
    case Kind::TokenTooOld: return fmt::format("token too old: age {}s exceeds max {}s", age, max_age);
  }
  // Reached only when kind holds a value outside the enumerators, since every named kind returns
  // above.
  return {};
}

}  // namespace rudivir::auth
