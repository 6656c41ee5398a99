// JSON Web Keys and key sets (RFC 7517), read as a JWS verifier needs them, and the public
// key a JWK describes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jose/error.h"
#include "crypto/pkey.h"

namespace rudivir::crypto::jose {

struct Jwk {
  enum class Type : std::uint8_t { EC, RSA, Oct, OKP };
  Type kty = Type::EC;
  // Common parameters.
  std::optional<std::string> use;
  std::optional<std::vector<std::string>> key_ops;
  std::optional<std::string> alg;
  std::optional<std::string> kid;
  std::optional<std::string> x5u;
  std::optional<std::vector<std::string>> x5c;
  std::optional<std::string> x5t;
  std::optional<std::string> x5t_s256;
  // Key-type parameters as base64url texts (crv as its name): EC crv/x/y, RSA n/e, oct k,
  // OKP crv/x. Private parameters are not read.
  std::string crv;
  std::string x;
  std::string y;
  std::string n;
  std::string e;
  std::string k;
};

std::string_view jwk_type_name(Jwk::Type type) noexcept;

// One JSON object with a "keys" array and nothing but whitespace after it. Any key that
// cannot be read (unknown kty, a missing or mistyped parameter) fails the whole set.
std::expected<std::vector<Jwk>, JoseError> read_jwk_set(std::string_view text);

// The public key of an EC (P-256, P-384, P-521) or RSA JWK.
std::expected<PublicKey, JoseError> jwk_public_key(const Jwk& jwk);

// The JWK of a public key (EC or RSA), with an optional kid, as JSON text.
std::string public_jwk_json(const AsymmetricKey& key, std::optional<std::string_view> kid = std::nullopt);

// The first key, in order, whose kid equals `kid` byte for byte; keys without kid never match.
const Jwk* find_jwk_by_kid(std::span<const Jwk> keys, std::string_view kid) noexcept;

}  // namespace rudivir::crypto::jose
