// JSON Web Tokens: the configuration (algorithm, key material, lifetimes, issuer), the
// claims a token carries, issuing and validating tokens, and tenant resolution.
//
//   JwtConfig config = JwtConfig::create(secret);              // HS256
//   auto token = config.create_token(JwtClaims::create("alice").with_role("admin"));
//   auto claims = config.validate_token(*token);               // JwtClaims or AuthError
//
// Four shapes: HMAC (secret), PEM sign-and-verify, PEM verify-only and JWKS verify-only
// (key chosen per token by kid). HMAC secrets shorter than 32 bytes never sign or verify.
// Key copies made for one operation are wiped before release.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/error.h"
#include "jose/algorithm.h"
#include "jose/jwk.h"
#include "crypto/pkey.h"

namespace rudivir::auth {

using crypto::jose::Algorithm;
using crypto::jose::Jwk;

inline constexpr std::size_t HMAC_MIN_SECRET_BYTES = 32;
inline constexpr int RSA_MIN_BITS = 2048;
inline constexpr std::size_t JWKS_KEY_CAP = 64;

// Whole seconds since the Unix epoch from the system clock; 0 before the epoch.
std::uint64_t unix_now() noexcept;

struct ParsedJwks {
  std::vector<Jwk> keys;
  // UTC time of parsing.
  std::int64_t parsed_at_secs = 0;
  std::uint32_t parsed_at_nanos = 0;
};

// One key-set object with at most JWKS_KEY_CAP keys.
std::expected<ParsedJwks, AuthError> parse_jwks(std::string_view text);
// Whether a key from a key set may verify tokens of `algorithm` (use and key type).
std::expected<void, AuthError> check_jwk_for_alg(const Jwk& key, Algorithm algorithm);
// A "PUBLIC KEY" PEM holding a P-256 point.
std::expected<void, AuthError> check_es256_public_key(std::string_view pem);
// A "PUBLIC KEY" PEM holding an RSA key of 2048 to 4096 bits with a sane exponent.
std::expected<void, AuthError> check_rsa_public_key(std::string_view pem);

struct JwtClaims;

class JwtConfig {
 public:
  Algorithm algorithm = Algorithm::HS256;
  std::string secret;
  std::uint64_t expiry_secs = 3600;
  std::uint64_t leeway_secs = 60;
  std::optional<std::string> issuer;
  std::optional<std::uint64_t> max_age_secs;
  std::optional<std::vector<std::string>> audience;
  std::vector<std::string> required_claims;
  // False for callers whose tokens need not say when they were issued (iat then reads 0).
  bool require_iat = true;
  std::optional<crypto::PublicKey> decoding_key;
  std::shared_ptr<const crypto::PrivateKey> encoding_key;
  std::shared_ptr<const ParsedJwks> jwks;
  // The verification key of each key in `jwks`, by position, built once by from_jwks;
  // absent where the key cannot be built (tokens naming it then fail).
  std::shared_ptr<const std::vector<std::optional<crypto::PublicKey>>> jwks_keys;

  JwtConfig() = default;
  JwtConfig(const JwtConfig&) = default;
  JwtConfig(JwtConfig&&) noexcept = default;
  JwtConfig& operator=(const JwtConfig&) = default;
  JwtConfig& operator=(JwtConfig&&) noexcept = default;
  ~JwtConfig();

  // HMAC shape, HS256. The secret's length is checked by validate() and every token
  // operation, not here.
  static JwtConfig create(std::string secret);
  static std::expected<JwtConfig, AuthError> from_jwks(std::string_view jwks_text, Algorithm algorithm);
  // The private PEM text is overwritten with zeros in place on every path.
  static std::expected<JwtConfig, AuthError> es256_from_pem(std::string&& private_pem, std::string_view public_pem);
  static std::expected<JwtConfig, AuthError> rs256_from_pem(std::string&& private_pem, std::string_view public_pem);
  static std::expected<JwtConfig, AuthError> es256_verify_only(std::string_view public_pem);
  static std::expected<JwtConfig, AuthError> rs256_verify_only(std::string_view public_pem);

  JwtConfig with_issuer(std::string issuer) &&;

  // The key material fits the algorithm (secret length, a verification key present).
  std::expected<void, AuthError> validate() const;

  std::expected<std::string, AuthError> create_token(const JwtClaims& claims) const;
  std::expected<JwtClaims, AuthError> validate_token(std::string_view token) const;
  // As validate_token, with `now` (Unix seconds) in place of the system clock.
  std::expected<JwtClaims, AuthError> validate_token_at(std::string_view token, std::uint64_t now) const;
};

inline constexpr std::array<std::string_view, 3> TENANT_CLAIM_KEYS = {"tenant_id", "tenant", "org"};

struct TenantClaim {
  std::string value;
  std::string_view source_key;
  std::vector<std::string_view> conflicting_keys;
  friend bool operator==(const TenantClaim&, const TenantClaim&) = default;
};

struct JwtClaims {
  std::string sub;
  std::optional<std::string> role;
  std::optional<std::string> tenant_id;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
  std::optional<std::string> iss;
  std::optional<std::vector<std::string>> aud;
  std::optional<std::vector<std::string>> permissions;
  // Every other claim: its name and the JSON text of its value, ordered by name.
  std::map<std::string, std::string, std::less<>> extra;

  // iat now, exp an hour later.
  static JwtClaims create(std::string sub);
  static JwtClaims create_at(std::string sub, std::uint64_t now);
  JwtClaims with_role(std::string role) &&;
  JwtClaims with_tenant_id(std::string tenant_id) &&;
  JwtClaims with_issuer(std::string issuer) &&;

  // The claims object as a token carries it.
  std::string to_json() const;
  // A claims object: the eight named members with their types, sub/exp/iat present (iat
  // only when `require_iat`), no named member twice, nothing after the object.
  static std::expected<JwtClaims, crypto::jose::JoseError> from_json(std::string_view json, bool require_iat = true);

  std::optional<TenantClaim> resolve_tenant() const;

  friend bool operator==(const JwtClaims&, const JwtClaims&) = default;
};

}  // namespace rudivir::auth
