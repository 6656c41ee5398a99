/*
 * Translates the authentication library's errors into the platform's own error value, and renders
 * that value as text. The conversion keeps a kind plus a text or, for an over-age token, two ages.
 * Rendering goes the other way: it rebuilds a library error from those fields and lets the library
 * word the message.
 */
#include "orlan/auth_error.h"

namespace rudivir::orlan {

OrlanAuthError OrlanAuthError::from(const auth::AuthError& error) {
  using A = auth::AuthError::Kind;
  switch (error.kind) {
    case A::WeakSecret: return {Kind::WeakSecret, error.text};
    case A::JwtValidation: return {Kind::JwtValidation, error.jwt.message};
    // Three library kinds collapse into Configuration, so the full library message is stored as
    // the text; the kind alone no longer tells them apart.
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
  // Every message but the key-set one is the library's own.
  using A = auth::AuthError::Kind;
  // Indexed by the numeric value of Kind, so the order must follow that enum: TokenTooOld is 12
  // and picks the last entry. JwksVerification is 13, past the end, and must return before the
  // lookup.
  static constexpr A kLibraryKind[] = {A::WeakSecret,     A::JwtValidation,     A::MissingAuthHeader, A::Forbidden,
                                       A::SsoProvider,    A::OAuthStateMismatch, A::TenantNotFound,   A::MissingApiKey,
                                       A::InvalidApiKey,  A::RateLimitExceeded,  A::AuditStore,       A::Configuration,
                                       A::TokenTooOld};
  if (kind == Kind::JwksVerification) return "JWKS verification failed: " + text;
  auth::AuthError error = auth::AuthError::of(kLibraryKind[static_cast<std::size_t>(kind)], text);
  // Mirrors from(), which takes a JwtValidation text from jwt.message.
  error.jwt.message = text;
  error.age = age;
  error.max_age = max_age;
  return error.to_string();
}

}  // namespace rudivir::orlan
