/*
 * Checks when two session leases or two authority projections count as the same, and how auth
 * errors are worded. A lease matches on secret and generation; a projection also compares the
 * session id but leaves its payload out. The error test covers the texts of errors built directly
 * and of those converted from the auth library.
 */
#include "orlan/authority.h"
#include "orlan/auth_error.h"

#include <gtest/gtest.h>

namespace rudivir::orlan {
namespace {

// Fills the whole secret with one byte value, so a test can make two secrets differ in exactly one
// place by flipping a bit.
SessionSecret secret(std::uint8_t fill) {
  SessionSecret s;
  s.fill(fill);
  return s;
}

TEST(SessionLease, SecretThenGeneration) {
  SessionLease current{secret(7), 0};
  // One bit is changed in the last byte and, separately, in the first, so a comparison that
  // skipped either end of the 32 bytes would be caught.
  SessionLease last_byte = current;
  last_byte.secret[31] ^= 1;
  SessionLease first_byte = current;
  first_byte.secret[0] ^= 0x80;
  EXPECT_TRUE(lease_matches_session(current, current));
  EXPECT_FALSE(lease_matches_session(current, last_byte));
  EXPECT_FALSE(lease_matches_session(current, first_byte));
  // The right secret with another generation is a different lease; both parts have to agree.
  EXPECT_FALSE(lease_matches_session(current, SessionLease{secret(7), 1}));
  EXPECT_TRUE(lease_matches_session(SessionLease{secret(7), 5}, SessionLease{secret(7), 5}));
}

TEST(AuthorityProjection, MatchIgnoresPayloadOnly) {
  // Each variant below starts as a copy of this one and changes a single field, so the result
  // depends on that field alone.
  AuthorityProjection bound{"s-1", 3, secret(9), {{"role", "ops"}}};
  AuthorityProjection copy = bound;
  EXPECT_TRUE(projection_matches(bound, copy));
  AuthorityProjection forged = bound;  // visible parts rebuilt, secret guessed
  forged.secret = secret(0);
  EXPECT_FALSE(projection_matches(bound, forged));
  AuthorityProjection older = bound;
  older.generation = 2;
  EXPECT_FALSE(projection_matches(bound, older));
  AuthorityProjection other_session = bound;
  // The new id begins with the old one, which would expose a comparison by prefix.
  other_session.session_id = "s-10";
  EXPECT_FALSE(projection_matches(bound, other_session));
  AuthorityProjection other_payload = bound;
  // The payload describes the authority but does not identify it, so even a changed role still
  // matches.
  other_payload.payload = {{"role", "admin"}};
  EXPECT_TRUE(projection_matches(bound, other_payload));
}

TEST(OrlanAuthError, MessagesAndConversion) {
  using K = OrlanAuthError::Kind;
  EXPECT_EQ((OrlanAuthError{K::JwksVerification, "bad kid"}).to_string(), "JWKS verification failed: bad kid");
  // The two numbers are the age and the maximum in seconds, in that order; other kinds use the
  // text field instead.
  EXPECT_EQ((OrlanAuthError{K::TokenTooOld, {}, 7200, 3600}).to_string(), "token too old: age 7200s exceeds max 3600s");
  EXPECT_EQ((OrlanAuthError{K::MissingApiKey, {}}).to_string(), "missing API key");
  using A = auth::AuthError;
  // A missing signing key and unusable key material both end up as a configuration error, with the
  // cause kept in the text, while the other kinds keep messages of their own.
  const std::pair<A, std::string> conversions[] = {
      {A::of(A::Kind::Jwks, "no keys"), "JWKS verification failed: no keys"},
      {A::of(A::Kind::NoSigningKey), "auth configuration error: no signing key configured for the selected algorithm"},
      {A::of(A::Kind::InvalidKey, "PEM parse failed"), "auth configuration error: invalid key material: PEM parse failed"},
      {A::of(A::Kind::WeakSecret, "HS256"), "JWT secret too weak: must be at least 32 bytes for HS256"},
      {A::token_too_old(301, 300), "token too old: age 301s exceeds max 300s"},
      {A::jwt_validation({crypto::jose::JoseError::Kind::Expired, "expired signature"}),
       "JWT validation failed: expired signature"},
  };
  for (const auto& [from, text] : conversions) EXPECT_EQ(OrlanAuthError::from(from).to_string(), text);
}

}  // namespace
}  // namespace rudivir::orlan
