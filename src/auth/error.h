// AuthError: the one error of the authentication library, rendered as fixed messages.
#pragma once

#include <cstdint>
#include <string>

#include "jose/error.h"

namespace rudivir::auth {

struct AuthError {
  enum class Kind : std::uint8_t {
    WeakSecret,          // text: the algorithm name
    JwtValidation,       // jwt: the JWT facility's error
    NoSigningKey,
    NoVerifyingKey,
    InvalidKey,          // text
    Jwks,                // text
    MissingAuthHeader,
    Forbidden,
    SsoProvider,         // text
    OAuthStateMismatch,
    TenantNotFound,
    MissingApiKey,
    InvalidApiKey,
    RateLimitExceeded,
    AuditStore,          // text
    Configuration,       // text
    TokenTooOld,         // age, max_age
  };

  Kind kind;
  std::string text;
  crypto::jose::JoseError jwt{crypto::jose::JoseError::Kind::InvalidToken, {}};
  std::uint64_t age = 0;
  std::uint64_t max_age = 0;

  static AuthError of(Kind kind, std::string text = {}) { return AuthError{kind, std::move(text)}; }
  static AuthError jwt_validation(crypto::jose::JoseError error) {
    return AuthError{Kind::JwtValidation, {}, std::move(error)};
  }
  static AuthError token_too_old(std::uint64_t age, std::uint64_t max_age) {
    return AuthError{Kind::TokenTooOld, {}, {crypto::jose::JoseError::Kind::InvalidToken, {}}, age, max_age};
  }

  // The message with the payload inserted, e.g. "JWKS error: JWKS contains no keys".
  std::string to_string() const;
};

}  // namespace rudivir::auth
