/*
 * Signs and verifies JSON Web Tokens with an HMAC secret, a PEM key pair or a JWKS. Key material
 * in PEM or JWKS form is checked before a config is returned, while a secret's length is tested
 * when the config is used. Signing writes the claims as JSON and hands them on with a header;
 * verification picks a key, checks the signature and only then parses the claims and tests them
 * against the config and the clock. A JWKS config holds two lists, parsed keys and built keys,
 * that must stay in the same order.
 */
#include "auth/jwt.h"

#include <chrono>

#include <fmt/format.h>

#include "core/base64url.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/template.h"
#include "jose/jws.h"
#include "crypto/wipe.h"
#include "utf8/utf8.h"

namespace rudivir::auth {

namespace jose = crypto::jose;
using jose::JoseError;

// A clock set before 1970 gives 0, since a negative count would turn into a huge unsigned time.
std::uint64_t unix_now() noexcept {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

AuthError invalid_key(std::string text) { return AuthError::of(AuthError::Kind::InvalidKey, std::move(text)); }
AuthError jwks_error(std::string text) { return AuthError::of(AuthError::Kind::Jwks, std::move(text)); }

constexpr std::string_view kEcPublicKeyOid = "1.2.840.10045.2.1";
constexpr std::string_view kP256Oid = "1.2.840.10045.3.1.7";
constexpr std::string_view kRsaEncryptionOid = "1.2.840.113549.1.1.1";

// Builds the signing key and wipes the PEM text, whatever happens.
std::expected<std::shared_ptr<const crypto::PrivateKey>, AuthError> read_signing_key(std::string& pem,
                                                                                  crypto::KeyType type) {
  auto key = crypto::read_private_key_pem(pem);
  crypto::secure_wipe(pem);
  // The type test stops, for example, an RSA private key from being loaded into an ES256 config.
  // Both failures share one message.
  if (!key || key->type() != type) return std::unexpected(invalid_key("PEM parse failed"));
  return std::make_shared<const crypto::PrivateKey>(std::move(*key));
}

// A null private_pem makes a verify-only config. The public key is checked in detail first, so
// unsuitable key material is refused before the signing key is parsed.
std::expected<JwtConfig, AuthError> pem_config(Algorithm algorithm, std::string* private_pem,
                                               std::string_view public_pem) {
  bool ec = algorithm == Algorithm::ES256;
  auto checked = ec ? check_es256_public_key(public_pem) : check_rsa_public_key(public_pem);
  if (!checked) {
    // This exit comes before read_signing_key, which otherwise does the wiping, so the private
    // text has to be cleared here.
    if (private_pem) crypto::secure_wipe(*private_pem);
    return std::unexpected(checked.error());
  }
  JwtConfig config;
  config.algorithm = algorithm;
  if (private_pem) {
    auto signing = read_signing_key(*private_pem, ec ? crypto::KeyType::Ec : crypto::KeyType::Rsa);
    if (!signing) return std::unexpected(signing.error());
    config.encoding_key = std::move(*signing);
  }
  // The signing key (if any) is released with `config` on failure; OpenSSL wipes it.
  auto verifying = crypto::read_public_key_pem(public_pem);
  if (!verifying) return std::unexpected(invalid_key("PEM parse failed"));
  config.decoding_key = std::move(*verifying);
  return config;
}

AuthError weak_secret(Algorithm algorithm) {
  return AuthError::of(AuthError::Kind::WeakSecret, std::string(jose::algorithm_name(algorithm)));
}

JoseError claims_error(std::string message) { return JoseError{JoseError::Kind::InvalidClaims, std::move(message)}; }

void write_string_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    core::write_json_string(out, items[i]);
  }
  out += ']';
}

// Reads an optional string: null leaves it absent.
std::expected<void, JoseError> read_opt_string(core::JsonReader& r, std::string& scratch, std::optional<std::string>& out,
                                               std::string_view name) {
  int c = r.peek();
  if (c == 'n') {
    // The peek has already seen the "n", so only the other three letters remain to be matched; a
    // word such as "none" fails here.
    if (auto e = r.parse_ident("ull"); !e) return std::unexpected(claims_error(e.error().to_string()));
    out.reset();
    return {};
  }
  if (c != '"') return std::unexpected(claims_error(fmt::format("invalid claims: {} must be a string", name)));
  auto s = r.parse_string(scratch);
  if (!s) return std::unexpected(claims_error(s.error().to_string()));
  out = std::string(*s);
  return {};
}

// `one_string_ok`: a single string stands for a list of one (as "aud" may be written).
std::expected<void, JoseError> read_opt_list(core::JsonReader& r, std::string& scratch,
                                             std::optional<std::vector<std::string>>& out, std::string_view name,
                                             bool one_string_ok = false) {
  int c = r.peek();
  if (c == 'n') {
    if (auto e = r.parse_ident("ull"); !e) return std::unexpected(claims_error(e.error().to_string()));
    out.reset();
    return {};
  }
  if (c == '"' && one_string_ok) {
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(claims_error(s.error().to_string()));
    out = std::vector<std::string>{std::string(*s)};
    return {};
  }
  // One message serves both a value that isn't an array and an array holding something other than
  // strings.
  auto wrong = [&] { return claims_error(fmt::format("invalid claims: {} must be an array of strings", name)); };
  if (c != '[') return std::unexpected(wrong());
  // enter() is paired with the leave() after the closing bracket. Error returns skip leave(),
  // which is fine because from_json then gives up the whole parse.
  if (auto e = r.enter(); !e) return std::unexpected(claims_error(e.error().to_string()));
  r.bump();
  std::vector<std::string> items;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(claims_error(more.error().to_string()));
    if (!*more) break;
    if (r.peek() != '"') return std::unexpected(wrong());
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(claims_error(s.error().to_string()));
    items.emplace_back(*s);
  }
  if (auto e = r.end_seq(); !e) return std::unexpected(claims_error(e.error().to_string()));
  r.leave();
  // The result is handed over only once the list is complete. An empty array gives a list that is
  // present but empty, unlike null, which leaves it absent.
  out = std::move(items);
  return {};
}

std::expected<std::uint64_t, JoseError> read_u64(core::JsonReader& r, std::string_view name) {
  int c = r.peek();
  // Looking at the first character gives a string, null or boolean the claim's own message instead
  // of a general number error. A minus sign gets through to the kind test below.
  if (c != '-' && !(c >= '0' && c <= '9')) {
    return std::unexpected(claims_error(fmt::format("invalid claims: {} must be a non-negative integer", name)));
  }
  auto n = r.parse_number();
  if (!n) return std::unexpected(claims_error(n.error().to_string()));
  // Refuses -5 and 1.5, which are well-formed numbers but not unsigned integers.
  if (n->kind != core::JsonNumber::Kind::U64) {
    return std::unexpected(claims_error(fmt::format("invalid claims: {} must be a non-negative integer", name)));
  }
  return n->u;
}

// The value of a numeric time claim kept in `extra` (nbf): integer or fraction.
std::optional<double> numeric_claim(std::string_view json) {
  core::JsonReader r(json);
  int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return std::nullopt;
  auto n = r.parse_number();
  // The number must be the whole text, so anything left over after it makes the claim non-numeric.
  if (!n || !r.end()) return std::nullopt;
  switch (n->kind) {
    case core::JsonNumber::Kind::U64: return static_cast<double>(n->u);
    case core::JsonNumber::Kind::I64: return static_cast<double>(n->i);
    case core::JsonNumber::Kind::F64: return n->f;
  }
  return std::nullopt;
}

}  // namespace

// ---- key material ----------------------------------------------------------------------

std::expected<ParsedJwks, AuthError> parse_jwks(std::string_view text) {
  auto keys = jose::read_jwk_set(text);
  if (!keys) return std::unexpected(jwks_error("failed to parse JWKS JSON"));
  // The cap limits how many keys from_jwks goes on to build. It is tested on the parsed list, and
  // a set of exactly JWKS_KEY_CAP keys is accepted.
  if (keys->size() > JWKS_KEY_CAP) {
    return std::unexpected(jwks_error(fmt::format("JWKS carries {} keys, exceeding the {}-key cap", keys->size(), JWKS_KEY_CAP)));
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  ParsedJwks parsed;
  parsed.keys = std::move(*keys);
  parsed.parsed_at_secs = secs.count();
  // Subtracting the whole seconds leaves the part below one second: 12.25 s is stored as 12 and
  // 250000000.
  parsed.parsed_at_nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  return parsed;
}

std::expected<void, AuthError> check_jwk_for_alg(const Jwk& key, Algorithm algorithm) {
  // A key that doesn't state its use is accepted; one that states anything but "sig" is refused.
  if (key.use && *key.use != "sig") {
    return std::unexpected(jwks_error("JWKS key selected by kid is not marked for signature use ('use' != 'sig')"));
  }
  // The key's family must match the algorithm's, so an EC key is never tried with an RSA algorithm
  // or the other way round.
  bool fits = (key.kty == Jwk::Type::EC && jose::is_ecdsa(algorithm)) || (key.kty == Jwk::Type::RSA && jose::is_rsa(algorithm));
  if (!fits) {
    return std::unexpected(jwks_error("JWKS key type is incompatible with token header algorithm " +
                                      std::string(jose::algorithm_name(algorithm))));
  }
  return {};
}

// Narrows step by step: one PEM block labelled PUBLIC KEY, the EC algorithm, the P-256 curve, a
// point of the right length, and at last a point that lies on the curve. Each failure gives the
// same message.
std::expected<void, AuthError> check_es256_public_key(std::string_view pem) {
  auto refuse = [] { return std::unexpected(invalid_key("ES256 requires a P-256 key")); };
  auto block = crypto::read_pem_block(pem);
  if (!block || block->label != "PUBLIC KEY") return refuse();
  auto spki = crypto::read_spki(block->der);
  if (!spki || spki->algorithm_oid != kEcPublicKeyOid || spki->parameters != kP256Oid) return refuse();
  // A copy, because the tag byte may be rewritten below.
  std::vector<std::uint8_t> point = spki->public_key_bits;
  if (point.empty()) return refuse();
  std::uint8_t tag = point[0];
  // A P-256 coordinate has 32 bytes, so a tag with one coordinate makes 33 and a tag with both
  // makes 65.
  bool length_ok = ((tag == 2 || tag == 3 || tag == 5) && point.size() == 33) || (tag == 4 && point.size() == 65);
  if (!length_ok) return refuse();
  if (tag == 5) {
    // An x-only form without a parity tag: on the curve when either parity is.
    point[0] = 2;
    bool on = crypto::ec_point_on_curve(crypto::EcCurve::P256, point);
    point[0] = 3;
    on = on || crypto::ec_point_on_curve(crypto::EcCurve::P256, point);
    if (!on) return refuse();
    return {};
  }
  if (!crypto::ec_point_on_curve(crypto::EcCurve::P256, point)) return refuse();
  return {};
}

std::expected<void, AuthError> check_rsa_public_key(std::string_view pem) {
  auto refuse = [] { return std::unexpected(invalid_key("PEM parse failed")); };
  auto block = crypto::read_pem_block(pem);
  if (!block || block->label != "PUBLIC KEY") return refuse();
  auto spki = crypto::read_spki(block->der);
  // The algorithm parameters of an RSA key must be an explicit NULL, so a block that leaves them
  // out is refused.
  if (!spki || spki->algorithm_oid != kRsaEncryptionOid || spki->parameters != "NULL") return refuse();
  auto key = crypto::read_public_key_pem(pem);
  if (!key) return refuse();
  auto parts = crypto::rsa_components(*key);
  if (!parts || parts->modulus.empty() || parts->exponent.empty()) return refuse();
  const auto& n = parts->modulus;
  const auto& e = parts->exponent;
  int bits = key->bits();
  // An RSA modulus is a product of odd primes and so must be odd; the lowest bit is in the last
  // byte because the bytes run from high to low.
  if ((n.back() & 1) == 0 || bits > 4096) return refuse();
  // Exponent: odd, at least 3, below 2^33.
  if ((e.back() & 1) == 0 || e.size() > 5) return refuse();
  std::uint64_t exponent = 0;
  // The bytes 01 00 01 fold to 1, then 256, then 65537.
  for (std::uint8_t b : e) exponent = (exponent << 8) | b;
  if (exponent < 3 || exponent >= (std::uint64_t{1} << 33)) return refuse();
  // Tested last, so a well-formed key that is just too short gets a message with its size instead
  // of the general one.
  if (bits < RSA_MIN_BITS) {
    return std::unexpected(invalid_key(fmt::format("RSA key {} bits below {}-bit floor", bits, RSA_MIN_BITS)));
  }
  return {};
}

// ---- configuration ---------------------------------------------------------------------

JwtConfig::~JwtConfig() { crypto::secure_wipe(secret); }

// The secret isn't checked here. A short one is refused by validate(), create_token and
// validate_token_at.
JwtConfig JwtConfig::create(std::string secret) {
  JwtConfig config;
  config.secret = std::move(secret);
  return config;
}

std::expected<JwtConfig, AuthError> JwtConfig::from_jwks(std::string_view jwks_text, Algorithm algorithm) {
  // Stops HMAC and any algorithm other than these two before the text is parsed.
  if (algorithm != Algorithm::ES256 && algorithm != Algorithm::RS256) {
    return std::unexpected(invalid_key("JWKS verification requires algorithm RS256 or ES256"));
  }
  auto parsed = parse_jwks(jwks_text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->keys.empty()) return std::unexpected(jwks_error("JWKS contains no keys"));
  JwtConfig config;
  config.algorithm = algorithm;
  auto built = std::make_shared<std::vector<std::optional<crypto::PublicKey>>>();
  built->reserve(parsed->keys.size());
  for (const Jwk& jwk : parsed->keys) {
    auto key = jose::jwk_public_key(jwk);
    // A key that can't be built still takes a slot, as an empty one. Skipping it would shift later
    // keys, and validate_token_at, which uses the position in the parsed list, would verify with
    // the wrong key. It also lets a set with one unusable key serve its others.
    built->push_back(key ? std::optional<crypto::PublicKey>(std::move(*key)) : std::nullopt);
  }
  // Moved only after the loop, which still reads the parsed keys.
  config.jwks = std::make_shared<const ParsedJwks>(std::move(*parsed));
  config.jwks_keys = std::move(built);
  return config;
}

// The named parameter still refers to the caller's string, so the wiping in pem_config clears that
// string and not a copy.
std::expected<JwtConfig, AuthError> JwtConfig::es256_from_pem(std::string&& private_pem, std::string_view public_pem) {
  return pem_config(Algorithm::ES256, &private_pem, public_pem);
}
std::expected<JwtConfig, AuthError> JwtConfig::rs256_from_pem(std::string&& private_pem, std::string_view public_pem) {
  return pem_config(Algorithm::RS256, &private_pem, public_pem);
}
// Without a signing key the config can verify, but create_token answers NoSigningKey.
std::expected<JwtConfig, AuthError> JwtConfig::es256_verify_only(std::string_view public_pem) {
  return pem_config(Algorithm::ES256, nullptr, public_pem);
}
std::expected<JwtConfig, AuthError> JwtConfig::rs256_verify_only(std::string_view public_pem) {
  return pem_config(Algorithm::RS256, nullptr, public_pem);
}

// Callable only on a temporary or a moved config, whose contents pass into the result.
JwtConfig JwtConfig::with_issuer(std::string new_issuer) && {
  issuer = std::move(new_issuer);
  return std::move(*this);
}

// Tests only what verification needs: an HMAC secret of sufficient length, or else a public key or
// a JWKS. An absent signing key is not reported, since verify-only configs are valid.
std::expected<void, AuthError> JwtConfig::validate() const {
  if (jose::is_hmac(algorithm)) {
    if (secret.size() < HMAC_MIN_SECRET_BYTES) return std::unexpected(weak_secret(algorithm));
    return {};
  }
  if (!decoding_key && !jwks) return std::unexpected(AuthError::of(AuthError::Kind::NoVerifyingKey));
  return {};
}

std::expected<std::string, AuthError> JwtConfig::create_token(const JwtClaims& claims) const {
  const jose::CryptoProvider& provider = jose::ensure_crypto_provider();
  std::string header = jose::jwt_header_json(algorithm);
  std::string payload = claims.to_json();
  // A starting value only; both branches below overwrite it or return.
  std::expected<std::string, JoseError> token = std::unexpected(JoseError{JoseError::Kind::InvalidKey, {}});
  if (jose::is_hmac(algorithm)) {
    if (secret.size() < HMAC_MIN_SECRET_BYTES) return std::unexpected(weak_secret(algorithm));
    crypto::SecretBuffer copy(secret);
    token = jose::sign_compact(provider, algorithm, jose::SigningKey::hmac({copy.data(), copy.size()}), header, payload);
  } else {
    // Asked before the signing key, so a config with no asymmetric keys at all reports
    // NoVerifyingKey.
    if (!decoding_key && !jwks) return std::unexpected(AuthError::of(AuthError::Kind::NoVerifyingKey));
    if (!encoding_key) return std::unexpected(AuthError::of(AuthError::Kind::NoSigningKey));
    token = jose::sign_compact(provider, algorithm, jose::SigningKey::asymmetric(*encoding_key), header, payload);
  }
  if (!token) return std::unexpected(AuthError::jwt_validation(std::move(token.error())));
  return std::move(*token);
}

// The clock is read once, so the expiry, not-before and age tests of one call all use the same
// second.
std::expected<JwtClaims, AuthError> JwtConfig::validate_token(std::string_view token) const {
  return validate_token_at(token, unix_now());
}

// Config errors come first, then the signature, then the claims, so no claim is looked at in a
// payload whose signature failed. The algorithm comes from the config, not from the token. The
// time is a parameter, which lets a caller check a token against a chosen moment.
std::expected<JwtClaims, AuthError> JwtConfig::validate_token_at(std::string_view token, std::uint64_t now) const {
  const jose::CryptoProvider& provider = jose::ensure_crypto_provider();
  bool hmac = jose::is_hmac(algorithm);
  if (!hmac && !decoding_key && !jwks) return std::unexpected(AuthError::of(AuthError::Kind::NoVerifyingKey));
  if (hmac && secret.size() < HMAC_MIN_SECRET_BYTES) return std::unexpected(weak_secret(algorithm));

  std::expected<std::string, JoseError> payload = std::unexpected(JoseError{JoseError::Kind::InvalidKey, {}});
  if (hmac) {
    crypto::SecretBuffer copy(secret);
    payload = jose::verify_compact(provider, token, algorithm, jose::VerifyingKey::hmac({copy.data(), copy.size()}));
  } else if (jwks) {
    // When both a JWKS and a single public key are set, the JWKS is used. The header is read
    // before the signature is checked, but only its kid is taken, to select the key.
    auto parts = jose::split_compact(token);
    if (!parts) return std::unexpected(jwks_error("token header parse failed"));
    auto header = jose::read_header(parts->header);
    if (!header) return std::unexpected(jwks_error("token header parse failed"));
    if (!header->kid) return std::unexpected(jwks_error("token header has no 'kid'; cannot select a JWKS verification key"));
    const Jwk* jwk = jose::find_jwk_by_kid(jwks->keys, *header->kid);
    if (jwk == nullptr) {
      return std::unexpected(jwks_error(
          fmt::format("no JWKS key matches kid '{}' (key rotation? re-fetch the JWKS and retry)", *header->kid)));
    }
    if (auto ok = check_jwk_for_alg(*jwk, algorithm); !ok) return std::unexpected(ok.error());
    // The found key is an element of jwks->keys, so the pointer difference is its position, which
    // is also its slot in jwks_keys.
    std::size_t index = static_cast<std::size_t>(jwk - jwks->keys.data());
    std::optional<crypto::PublicKey> key;
    // An empty slot isn't built a second time; it falls through to the error below. Building here
    // happens only when the prepared list is absent or too short.
    if (jwks_keys && index < jwks_keys->size()) {
      key = (*jwks_keys)[index];
    } else if (auto built = jose::jwk_public_key(*jwk)) {
      key = std::move(*built);
    }
    if (!key) return std::unexpected(jwks_error(fmt::format("failed to build decoding key from JWK '{}'", *header->kid)));
    payload = jose::verify_compact(provider, token, algorithm, jose::VerifyingKey::asymmetric(*key));
  } else {
    payload = jose::verify_compact(provider, token, algorithm, jose::VerifyingKey::asymmetric(*decoding_key));
  }
  if (!payload) return std::unexpected(AuthError::jwt_validation(std::move(payload.error())));

  auto claims = JwtClaims::from_json(*payload, require_iat);
  if (!claims) return std::unexpected(AuthError::jwt_validation(std::move(claims.error())));
  auto fail = [](JoseError::Kind kind, std::string message) {
    return std::unexpected(AuthError::jwt_validation(JoseError{kind, std::move(message)}));
  };
  // from_json has no field of its own for nbf, so it lands in extra as raw JSON text.
  auto nbf = claims->extra.find("nbf");
  for (const std::string& name : required_claims) {
    // exp and sub count as present without a test because from_json has already refused a payload
    // that lacks them.
    bool present = name == "exp" || name == "sub" || (name == "iss" && claims->iss) || (name == "aud" && claims->aud) ||
                   (name == "nbf" && nbf != claims->extra.end());
    bool registered = name == "exp" || name == "sub" || name == "iss" || name == "aud" || name == "nbf";
    if (registered && !present) return fail(JoseError::Kind::MissingClaim, "missing required claim: " + name);
  }
  // The first test keeps the unsigned subtraction from wrapping when now is smaller than the
  // leeway. With now 1000 and a leeway of 60, exp 940 still passes and 939 has expired.
  if (now >= leeway_secs && claims->exp < now - leeway_secs) return fail(JoseError::Kind::Expired, "expired signature");
  if (nbf != claims->extra.end() && nbf->second != "null") {
    auto when = numeric_claim(nbf->second);
    if (!when) return fail(JoseError::Kind::InvalidClaims, "invalid claims: nbf must be a number");
    // Compared as doubles because nbf may have a fraction; the sum then can't wrap either. With
    // now 1000 and a leeway of 60, 1060 passes and 1060.5 is too early.
    if (*when > static_cast<double>(now) + static_cast<double>(leeway_secs)) {
      return fail(JoseError::Kind::NotYetValid, "not yet valid (nbf)");
    }
  }
  // A configured issuer or audience is a requirement: a token that leaves the claim out
  // must not pass where one naming another issuer or audience fails.
  if (issuer && !claims->iss) return fail(JoseError::Kind::MissingClaim, "missing required claim: iss");
  // Reading the claim's value relies on the line above, which returns when iss is absent. The
  // audience test below follows the same pattern.
  if (issuer && *claims->iss != *issuer) return fail(JoseError::Kind::InvalidIssuer, "invalid issuer");
  if (audience && !claims->aud) return fail(JoseError::Kind::MissingClaim, "missing required claim: aud");
  if (audience) {
    bool shared = false;
    // One common name is enough: a token for "a" and "b" passes a config that accepts "b" or "c".
    // An empty list on either side shares nothing and fails.
    for (const std::string& a : *claims->aud) {
      for (const std::string& b : *audience) shared = shared || a == b;
    }
    if (!shared) return fail(JoseError::Kind::InvalidAudience, "invalid audience");
  }
  if (max_age_secs) {
    // A token issued in the future gets age 0 instead of a wrapped, huge one. With now 1000 and
    // iat 400 the age is 600, which passes a limit of 600 and fails one of 599; the leeway is not
    // added here.
    std::uint64_t age = now > claims->iat ? now - claims->iat : 0;
    if (age > *max_age_secs) return std::unexpected(AuthError::token_too_old(age, *max_age_secs));
  }
  return std::move(*claims);
}

// ---- claims ----------------------------------------------------------------------------

JwtClaims JwtClaims::create(std::string sub) { return create_at(std::move(sub), unix_now()); }

JwtClaims JwtClaims::create_at(std::string sub, std::uint64_t now) {
  JwtClaims claims;
  claims.sub = std::move(sub);
  claims.iat = now;
  // Valid for one hour: a token created at 1000 expires at 4600.
  claims.exp = now + 3600;
  return claims;
}

// Like the two setters after it, works on a temporary and returns it by move, so calls can be
// chained behind create().
JwtClaims JwtClaims::with_role(std::string value) && {
  role = std::move(value);
  return std::move(*this);
}
JwtClaims JwtClaims::with_tenant_id(std::string value) && {
  tenant_id = std::move(value);
  return std::move(*this);
}
JwtClaims JwtClaims::with_issuer(std::string value) && {
  iss = std::move(value);
  return std::move(*this);
}

// Absent optional claims are left out, not written as null. The values in extra go in as they
// stand, so they must already be valid JSON: the text 1700 becomes a number, and a string needs
// its own quotes. A name such as "sub" in extra would appear twice, which from_json refuses.
std::string JwtClaims::to_json() const {
  std::string out;
  out.reserve(96 + sub.size());
  out += R"({"sub":)";
  core::write_json_string(out, sub);
  if (role) {
    out += R"(,"role":)";
    core::write_json_string(out, *role);
  }
  if (tenant_id) {
    out += R"(,"tenant_id":)";
    core::write_json_string(out, *tenant_id);
  }
  fmt::format_to(std::back_inserter(out), R"(,"exp":{},"iat":{})", exp, iat);
  if (iss) {
    out += R"(,"iss":)";
    core::write_json_string(out, *iss);
  }
  if (aud) {
    out += R"(,"aud":)";
    write_string_list(out, *aud);
  }
  if (permissions) {
    out += R"(,"permissions":)";
    write_string_list(out, *permissions);
  }
  for (const auto& [name, value] : extra) {
    out += ',';
    core::write_json_string(out, name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::expected<JwtClaims, JoseError> JwtClaims::from_json(std::string_view json, bool require_iat) {
  // One bit per known claim, so a single number records which have been seen: sub and exp together
  // make 9. Zero is left for names that aren't known.
  enum Field : unsigned { Sub = 1, Role = 2, Tenant = 4, Exp = 8, Iat = 16, Iss = 32, Aud = 64, Perms = 128 };
  core::JsonReader r(json);
  if (r.peek() != '{') return std::unexpected(claims_error("invalid claims: expected an object"));
  if (auto e = r.enter(); !e) return std::unexpected(claims_error(e.error().to_string()));
  r.bump();
  JwtClaims claims;
  unsigned seen = 0;
  std::string scratch;
  std::string name;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(claims_error("invalid claims: " + more.error().to_string()));
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(claims_error("invalid claims: " + key.error().to_string()));
    // Copied before the value is read, because the value readers are given the same scratch
    // buffer.
    name.assign(*key);
    if (auto e = r.parse_colon(); !e) return std::unexpected(claims_error("invalid claims: " + e.error().to_string()));
    unsigned field = name == "sub" ? Sub : name == "role" ? Role : name == "tenant_id" ? Tenant : name == "exp" ? Exp
                   : name == "iat" ? Iat : name == "iss" ? Iss : name == "aud" ? Aud : name == "permissions" ? Perms
                                                                                                    : Field{0};
    if (field != 0) {
      // Covers the known claims only; other names have no bit to test. A claim given first as null
      // also counts as seen.
      if (seen & field) return std::unexpected(claims_error("invalid claims: duplicate field `" + name + "`"));
      seen |= field;
    }
    std::expected<void, JoseError> ok;
    switch (field) {
      case Sub: {
        // Read through a local optional so that null, which the helper accepts, can be told from a
        // string and refused.
        std::optional<std::string> sub;
        ok = read_opt_string(r, scratch, sub, name);
        if (ok && !sub) ok = std::unexpected(claims_error("invalid claims: sub must be a string"));
        if (ok) claims.sub = std::move(*sub);
        break;
      }
      case Role: ok = read_opt_string(r, scratch, claims.role, name); break;
      case Tenant: ok = read_opt_string(r, scratch, claims.tenant_id, name); break;
      case Iss: ok = read_opt_string(r, scratch, claims.iss, name); break;
      // "aud":"api" is read as a list of one, and to_json writes it back as an array.
      case Aud: ok = read_opt_list(r, scratch, claims.aud, name, true); break;
      case Perms: ok = read_opt_list(r, scratch, claims.permissions, name); break;
      case Exp:
      case Iat: {
        // null is not accepted for exp and iat, because read_u64 wants a digit or a minus sign
        // first.
        auto n = read_u64(r, name);
        if (!n) {
          ok = std::unexpected(n.error());
        } else {
          (field == Exp ? claims.exp : claims.iat) = *n;
        }
        break;
      }
      default: {
        auto raw = r.raw_value();
        if (!raw) {
          ok = std::unexpected(claims_error("invalid claims: " + raw.error().to_string()));
        } else {
          // Kept as raw text, so nested values and long numbers pass through unchanged. When such
          // a name is repeated, the last value stays.
          claims.extra.insert_or_assign(name, std::string(*raw));
        }
      }
    }
    if (!ok) return std::unexpected(ok.error());
  }
  if (auto e = r.end_map(); !e) return std::unexpected(claims_error("invalid claims: " + e.error().to_string()));
  r.leave();
  // Anything but the end of the text after the closing brace is refused.
  if (auto e = r.end(); !e) return std::unexpected(claims_error("invalid claims: " + e.error().to_string()));
  for (auto [bit, field] : {std::pair{Sub, "sub"}, std::pair{Exp, "exp"}, std::pair{Iat, "iat"}}) {
    // Without require_iat a payload may leave iat out, but an iat that is given must still be a
    // valid integer.
    if (bit == Iat && !require_iat) continue;
    if (!(seen & bit)) return std::unexpected(claims_error(std::string("invalid claims: missing field `") + field + "`"));
  }
  return claims;
}

// The order of TENANT_CLAIM_KEYS is the order of preference: the first key with a usable value
// supplies the tenant. Later keys can't replace it; they are only noted when they disagree. With
// "acme" found first, a later " acme " agrees after trimming, while "other" is listed as
// conflicting. Nothing is returned when no key has a usable value.
std::optional<TenantClaim> JwtClaims::resolve_tenant() const {
  std::optional<TenantClaim> result;
  std::string text_scratch;
  for (std::string_view key : TENANT_CLAIM_KEYS) {
    std::string candidate;
    if (key == "tenant_id") {
      if (!tenant_id) continue;
      candidate = *tenant_id;
    } else {
      auto it = extra.find(key);
      if (it == extra.end()) continue;
      core::JsonReader r(it->second);
      // A value that isn't a string is passed over, as if the key were absent, and causes no
      // error.
      if (r.peek() != '"') continue;
      auto s = r.parse_string(text_scratch);
      if (!s) continue;
      candidate = std::string(*s);
    }
    // The trimmed text is a view into candidate, which lasts for one round of the loop, so the
    // result stores its own copy.
    std::string_view trimmed = utf8::trim_white_space(candidate);
    // A value of white space alone neither names a tenant nor counts as a conflict.
    if (trimmed.empty()) continue;
    if (!result) {
      result = TenantClaim{std::string(trimmed), key, {}};
    } else if (trimmed != result->value) {
      result->conflicting_keys.push_back(key);
    }
  }
  return result;
}

}  // namespace rudivir::auth
