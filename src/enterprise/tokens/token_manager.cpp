/*
 * Issues, refreshes, revokes and validates three kinds of token on top of one token store. The
 * configuration holds either an HMAC secret or asymmetric keys, and that choice steers both
 * signing and verification. Each create path computes an expiry, builds the token text and stores
 * a record before returning it. Validation routes on a dot: text without one is looked up in the
 * store, while dotted text is verified as a JWT and then checked for revocation. Revoking and
 * validating must derive a token's revocation identity in the same way, or revoked JWTs would
 * pass.
 */
#include "enterprise/tokens/token_manager.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "auth/error.h"
#include "core/base64url.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"
#include "crypto/hex.h"
#include "crypto/hmac.h"
#include "jose/jwk.h"
#include "jose/jws.h"
#include "crypto/random.h"
#include "crypto/wipe.h"

namespace rudivir::enterprise {
namespace {

namespace jose = crypto::jose;

constexpr std::string_view kTarget = "rudivir_enterprise::tokens";
// Signed byte for byte as written here. Validation runs the MAC over the header text it receives
// and doesn't rebuild this one, so tokens already issued keep verifying if this spelling changes.
constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";
// Within the range every timestamp form of the system handles (about 262,000 years either side).
constexpr std::int64_t kMaxUnixSecs = 8'210'266'876'799LL;
constexpr std::int64_t kMinUnixSecs = -8'334'601'228'800LL;

EnterpriseError token_error(std::string detail) {
  return EnterpriseError(EnterpriseError::Kind::Token, std::move(detail));
}

jose::Algorithm jose_algorithm(TokenAlgorithm a) {
  switch (a) {
    case TokenAlgorithm::HS256: return jose::Algorithm::HS256;
    case TokenAlgorithm::RS256: return jose::Algorithm::RS256;
    case TokenAlgorithm::ES256: return jose::Algorithm::ES256;
  }
  return jose::Algorithm::HS256;
}

// TokenKeys starts with hmac set to true, so it has to be cleared here; otherwise the manager
// would take the HS256 branches and ignore the asymmetric keys.
TokenConfig asymmetric_config(TokenAlgorithm algorithm) {
  TokenConfig c;
  c.algorithm = algorithm;
  c.keys.hmac = false;
  return c;
}

std::expected<TokenConfig, EnterpriseError> key_pair(std::string private_pem, std::string_view public_pem,
                                                     TokenAlgorithm algorithm) {
  // Holds a reference to the parameter and wipes it on every way out, the early error returns
  // included. The parameter outlives this local, so the reference stays good until the destructor
  // has run.
  struct Wipe {
    std::string& text;
    ~Wipe() { crypto::secure_wipe(text); }
  } wipe{private_pem};
  // Anything other than ES256 is treated as RSA here, which holds because the callers pass only
  // ES256 or RS256.
  auto checked = algorithm == TokenAlgorithm::ES256 ? check_p256_public_key(public_pem) : check_rsa_public_key(public_pem);
  if (!checked) return std::unexpected(checked.error());
  auto priv = crypto::read_private_key_pem(private_pem);
  auto pub = crypto::read_public_key_pem(public_pem);
  crypto::KeyType want = algorithm == TokenAlgorithm::ES256 ? crypto::KeyType::Ec : crypto::KeyType::Rsa;
  if (!priv || !pub || priv->type() != want || pub->type() != want) {
    return std::unexpected(token_error("invalid key material: PEM parse failed"));
  }
  TokenConfig c = asymmetric_config(algorithm);
  c.keys.verifying_key = std::move(*pub);
  c.keys.signing_key = std::make_shared<const crypto::PrivateKey>(std::move(*priv));
  return c;
}

// Leaves signing_key null, which makes the configuration verify-only: create_jwt refuses it, while
// opaque tokens and API keys can still be issued because they need no key.
std::expected<TokenConfig, EnterpriseError> public_only(std::string_view public_pem, TokenAlgorithm algorithm) {
  auto checked = algorithm == TokenAlgorithm::ES256 ? check_p256_public_key(public_pem) : check_rsa_public_key(public_pem);
  if (!checked) return std::unexpected(checked.error());
  auto pub = crypto::read_public_key_pem(public_pem);
  if (!pub) return std::unexpected(token_error("invalid key material: PEM parse failed"));
  TokenConfig c = asymmetric_config(algorithm);
  c.keys.verifying_key = std::move(*pub);
  return c;
}

core::Timestamp from_unix(std::int64_t secs) { return core::Timestamp{secs, 0}; }

// Adds a lifetime to the current time and keeps the nanoseconds: 1,700,000,000 s plus a ttl of
// 3600 gives 1,700,003,600 s. A negative ttl is accepted as long as the sum stays in range, and
// yields an expiry in the past.
std::expected<core::Timestamp, EnterpriseError> add_ttl(core::Timestamp now, std::chrono::seconds ttl) {
  std::int64_t t = ttl.count();
  std::int64_t out;
  // Signed overflow is undefined in C++, so the sum goes through the checked builtin first; the
  // range test then refuses sums that fit in 64 bits but lie beyond what timestamps can hold.
  if (__builtin_add_overflow(now.secs, t, &out) || out > kMaxUnixSecs || out < kMinUnixSecs) {
    return std::unexpected(token_error("token expiry overflow: ttl too large"));
  }
  return core::Timestamp{out, now.nanos};
}

// An absolute exp is used as given once it is in range, even if it already lies in the past.
// Without one, the ttl of the request applies, then the default of the configuration. Success
// always yields a time, so each token created here has an expiry.
std::expected<core::Timestamp, EnterpriseError> compute_token_expiry(const TokenConfig& config,
                                                                     const TokenLifetime& lifetime,
                                                                     core::Timestamp now) {
  if (lifetime.exp) {
    if (*lifetime.exp > kMaxUnixSecs || *lifetime.exp < kMinUnixSecs) {
      return std::unexpected(token_error(fmt::format("invalid exp timestamp: {}", *lifetime.exp)));
    }
    return from_unix(*lifetime.exp);
  }
  return add_ttl(now, lifetime.ttl_secs.value_or(config.default_ttl));
}

// 32 random bytes become 64 hex digits. Hex contains no dot, and validate relies on that to tell
// these bodies from JWTs.
std::expected<std::string, EnterpriseError> generate_token_body() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = crypto::random_bytes(bytes); !ok) {
    return std::unexpected(token_error("could not retrieve random bytes: " + ok.error().message));
  }
  return crypto::hex_encode(crypto::ByteView(bytes.data(), bytes.size()));
}

// The values are given by position, so their order must follow the members of TokenClaims. The
// payload's jti, iat and exp are not carried over; the validators copy them into the result
// themselves.
TokenClaims claims_of(JwtPayload&& p) {
  return TokenClaims{std::move(p.sub), std::move(p.scopes), std::move(p.iss), std::move(p.aud), std::move(p.custom)};
}

std::int64_t now_unix() { return core::Timestamp::now().secs; }

}  // namespace

// A short secret, the empty one included, is still accepted, and only its length is logged, never
// its text. Algorithm and hmac keep their defaults, which already mean HS256.
TokenConfig TokenConfig::hs256(std::string secret) {
  if (secret.size() < 32) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "HS256 secret is shorter than 32 bytes",
                {"secret_bytes", secret.size()});
  }
  TokenConfig c;
  c.secret = std::move(secret);
  return c;
}

std::expected<TokenConfig, EnterpriseError> TokenConfig::es256_key_pair(std::string private_pem,
                                                                        std::string_view public_pem) {
  return key_pair(std::move(private_pem), public_pem, TokenAlgorithm::ES256);
}
std::expected<TokenConfig, EnterpriseError> TokenConfig::rs256_key_pair(std::string private_pem,
                                                                        std::string_view public_pem) {
  return key_pair(std::move(private_pem), public_pem, TokenAlgorithm::RS256);
}
std::expected<TokenConfig, EnterpriseError> TokenConfig::es256_public_key(std::string_view public_pem) {
  return public_only(public_pem, TokenAlgorithm::ES256);
}
std::expected<TokenConfig, EnterpriseError> TokenConfig::rs256_public_key(std::string_view public_pem) {
  return public_only(public_pem, TokenAlgorithm::RS256);
}

std::expected<TokenConfig, EnterpriseError> TokenConfig::from_jwks(std::string_view jwks_json,
                                                                   TokenAlgorithm algorithm) {
  // A key set is used here for public keys only, so HS256 is refused before anything is parsed.
  if (algorithm != TokenAlgorithm::RS256 && algorithm != TokenAlgorithm::ES256) {
    return std::unexpected(token_error("JWKS verification requires algorithm RS256 or ES256"));
  }
  auto parsed = auth::parse_jwks(jwks_json);
  if (!parsed) return std::unexpected(token_error(parsed.error().to_string()));
  if (parsed->keys.empty()) return std::unexpected(token_error("JWKS contains no keys"));
  TokenConfig c = asymmetric_config(algorithm);
  // Shared and const, so copies of the configuration use the same parsed set. Whether a key suits
  // the algorithm is checked in validate_asymmetric, once a token's kid has picked one.
  c.keys.jwks = std::make_shared<const auth::ParsedJwks>(std::move(*parsed));
  return c;
}

// Besides the curve, the PEM label must be exactly "PUBLIC KEY", so a key under another label is
// refused even if it would parse. All failures share one message.
std::expected<void, EnterpriseError> check_p256_public_key(std::string_view pem) {
  auto block = crypto::read_pem_block(pem);
  auto key = crypto::read_public_key_pem(pem);
  if (!block || block->label != "PUBLIC KEY" || !key || key->type() != crypto::KeyType::Ec ||
      key->curve() != crypto::EcCurve::P256) {
    return std::unexpected(token_error("invalid key material: ES256 requires a P-256 key"));
  }
  return {};
}

// An unreadable key and a key of another type give the same parse error, while a readable RSA key
// that is too small is reported with its size: 1024 bits is refused, 2048 passes.
std::expected<void, EnterpriseError> check_rsa_public_key(std::string_view pem) {
  auto key = crypto::read_public_key_pem(pem);
  if (!key || key->type() != crypto::KeyType::Rsa) {
    return std::unexpected(token_error("invalid key material: PEM parse failed"));
  }
  if (key->bits() < 2048) {
    return std::unexpected(
        token_error(fmt::format("invalid key material: RSA key {} bits below 2048-bit floor", key->bits())));
  }
  return {};
}

// The revocation key of a JWT whose payload the manager has read: its "jti", if any,
// is the one revocation_key finds.
std::string revocation_key_of(std::string_view token, std::string_view jti) {
  if (!jti.empty()) return fmt::format("jti:{}", jti);
  // Cuts off the signature: "a.b.c" becomes "jws:a.b". The caller has already had validate_hs256
  // accept the token, so it has exactly two dots and the last one precedes the signature.
  return fmt::format("jws:{}", token.substr(0, token.rfind('.')));
}

// Reads the identity without checking any signature. "abc" stays "abc"; "h.p.s" becomes "jti:<id>"
// if p decodes to an object with a non-empty string "jti", and "jws:h.p" in every other case. The
// prefixes keep the two forms from colliding.
std::string revocation_key(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::string(token);
  const std::size_t second = token.find('.', first + 1);
  // With a single dot, second is npos and substr takes the whole text, so "a.b" ends up as
  // "jws:a.b".
  const std::string_view signed_part = token.substr(0, second);
  if (second != std::string_view::npos) {
    if (auto payload = core::base64url_decode(token.substr(first + 1, second - first - 1))) {
      if (auto claims = core::read_json_value_map(*payload)) {
        if (const core::Value* jti = claims->get("jti"); jti != nullptr && jti->is_string()) {
          const std::string_view id = jti->string_unchecked().view();
          if (!id.empty()) return fmt::format("jti:{}", id);
        }
      }
    }
  }
  return fmt::format("jws:{}", signed_part);
}

std::expected<void, EnterpriseError> TokenManager::revoke(std::string_view token) const {
  // The text too, so that the store's own view (list_active) leaves the token out.
  if (auto ok = store_->revoke(token); !ok) return ok;
  const std::string key = revocation_key(token);
  // Text without a dot is its own key and the first store call has already covered it. A JWT gets
  // a second entry under its identity, and success is reported only if both were written.
  if (key == token) return {};
  return store_->revoke(key);
}

// The text finds the exact token that was revoked; the derived key also finds the same JWT
// presented with its signature encoded differently.
bool TokenManager::is_revoked(std::string_view token) const {
  return store_->is_revoked(token) || store_->is_revoked(revocation_key(token));
}

// Each manager built this way gets a new store. Managers that must see each other's tokens and
// revocations need the same store passed to the other constructor.
TokenManager::TokenManager(TokenConfig config) : TokenManager(std::move(config), std::make_shared<InMemoryTokenStore>()) {}

TokenManager::TokenManager(TokenConfig config, std::shared_ptr<TokenStore> store)
    : config_(std::move(config)), store_(std::move(store)) {
  // Reads the member, since the parameter has been moved from by now. The key stays null for
  // asymmetric configurations and for an empty secret, so users of hmac_key_ must rule out both
  // cases first.
  if (config_.keys.hmac && !config_.secret.empty()) {
    hmac_key_ = std::make_shared<const crypto::HmacSha256Key>(config_.secret);
  }
}

std::expected<TokenRecord, EnterpriseError> TokenManager::create_jwt(const TokenClaims& claims,
                                                                     const TokenLifetime& lifetime) const {
  core::Timestamp now = core::Timestamp::now();
  auto expiry = compute_token_expiry(config_, lifetime, now);
  if (!expiry) return std::unexpected(expiry.error());
  // A fresh jti makes two JWTs with equal claims from the same second distinct, so that revoking
  // one leaves the other valid.
  auto jti = core::Uuid::new_v4();
  if (!jti) return std::unexpected(token_error("could not retrieve random bytes for uuid: " + jti.error()));
  // The configured issuer only fills in when the claims name none. It goes into the signed payload
  // but not into the stored record, which keeps the claims as given; a later refresh applies the
  // fallback again.
  JwtPayload payload{jti->hyphenated(), claims.subject, claims.issuer ? claims.issuer : config_.issuer,
                     claims.audience, claims.scopes, claims.custom, now.secs, expiry->secs};
  std::string payload_json = core::record_to_json(payload);
  std::string token;
  if (config_.keys.hmac) {
    // An empty key would make every holder of the token able to forge it.
    if (config_.secret.empty()) return std::unexpected(token_error("HS256 signing requires a non-empty secret"));
    token.reserve(256);
    core::append_base64url(token, kHs256Header);
    token += '.';
    core::append_base64url(token, payload_json);
    // The MAC covers exactly "header.payload", so it must be taken before the second dot is
    // appended. The key can't be null here: the constructor builds it under the same two
    // conditions that led to this line.
    auto mac = hmac_key_->mac(token);
    token += '.';
    core::append_base64url(token, std::span<const std::uint8_t>(mac.data(), mac.size()));
  } else {
    // Configurations made from a public key or a JWKS end here, because neither has a private key.
    if (!config_.keys.signing_key) {
      return std::unexpected(token_error("cannot sign: asymmetric config is verify-only (no signing key)"));
    }
    jose::Algorithm alg = jose_algorithm(config_.algorithm);
    auto signed_token = jose::sign_compact(jose::ensure_crypto_provider(), alg,
                                           jose::SigningKey::asymmetric(*config_.keys.signing_key),
                                           jose::jwt_header_json(alg), payload_json);
    if (!signed_token) return std::unexpected(token_error("failed to sign asymmetric JWT"));
    token = std::move(*signed_token);
  }
  TokenRecord record{std::move(token), claims, now, *expiry, TokenKind::Jwt};
  // The token is handed out only once its record is stored. Validating a JWT doesn't need that
  // record, but refresh looks it up and fails without it.
  if (auto ok = store_->store(record); !ok) {
    return std::unexpected(token_error("failed to store JWT token: " + ok.error().message()));
  }
  return record;
}

// The token text is pure randomness and carries no claims; they live only in the stored record, so
// validation depends on the store keeping it.
std::expected<TokenRecord, EnterpriseError> TokenManager::create_opaque(const TokenClaims& claims,
                                                                        const TokenLifetime& lifetime) const {
  core::Timestamp now = core::Timestamp::now();
  auto expiry = compute_token_expiry(config_, lifetime, now);
  if (!expiry) return std::unexpected(expiry.error());
  auto body = generate_token_body();
  if (!body) return std::unexpected(body.error());
  TokenRecord record{std::move(*body), claims, now, *expiry, TokenKind::Opaque};
  if (auto ok = store_->store(record); !ok) {
    return std::unexpected(token_error("failed to store opaque token: " + ok.error().message()));
  }
  return record;
}

std::expected<TokenRecord, EnterpriseError> TokenManager::create_api_key(const TokenClaims& claims,
                                                                         const TokenLifetime& lifetime) const {
  // validate takes any text with a dot for a JWT, so a key with such a prefix could be issued but
  // never validated. The check comes first, before any randomness is drawn or record stored.
  if (config_.api_key_prefix.find('.') != std::string::npos) {
    return std::unexpected(
        token_error("invalid api_key_prefix: must not contain '.' (would mis-route to the JWT branch)"));
  }
  core::Timestamp now = core::Timestamp::now();
  auto expiry = compute_token_expiry(config_, lifetime, now);
  if (!expiry) return std::unexpected(expiry.error());
  auto body = generate_token_body();
  if (!body) return std::unexpected(body.error());
  // With the default prefix this gives "rudivir_" and 64 hex digits, 72 characters in all. The
  // prefix is part of the stored value, so the key must be presented with it.
  TokenRecord record{config_.api_key_prefix + *body, claims, now, *expiry, TokenKind::ApiKey};
  if (auto ok = store_->store(record); !ok) {
    return std::unexpected(token_error("failed to store API key: " + ok.error().message()));
  }
  return record;
}

// Works only on tokens the store can return, whatever their kind. Under OnRefresh it replaces the
// token with a new one of the same kind and claims; under None it keeps the text and moves the
// expiry, which a JWT can't do.
std::expected<TokenRecord, EnterpriseError> TokenManager::refresh(std::string_view token) const {
  if (is_revoked(token)) return std::unexpected(token_error("cannot refresh a revoked token"));
  auto record = store_->get(token);
  if (!record) return std::unexpected(token_error("token not found for refresh"));
  if (config_.rotation_policy == RotationPolicy::OnRefresh) {
    // The old token is revoked before its successor is made, so a failed revocation never leaves
    // two usable tokens.
    if (auto ok = revoke(token); !ok) {
      return std::unexpected(token_error("failed to revoke token: " + ok.error().message()));
    }
    // The empty lifetime means the new token runs for default_ttl from now; neither the old
    // token's own lifetime nor refresh_ttl is carried over.
    switch (record->token_type) {
      case TokenKind::Jwt: return create_jwt(record->claims, {});
      case TokenKind::Opaque: return create_opaque(record->claims, {});
      case TokenKind::ApiKey: return create_api_key(record->claims, {});
    }
  }
  if (record->token_type == TokenKind::Jwt) {
    return std::unexpected(token_error(
        "cannot extend a JWT's TTL in place under RotationPolicy::None: a JWT's expiry lives inside the signed "
        "payload, so the returned token would still validate as Expired. Set TokenConfig::rotation_policy to "
        "RotationPolicy::OnRefresh to refresh JWTs."));
  }
  // Counts from now, not from the old expiry. With the default of 7200 s, a token due at 4600 and
  // refreshed at 4000 then expires at 11200.
  auto expiry = add_ttl(core::Timestamp::now(), config_.refresh_ttl);
  if (!expiry) return std::unexpected(expiry.error());
  if (auto ok = store_->update_expiry(token, *expiry); !ok) {
    return std::unexpected(token_error("failed to update expiry: " + ok.error().message()));
  }
  // The record was read before the store was updated, so its expiry is set here to match what was
  // stored.
  record->expires_at = *expiry;
  return std::move(*record);
}

// Returns Invalid with a reason for text it can't accept, and Expired or Revoked for tokens it
// recognised but no longer honours. Only a Valid result has claims filled in.
TokenValidation TokenManager::validate(std::string_view token) const {
  if (token.empty()) return TokenValidation::invalid("empty token");
  if (token.find('.') == std::string_view::npos) {
    if (store_->is_revoked(token)) return TokenValidation::of(TokenValidation::Status::Revoked);
    std::vector<TokenRecord> candidates = store_->list_active();
    // A token missing from the active list is fetched directly, so that one the store still holds
    // past its expiry can be reported as Expired instead of not found.
    if (std::none_of(candidates.begin(), candidates.end(), [&](const TokenRecord& r) { return r.value == token; })) {
      if (auto r = store_->get(token)) candidates.push_back(std::move(*r));
    }
    // Points into candidates, so it may only be set after the push_back above, which can move the
    // elements.
    const TokenRecord* match = nullptr;
    for (const TokenRecord& r : candidates) {
      if (r.value.size() == token.size() && crypto::constant_time_equal(r.value, token)) {
        match = &r;
        break;
      }
    }
    if (match == nullptr) return TokenValidation::invalid("token not found");
    // Compares full timestamps, fractions included, whereas the JWT checks work in whole seconds.
    // A record without an expiry never expires.
    if (match->expires_at && *match->expires_at < core::Timestamp::now()) {
      return TokenValidation::of(TokenValidation::Status::Expired);
    }
    TokenValidation v = TokenValidation::of(TokenValidation::Status::Valid);
    v.claims = match->claims;
    v.iat = match->created_at.secs;
    if (match->expires_at) v.exp = match->expires_at->secs;
    return v;
  }
  // A JWT's identity is only known once its signature holds: the revocation list is asked
  // after, under that identity, whatever encoding of the signature was presented.
  TokenValidation v = config_.keys.hmac ? validate_hs256(token) : validate_asymmetric(token);
  // An unverified token gets no revocation lookup, so whoever presents it learns nothing about
  // revocations from the answer.
  if (v.status == TokenValidation::Status::Invalid) return v;
  // A verified HS256 payload was read whole, duplicate fields refused, so its "jti" is
  // the one revocation_key would read again.
  const std::string key = config_.keys.hmac && v.status == TokenValidation::Status::Valid
                              ? revocation_key_of(token, v.jti.value_or(std::string()))
                              : revocation_key(token);
  // Expired tokens reach this point too, and Revoked then replaces Expired. The text is also
  // looked up, for a revocation written straight to the store without the derived key.
  if (store_->is_revoked(key) || store_->is_revoked(token)) {
    return TokenValidation::of(TokenValidation::Status::Revoked);
  }
  return v;
}

// Checks shape, then signature, then content, so the payload is decoded and parsed only after the
// MAC has shown that a holder of the secret produced it. The header is covered by the MAC but not
// read: the configuration alone decides the algorithm.
TokenValidation TokenManager::validate_hs256(std::string_view token) const {
  std::size_t first = token.find('.');
  std::size_t second = token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused. validate calls this only
  // for text with at least one dot, so first is always a real position.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return TokenValidation::invalid("malformed JWT: expected 3 parts");
  }
  // The MAC is taken over the text as received, not over a re-encoding, because another encoder
  // could produce different bytes for the same content.
  std::string_view signing_input = token.substr(0, second);
  std::string_view payload_part = token.substr(first + 1, second - first - 1);
  auto signature = core::base64url_decode(token.substr(second + 1));
  if (!signature) return TokenValidation::invalid("invalid signature encoding");
  // No MAC is ever accepted under an empty key.
  if (!hmac_key_) return TokenValidation::invalid("invalid signature");
  auto mac = hmac_key_->mac(signing_input);
  if (signature->size() != mac.size() ||
      !crypto::constant_time_equal(*signature, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()))) {
    return TokenValidation::invalid("invalid signature");
  }
  auto payload_json = core::base64url_decode(payload_part);
  if (!payload_json) return TokenValidation::invalid("invalid payload encoding");
  auto payload = core::record_from_json<JwtPayload>(*payload_json);
  if (!payload) return TokenValidation::invalid("invalid payload JSON: " + payload.error().to_string());
  // The second named by exp still counts as valid: with exp 1000, the token passes at 1000 and is
  // expired at 1001. A payload without exp never expires here.
  if (payload->exp && *payload->exp < now_unix()) return TokenValidation::of(TokenValidation::Status::Expired);
  TokenValidation v = TokenValidation::of(TokenValidation::Status::Valid);
  v.iat = payload->iat;
  v.exp = payload->exp;
  // Copied even when empty; revocation_key_of then falls back to the "jws:" form.
  v.jti = payload->jti;
  v.claims = claims_of(std::move(*payload));
  return v;
}

// The key comes from the JWKS, by the token's kid, or else from the one configured public key; a
// key set wins if both are present. The algorithm comes from the configuration, so the token's
// header can't choose it.
TokenValidation TokenManager::validate_asymmetric(std::string_view token) const {
  jose::Algorithm alg = jose_algorithm(config_.algorithm);
  // Owns the key built from the JWK. It is declared outside the branch because key points into it
  // until the signature has been verified.
  std::optional<crypto::PublicKey> jwk_key;
  const crypto::PublicKey* key = nullptr;
  if (config_.keys.jwks) {
    auto parts = jose::split_compact(token);
    if (!parts) return TokenValidation::invalid("token header parse failed");
    auto header = jose::read_header(parts->header);
    if (!header) return TokenValidation::invalid("token header parse failed");
    if (!header->kid) return TokenValidation::invalid("token header has no 'kid'; cannot select a JWKS verification key");
    const jose::Jwk* jwk = jose::find_jwk_by_kid(config_.keys.jwks->keys, *header->kid);
    if (jwk == nullptr) {
      return TokenValidation::invalid("no JWKS key matches kid '" + *header->kid +
                                      "' (key rotation? re-fetch the JWKS and retry)");
    }
    // The kid is the token's own claim about which key to use, so the chosen key must also suit
    // the configured algorithm before it is built.
    if (auto ok = auth::check_jwk_for_alg(*jwk, alg); !ok) return TokenValidation::invalid(ok.error().to_string());
    auto built = jose::jwk_public_key(*jwk);
    if (!built) return TokenValidation::invalid("failed to build decoding key from JWK '" + *header->kid + "'");
    jwk_key = std::move(*built);
    key = &*jwk_key;
  } else if (config_.keys.verifying_key) {
    key = &*config_.keys.verifying_key;
  } else {
    return TokenValidation::invalid("asymmetric config has no verifying key material");
  }
  // One message serves a bad signature, an unreadable payload, a missing exp and a wrong issuer,
  // so the result doesn't tell which of them failed.
  const std::string failed = "asymmetric JWT verification failed";
  auto payload_json = jose::verify_compact(jose::ensure_crypto_provider(), token, alg, jose::VerifyingKey::asymmetric(*key));
  if (!payload_json) return TokenValidation::invalid(failed);
  auto payload = core::record_from_json<JwtPayload>(*payload_json);
  // Unlike the HS256 path, a payload without exp is refused here.
  if (!payload || !payload->exp) return TokenValidation::invalid(failed);
  // Compares two optionals, so a token without iss also fails once an issuer is configured. With
  // none configured, any issuer passes.
  if (config_.issuer && payload->iss != config_.issuer) return TokenValidation::invalid(failed);
  // Allows 60 seconds of clock difference: a token with exp 1000 still passes at 1060 and is
  // expired at 1061.
  if (*payload->exp < now_unix() - 60) return TokenValidation::of(TokenValidation::Status::Expired);
  TokenValidation v = TokenValidation::of(TokenValidation::Status::Valid);
  v.iat = payload->iat;
  v.exp = payload->exp;
  // An empty jti is left unset here, so callers see either a usable identifier or none.
  if (!payload->jti.empty()) v.jti = payload->jti;
  v.claims = claims_of(std::move(*payload));
  return v;
}

}  // namespace rudivir::enterprise
