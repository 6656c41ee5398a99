#include "auth/error.h"

#include <gtest/gtest.h>

namespace rudivir::auth {
namespace {

TEST(AuthError, Messages) {
  using K = AuthError::Kind;
  const std::pair<AuthError, std::string> cases[] = {
      {AuthError::of(K::WeakSecret, "HS384"), "JWT secret too weak: must be at least 32 bytes for HS384"},
      {AuthError::jwt_validation({crypto::jose::JoseError::Kind::Expired, "expired signature"}),
       "JWT validation failed: expired signature"},
      {AuthError::of(K::NoSigningKey), "no signing key configured for the selected algorithm"},
      {AuthError::of(K::InvalidKey, "x"), "invalid key material: x"},
      {AuthError::of(K::Jwks), "JWKS error: "},
      {AuthError::of(K::Forbidden), "Forbidden: insufficient permissions"},
      {AuthError::of(K::OAuthStateMismatch), "OAuth state mismatch or expired"},
      {AuthError::of(K::Configuration, "c"), "auth configuration error: c"},
      {AuthError::token_too_old(7200, 3600), "token too old: age 7200s exceeds max 3600s"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace rudivir::auth
