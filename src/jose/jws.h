// JWS compact serialization (RFC 7515): signing, splitting, header reading and
// verification, through one process-wide crypto provider.
//
//   const CryptoProvider& p = ensure_crypto_provider();   // installs the built-in one if empty
//   auto token = sign_compact(p, Algorithm::HS256, SigningKey::hmac(secret),
//                             jwt_header_json(Algorithm::HS256), claims_json);
//   auto payload = verify_compact(p, *token, Algorithm::HS256, VerifyingKey::hmac(secret));
//
// The provider slot is filled at most once per process; the first offer wins and the
// provider then stays for the life of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "jose/algorithm.h"
#include "jose/error.h"
#include "crypto/pkey.h"

namespace rudivir::crypto::jose {

// Borrowed key material for one operation: an HMAC secret or an asymmetric key.
struct SigningKey {
  ByteView secret;
  const PrivateKey* key = nullptr;
  static SigningKey hmac(ByteView secret) noexcept { return SigningKey{secret, nullptr}; }
  static SigningKey asymmetric(const PrivateKey& key) noexcept { return SigningKey{{}, &key}; }
};
struct VerifyingKey {
  ByteView secret;
  const PublicKey* key = nullptr;
  static VerifyingKey hmac(ByteView secret) noexcept { return VerifyingKey{secret, nullptr}; }
  static VerifyingKey asymmetric(const PublicKey& key) noexcept { return VerifyingKey{{}, &key}; }
};

// Makes and checks signatures. A provider may throw; callers that must survive a broken
// provider catch around it.
class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;
  virtual std::expected<std::vector<std::uint8_t>, JoseError> sign(Algorithm algorithm, const SigningKey& key,
                                                                   std::string_view input) const = 0;
  virtual std::expected<void, JoseError> verify(Algorithm algorithm, const VerifyingKey& key, std::string_view input,
                                                ByteView signature) const = 0;
};

// The provider over the crypto library (OpenSSL): HS*, RS*, PS*, ES256, ES384. It never
// signs or verifies with an empty HMAC secret.
const CryptoProvider& builtin_crypto_provider() noexcept;

// Offers `provider` for the slot; true when this call filled it. The provider must live
// until the process ends.
bool offer_crypto_provider(const CryptoProvider& provider) noexcept;
// The provider in the slot, or null while it is empty.
const CryptoProvider* installed_crypto_provider() noexcept;
// Offers the built-in provider and returns whichever provider holds the slot.
const CryptoProvider& ensure_crypto_provider() noexcept;

// {"typ":"JWT","alg":"<alg>"}, with "kid" last when given.
std::string jwt_header_json(Algorithm algorithm, std::optional<std::string_view> kid = std::nullopt);

// base64url(header) "." base64url(payload) "." base64url(signature).
std::expected<std::string, JoseError> sign_compact(const CryptoProvider& provider, Algorithm algorithm,
                                                   const SigningKey& key, std::string_view header_json,
                                                   std::string_view payload_json);

// The three segments, cut at the last two dots (a further dot stays in the header).
struct CompactParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signing_input;  // header "." payload
};
std::expected<CompactParts, JoseError> split_compact(std::string_view token);

struct JoseHeader {
  std::string alg;
  std::optional<std::string> typ;
  std::optional<std::string> kid;
};
// Decodes and reads an encoded header segment: a JSON object with a string "alg".
std::expected<JoseHeader, JoseError> read_header(std::string_view encoded_header);

// Checks the header's alg against `expected` and the signature, and returns the decoded
// payload bytes (not yet read as JSON).
std::expected<std::string, JoseError> verify_compact(const CryptoProvider& provider, std::string_view token,
                                                     Algorithm expected, const VerifyingKey& key);

}  // namespace rudivir::crypto::jose
