/*
 * Builds and checks compact JWS tokens. Signing encodes the header and payload, has a
 * CryptoProvider sign that exact text, and appends the encoded signature. Verification splits the
 * token, compares the header's alg with the one the caller expects, has the provider check the
 * signature over the received text, and decodes the payload last. The token functions take their
 * provider as an argument. Process-wide state is a single atomic slot, which
 * ensure_crypto_provider fills with the OpenSSL-backed provider when nobody has offered another
 * one.
 */
#include "jose/jws.h"

#include <atomic>

#include "core/base64url.h"
#include "core/json.h"
#include "core/value.h"
#include "crypto/hmac.h"
#include "crypto/hmac_sha2.h"

namespace rudivir::crypto::jose {
namespace {

JoseError err(JoseError::Kind kind, std::string message) { return JoseError{kind, std::move(message)}; }

// Algorithms without a case here, the HMAC ones included, give nullopt, which sign and verify
// report as InvalidAlgorithm. Both handle HMAC before they get here.
std::optional<SignatureScheme> scheme_of(Algorithm a) {
  switch (a) {
    case Algorithm::RS256: return SignatureScheme::RsaPkcs1Sha256;
    case Algorithm::RS384: return SignatureScheme::RsaPkcs1Sha384;
    case Algorithm::RS512: return SignatureScheme::RsaPkcs1Sha512;
    case Algorithm::PS256: return SignatureScheme::RsaPssSha256;
    case Algorithm::PS384: return SignatureScheme::RsaPssSha384;
    case Algorithm::PS512: return SignatureScheme::RsaPssSha512;
    case Algorithm::ES256: return SignatureScheme::EcdsaP256Sha256;
    case Algorithm::ES384: return SignatureScheme::EcdsaP384Sha384;
    default: return std::nullopt;
  }
}

// Call this after is_hmac has said yes: whatever is neither HS256 nor HS384 falls through to
// Sha512, so a non-HMAC algorithm would get a hash too instead of an error.
Sha2 hmac_hash(Algorithm a) {
  return a == Algorithm::HS256 ? Sha2::Sha256 : a == Algorithm::HS384 ? Sha2::Sha384 : Sha2::Sha512;
}

// Has no fields and const methods, so the one instance made by builtin_crypto_provider can serve
// the whole process.
class OpenSslProvider final : public CryptoProvider {
 public:
  std::expected<std::vector<std::uint8_t>, JoseError> sign(Algorithm algorithm, const SigningKey& key,
                                                           std::string_view input) const override {
    if (is_hmac(algorithm)) {
      // A key object next to an HMAC algorithm is refused even if a secret is also set, so a
      // mix-up of key kinds ends as InvalidKey and not as a MAC over the wrong material.
      if (key.key != nullptr || key.secret.empty()) {
        return std::unexpected(err(JoseError::Kind::InvalidKey, "HMAC needs a non-empty secret"));
      }
      Sha2Mac mac = hmac_sha2(hmac_hash(algorithm), key.secret, as_bytes(input));
      // The MAC is the first mac.size bytes of the array, 32 for HS256, 48 for HS384 and 64 for
      // HS512; the rest must not reach the token.
      return std::vector<std::uint8_t>(mac.bytes.begin(), mac.bytes.begin() + mac.size);
    }
    auto scheme = scheme_of(algorithm);
    if (!scheme) return std::unexpected(err(JoseError::Kind::InvalidAlgorithm, "unsupported algorithm"));
    if (key.key == nullptr) return std::unexpected(err(JoseError::Kind::InvalidKey, "no private key"));
    auto sig = crypto::sign(*key.key, *scheme, as_bytes(input));
    if (!sig) {
      // A Backend error means the crypto library itself failed and becomes Crypto; other signing
      // errors are put down to the key. The library's message is kept in both cases.
      return std::unexpected(err(sig.error().kind == CryptoError::Kind::Backend ? JoseError::Kind::Crypto
                                                                               : JoseError::Kind::InvalidKey,
                                 sig.error().message));
    }
    return std::move(*sig);
  }

  std::expected<void, JoseError> verify(Algorithm algorithm, const VerifyingKey& key, std::string_view input,
                                        ByteView signature) const override {
    if (is_hmac(algorithm)) {
      if (key.key != nullptr || key.secret.empty()) {
        return std::unexpected(err(JoseError::Kind::InvalidKey, "HMAC needs a non-empty secret"));
      }
      Sha2Mac mac = hmac_sha2(hmac_hash(algorithm), key.secret, as_bytes(input));
      // An ordinary comparison stops at the first differing byte, and its timing would tell how
      // much of a guessed MAC was right; hence constant_time_equal.
      if (!constant_time_equal(mac.view(), signature)) {
        return std::unexpected(err(JoseError::Kind::InvalidSignature, "invalid signature"));
      }
      return {};
    }
    auto scheme = scheme_of(algorithm);
    if (!scheme) return std::unexpected(err(JoseError::Kind::InvalidAlgorithm, "unsupported algorithm"));
    if (key.key == nullptr) return std::unexpected(err(JoseError::Kind::InvalidKey, "no public key"));
    auto ok = crypto::verify(*key.key, *scheme, as_bytes(input), signature);
    if (!ok) {
      // Keeps a signature that does not match apart from a key that cannot be used with the
      // scheme, so callers can tell a bad token from a bad setup.
      if (ok.error().kind == CryptoError::Kind::BadSignature) {
        return std::unexpected(err(JoseError::Kind::InvalidSignature, "invalid signature"));
      }
      return std::unexpected(err(JoseError::Kind::InvalidKey, "key does not fit the algorithm"));
    }
    return {};
  }
};

// Null until the first successful offer. The one write to it is the exchange in
// offer_crypto_provider, which succeeds from null alone, so a non-null value never changes again.
// The slot does not own the provider.
std::atomic<const CryptoProvider*> g_slot{nullptr};

}  // namespace

// The function-local static is built on the first call, and the language makes that initialisation
// thread-safe, so concurrent first callers get the same object.
const CryptoProvider& builtin_crypto_provider() noexcept {
  static const OpenSslProvider provider;
  return provider;
}

bool offer_crypto_provider(const CryptoProvider& provider) noexcept {
  const CryptoProvider* expected = nullptr;
  // Swaps only if the slot still holds null. The strong form does not fail spuriously, so false
  // means that the slot was already filled, even if by this same provider. Release ordering on
  // success pairs with the acquire load in installed_crypto_provider, so a reader that sees the
  // pointer also sees the finished object.
  return g_slot.compare_exchange_strong(expected, &provider, std::memory_order_acq_rel, std::memory_order_acquire);
}

const CryptoProvider* installed_crypto_provider() noexcept { return g_slot.load(std::memory_order_acquire); }

const CryptoProvider& ensure_crypto_provider() noexcept {
  if (const CryptoProvider* p = installed_crypto_provider()) return *p;
  // The result can be ignored: either this offer filled the slot or another thread did so first.
  // In both cases the load that follows is non-null, and it may return the other thread's
  // provider.
  offer_crypto_provider(builtin_crypto_provider());
  return *installed_crypto_provider();
}

std::string jwt_header_json(Algorithm algorithm, std::optional<std::string_view> kid) {
  std::string out = R"({"typ":"JWT","alg":")";
  out += algorithm_name(algorithm);
  out += '"';
  // A kid that is given but empty is still written, as "kid":"". The text is escaped, so a"b
  // becomes a\"b and cannot end the string early.
  if (kid) {
    out += R"(,"kid":)";
    core::write_json_string(out, *kid);
  }
  out += '}';
  return out;
}

std::expected<std::string, JoseError> sign_compact(const CryptoProvider& provider, Algorithm algorithm,
                                                   const SigningKey& key, std::string_view header_json,
                                                   std::string_view payload_json) {
  std::string token;
  // Base64url turns 3 bytes into 4 characters; the extra 100 covers the dots and a short
  // signature. A 27-byte header and an 11-byte payload reserve 38 * 4 / 3 + 100 = 150, enough for
  // an HS256 token of 96. A longer signature, such as RSA's, just makes the string grow.
  token.reserve((header_json.size() + payload_json.size()) * 4 / 3 + 100);
  core::append_base64url(token, header_json);
  token += '.';
  core::append_base64url(token, payload_json);
  // At this point token is exactly header "." payload, the signing input. The second dot must not
  // be added before this call, or verifiers would check a different text.
  auto sig = provider.sign(algorithm, key, token);
  if (!sig) return std::unexpected(sig.error());
  token += '.';
  core::append_base64url(token, std::span<const std::uint8_t>(*sig));
  return token;
}

// Searches from the end. In "a.b.c.d" last is 5 and second is 3, so the header is "a.b", the
// payload "c" and the signature "d". Empty segments pass here and are left to the later decoding
// steps. The parts are views into token, which must outlive them.
std::expected<CompactParts, JoseError> split_compact(std::string_view token) {
  auto last = token.rfind('.');
  // A dot at index 0 has to be caught here: last - 1 would wrap around to npos, and the second
  // search would find the same dot again.
  if (last == std::string_view::npos || last == 0) {
    return std::unexpected(err(JoseError::Kind::InvalidToken, "invalid token: expected three segments"));
  }
  auto second = token.rfind('.', last - 1);
  if (second == std::string_view::npos) {
    return std::unexpected(err(JoseError::Kind::InvalidToken, "invalid token: expected three segments"));
  }
  CompactParts parts;
  parts.header = token.substr(0, second);
  parts.payload = token.substr(second + 1, last - second - 1);
  parts.signature = token.substr(last + 1);
  parts.signing_input = token.substr(0, last);
  return parts;
}

std::expected<JoseHeader, JoseError> read_header(std::string_view encoded_header) {
  auto json = core::base64url_decode(encoded_header);
  if (!json) return std::unexpected(err(JoseError::Kind::InvalidHeader, "invalid header: not base64url"));
  auto map = core::read_json_value_map(*json);
  if (!map) return std::unexpected(err(JoseError::Kind::InvalidHeader, "invalid header: " + map.error().to_string()));
  JoseHeader header;
  const core::Value* alg = map->get("alg");
  if (alg == nullptr || !alg->is_string()) {
    return std::unexpected(err(JoseError::Kind::InvalidHeader, "invalid header: alg must be a string"));
  }
  header.alg = std::string(*alg->as_str());
  // Optional members: absent and null both leave the field empty, while another non-string value
  // fails the whole header. Each pair holds a pointer to the field it fills in header.
  for (auto [name, slot] : {std::pair{"typ", &header.typ}, std::pair{"kid", &header.kid}}) {
    const core::Value* v = map->get(name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return std::unexpected(err(JoseError::Kind::InvalidHeader, std::string("invalid header: ") + name + " must be a string"));
    }
    *slot = std::string(*v->as_str());
  }
  return header;
}

std::expected<std::string, JoseError> verify_compact(const CryptoProvider& provider, std::string_view token,
                                                     Algorithm expected, const VerifyingKey& key) {
  auto parts = split_compact(token);
  if (!parts) return std::unexpected(parts.error());
  auto header = read_header(parts->header);
  if (!header) return std::unexpected(header.error());
  // The algorithm comes from the caller, and the header may only agree with it. This runs before
  // the key is used, so a token cannot choose how its own signature is checked.
  if (header->alg != algorithm_name(expected)) {
    return std::unexpected(err(JoseError::Kind::InvalidAlgorithm, "invalid algorithm"));
  }
  auto signature = core::base64url_decode(parts->signature);
  if (!signature) return std::unexpected(err(JoseError::Kind::InvalidToken, "invalid token: signature is not base64url"));
  // Checks the signature over the characters as received; decoding and re-encoding the segments
  // could give a different text.
  auto ok = provider.verify(expected, key, parts->signing_input, as_bytes(*signature));
  if (!ok) return std::unexpected(ok.error());
  // Decoded after the signature check, so no payload from an unverified token reaches the caller.
  auto payload = core::base64url_decode(parts->payload);
  if (!payload) return std::unexpected(err(JoseError::Kind::InvalidToken, "invalid token: payload is not base64url"));
  return std::move(*payload);
}

}  // namespace rudivir::crypto::jose
