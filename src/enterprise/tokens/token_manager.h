// The enterprise token manager: JWTs (HS256 from a shared secret, RS256/ES256 from a
// private key), opaque random tokens and prefixed API keys, each recorded in a token
// store; refresh by rotation or in-place extension; validation of any presented text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt.h"
#include "core/record.h"
#include "crypto/pkey.h"
#include "enterprise/error.h"
#include "enterprise/tokens/token_store.h"

namespace rudivir::crypto {
class HmacSha256Key;
}

namespace rudivir::enterprise {

enum class RotationPolicy : std::uint8_t { None, OnRefresh };
enum class TokenAlgorithm : std::uint8_t { HS256, RS256, ES256 };

struct TokenKeys {
  // Asymmetric material; all empty for HMAC.
  std::optional<crypto::PublicKey> verifying_key;
  std::shared_ptr<const crypto::PrivateKey> signing_key;
  std::shared_ptr<const auth::ParsedJwks> jwks;
  bool hmac = true;
};

struct TokenConfig {
  std::string secret;
  std::string api_key_prefix = "rudivir_";
  std::optional<std::string> issuer;
  TokenKeys keys;
  TokenAlgorithm algorithm = TokenAlgorithm::HS256;
  std::chrono::seconds default_ttl{3600};
  std::chrono::seconds refresh_ttl{7200};
  RotationPolicy rotation_policy = RotationPolicy::None;

  // HS256. Any secret is accepted, but an empty one never signs or verifies, and one
  // shorter than 32 bytes is reported once as a warning.
  static TokenConfig hs256(std::string secret);
  // Private key texts are wiped before they are released.
  static std::expected<TokenConfig, EnterpriseError> es256_key_pair(std::string private_pem,
                                                                    std::string_view public_pem);
  static std::expected<TokenConfig, EnterpriseError> rs256_key_pair(std::string private_pem,
                                                                    std::string_view public_pem);
  static std::expected<TokenConfig, EnterpriseError> es256_public_key(std::string_view public_pem);
  static std::expected<TokenConfig, EnterpriseError> rs256_public_key(std::string_view public_pem);
  static std::expected<TokenConfig, EnterpriseError> from_jwks(std::string_view jwks_json, TokenAlgorithm algorithm);

  TokenConfig with_api_key_prefix(std::string prefix) && {
    api_key_prefix = std::move(prefix);
    return std::move(*this);
  }
  TokenConfig with_issuer(std::string iss) && {
    issuer = std::move(iss);
    return std::move(*this);
  }
  TokenConfig with_rotation_policy(RotationPolicy p) && {
    rotation_policy = p;
    return std::move(*this);
  }
  TokenConfig with_default_ttl(std::chrono::seconds ttl) && {
    default_ttl = ttl;
    return std::move(*this);
  }
  TokenConfig with_refresh_ttl(std::chrono::seconds ttl) && {
    refresh_ttl = ttl;
    return std::move(*this);
  }
};

std::expected<void, EnterpriseError> check_p256_public_key(std::string_view pem);
std::expected<void, EnterpriseError> check_rsa_public_key(std::string_view pem);

// The claims inside the manager's JWTs; written with every member, in this order.
struct JwtPayload {
  std::string jti;
  std::string sub;
  std::optional<std::string> iss;
  std::optional<std::string> aud;
  std::vector<std::string> scopes;
  core::ValueMap custom;
  std::int64_t iat = 0;
  std::optional<std::int64_t> exp;
};

struct TokenLifetime {
  std::optional<std::chrono::seconds> ttl_secs;  // relative to now
  std::optional<std::int64_t> exp;               // absolute Unix seconds; wins over ttl_secs
};

struct TokenValidation {
  enum class Status : std::uint8_t { Valid, Expired, Revoked, Invalid };
  Status status = Status::Invalid;
  TokenClaims claims;
  std::optional<std::int64_t> iat;
  std::optional<std::int64_t> exp;
  std::optional<std::string> jti;
  std::string reason;  // with Invalid

  static TokenValidation invalid(std::string why) {
    TokenValidation v;
    v.reason = std::move(why);
    return v;
  }
  static TokenValidation of(Status s) {
    TokenValidation v;
    v.status = s;
    return v;
  }
};

// The identity a token is revoked under: a JWT's "jti" (every JWT the manager issues has
// one) as "jti:<jti>", else its signed header and payload as "jws:<header>.<payload>";
// any other token is its own text.
std::string revocation_key(std::string_view token);

class TokenManager {
 public:
  explicit TokenManager(TokenConfig config);
  TokenManager(TokenConfig config, std::shared_ptr<TokenStore> store);

  const TokenConfig& config() const noexcept { return config_; }
  const std::shared_ptr<TokenStore>& store() const noexcept { return store_; }

  std::expected<TokenRecord, EnterpriseError> create_jwt(const TokenClaims& claims, const TokenLifetime& lifetime) const;
  std::expected<TokenRecord, EnterpriseError> create_opaque(const TokenClaims& claims,
                                                            const TokenLifetime& lifetime) const;
  std::expected<TokenRecord, EnterpriseError> create_api_key(const TokenClaims& claims,
                                                             const TokenLifetime& lifetime) const;
  std::expected<TokenRecord, EnterpriseError> refresh(std::string_view token) const;
  // A JWT is revoked under its identity (see revocation_key), so another encoding of the
  // same signed token (ECDSA's (r, n - s), say) stays revoked; every other token under its text.
  std::expected<void, EnterpriseError> revoke(std::string_view token) const;
  bool is_revoked(std::string_view token) const;
  std::vector<TokenRecord> list_active() const { return store_->list_active(); }

  TokenValidation validate(std::string_view token) const;

 private:
  TokenValidation validate_hs256(std::string_view token) const;
  TokenValidation validate_asymmetric(std::string_view token) const;

  TokenConfig config_;
  std::shared_ptr<TokenStore> store_;
  // The HS256 secret keyed once (null without a secret).
  std::shared_ptr<const crypto::HmacSha256Key> hmac_key_;
};

}  // namespace rudivir::enterprise

template <>
struct rudivir::core::RecordTraits<rudivir::enterprise::JwtPayload> {
  using T = rudivir::enterprise::JwtPayload;
  static constexpr std::string_view name = "JwtPayload";
  static constexpr auto fields = std::make_tuple(
      field_default("jti", &T::jti), field("sub", &T::sub), field_nullable("iss", &T::iss),
      field_nullable("aud", &T::aud), field_default("scopes", &T::scopes), field_default("custom", &T::custom),
      field("iat", &T::iat), field_nullable("exp", &T::exp));
};
