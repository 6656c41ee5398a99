// OrlanAuthError: the platform's authentication error, and its conversion from the
// authentication library's AuthError.
#pragma once

#include <cstdint>
#include <string>

#include "auth/error.h"

namespace rudivir::orlan {

struct OrlanAuthError {
  enum class Kind : std::uint8_t {
    WeakSecret,        // text: algorithm name
    JwtValidation,     // text: the JWT facility's description
    MissingAuthHeader,
    Forbidden,
    SsoProvider,       // text
    OAuthStateMismatch,
    TenantNotFound,
    MissingApiKey,
    InvalidApiKey,
    RateLimitExceeded,
    AuditStore,        // text
    Configuration,     // text
    TokenTooOld,       // age, max_age
    JwksVerification,  // text
  };

  Kind kind;
  std::string text;
  std::uint64_t age = 0;
  std::uint64_t max_age = 0;

  // Missing signing or verifying keys and bad key material become Configuration with the
  // library's message; a key-set error becomes JwksVerification.
  static OrlanAuthError from(const auth::AuthError& error);

  std::string to_string() const;
};

}  // namespace rudivir::orlan
