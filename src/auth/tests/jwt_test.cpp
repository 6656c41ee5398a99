#include "auth/jwt.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base64url.h"
#include "jose/jws.h"

namespace rudivir::auth {
namespace {

namespace jose = crypto::jose;

const std::string kSecret(32, 'k');
constexpr std::uint64_t kNow = 1'700'000'000;

// A token over arbitrary header and claims texts, signed with `secret` under HS256.
std::string hs256(std::string_view payload, std::string_view secret = kSecret,
                  std::string_view header = R"({"typ":"JWT","alg":"HS256"})") {
  auto token = jose::sign_compact(jose::builtin_crypto_provider(), Algorithm::HS256,
                                  jose::SigningKey::hmac(crypto::as_bytes(secret)), header, payload);
  EXPECT_TRUE(token.has_value());
  return *token;
}

std::string claims_json(std::string_view extra_members = {}, std::uint64_t exp = kNow + 600, std::uint64_t iat = kNow) {
  return fmt::format(R"({{"sub":"alice","exp":{},"iat":{}{}}})", exp, iat, extra_members);
}

std::string segment(std::string_view token, int index) {
  auto parts = jose::split_compact(token);
  std::string_view s = index == 0 ? parts->header : parts->payload;
  return *core::base64url_decode(s);
}

std::string error_text(const std::expected<JwtClaims, AuthError>& r) {
  return r ? std::string("<accepted>") : r.error().to_string();
}

struct Keys {
  crypto::PrivateKey rsa = *crypto::generate_rsa_key(2048);
  crypto::PrivateKey ec = *crypto::generate_ec_key(crypto::EcCurve::P256);
  crypto::PrivateKey p384 = *crypto::generate_ec_key(crypto::EcCurve::P384);
};
const Keys& keys() {
  static const Keys k;
  return k;
}

TEST(JwtConfig, SecretLengthIsCountedInBytesAndNamesTheAlgorithm) {
  JwtConfig config = JwtConfig::create(std::string(31, 'x'));
  ASSERT_FALSE(config.validate());
  EXPECT_EQ(config.validate().error().to_string(), "JWT secret too weak: must be at least 32 bytes for HS256");
  config.algorithm = Algorithm::HS512;
  EXPECT_EQ(config.validate().error().to_string(), "JWT secret too weak: must be at least 32 bytes for HS512");
  EXPECT_TRUE(JwtConfig::create(std::string(32, 'x')).validate());
  std::string eleven_wide;
  for (int i = 0; i < 11; ++i) eleven_wide += "\u20ac";  // three bytes each
  EXPECT_TRUE(JwtConfig::create(eleven_wide).validate());
}

TEST(JwtConfig, KeySetTextsAndTheirErrors) {
  std::string p256 = crypto::jose::public_jwk_json(keys().ec, "k1");
  auto set_of = [&](std::size_t n) {
    std::string out = R"({"keys":[)";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + p256;
    return out + "]}";
  };
  struct Case {
    std::string text;
    Algorithm alg;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"not json", Algorithm::HS256, "invalid key material: JWKS verification requires algorithm RS256 or ES256"},
      {R"({"keys":[]})", Algorithm::ES256, "JWKS error: JWKS contains no keys"},
      {"not json", Algorithm::ES256, "JWKS error: failed to parse JWKS JSON"},
      {set_of(1) + " {}", Algorithm::ES256, "JWKS error: failed to parse JWKS JSON"},
      {R"({"keys":[{"kty":"XYZ"}]})", Algorithm::ES256, "JWKS error: failed to parse JWKS JSON"},
      {R"({"keys":[{"kty":"RSA","n":"AQAB"}]})", Algorithm::RS256, "JWKS error: failed to parse JWKS JSON"},
      {set_of(1) + " \n", Algorithm::ES256, ""},
      {set_of(64), Algorithm::ES256, ""},
      {set_of(65), Algorithm::ES256, "JWKS error: JWKS carries 65 keys, exceeding the 64-key cap"},
  };
  for (const Case& c : cases) {
    auto config = JwtConfig::from_jwks(c.text, c.alg);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << c.text.substr(0, 60) << ": " << config.error().to_string();
      EXPECT_TRUE(config->validate());
      EXPECT_TRUE(config->secret.empty());
    } else {
      ASSERT_FALSE(config) << c.text.substr(0, 60);
      EXPECT_EQ(config.error().to_string(), c.error);
    }
  }
}

TEST(JwtConfig, PublicKeyChecks) {
  std::string rsa_pub = keys().rsa.public_pem();
  std::string ec_pub = keys().ec.public_pem();
  std::string p384_pub = keys().p384.public_pem();
  EXPECT_TRUE(check_rsa_public_key(rsa_pub));
  EXPECT_TRUE(check_es256_public_key(ec_pub));
  for (const std::string& wrong : {p384_pub, rsa_pub, std::string("not pem")}) {
    auto r = check_es256_public_key(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid key material: ES256 requires a P-256 key");
  }
  for (const std::string& wrong : {ec_pub, std::string("not pem")}) {
    auto r = check_rsa_public_key(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid key material: PEM parse failed");
  }
  // The same key under a PKCS#1 label is refused: only SubjectPublicKeyInfo is read.
  std::string pkcs1 = rsa_pub;
  pkcs1.replace(pkcs1.find("PUBLIC KEY"), 10, "RSA PUBLIC KEY");
  pkcs1.replace(pkcs1.rfind("PUBLIC KEY"), 10, "RSA PUBLIC KEY");
  EXPECT_FALSE(check_rsa_public_key(pkcs1));
}

TEST(JwtConfig, ShapesAndWhatTheyCanDo) {
  auto verify_only = JwtConfig::rs256_verify_only(keys().rsa.public_pem());
  ASSERT_TRUE(verify_only);
  EXPECT_TRUE(verify_only->validate());
  auto issue = verify_only->create_token(JwtClaims::create("alice"));
  ASSERT_FALSE(issue);
  EXPECT_EQ(issue.error().kind, AuthError::Kind::NoSigningKey);

  JwtConfig bare;
  bare.algorithm = Algorithm::ES256;
  EXPECT_EQ(bare.validate().error().to_string(), "no verifying key configured for the selected algorithm");
  EXPECT_EQ(bare.create_token(JwtClaims::create("a")).error().kind, AuthError::Kind::NoVerifyingKey);

  auto ec = JwtConfig::es256_from_pem(keys().ec.to_pkcs8_pem(), keys().ec.public_pem());
  ASSERT_TRUE(ec) << ec.error().to_string();
  auto token = ec->create_token(JwtClaims::create("alice"));
  ASSERT_TRUE(token);
  EXPECT_EQ(ec->validate_token(*token)->sub, "alice");
  // A verify-only copy of the public half takes the token; a key of another pair does not.
  EXPECT_TRUE(JwtConfig::es256_verify_only(keys().ec.public_pem())->validate_token(*token));
  auto other = crypto::generate_ec_key(crypto::EcCurve::P256);
  EXPECT_EQ(JwtConfig::es256_verify_only(other->public_pem())->validate_token(*token).error().kind,
            AuthError::Kind::JwtValidation);
  // An HS256 token never passes an asymmetric configuration, whatever its signature.
  std::string hs = hs256(claims_json());
  EXPECT_EQ(ec->validate_token(hs).error().kind, AuthError::Kind::JwtValidation);
}

TEST(JwtConfig, FailedPemConstructorWipesThePrivateText) {
  std::string private_pem = keys().ec.to_pkcs8_pem();
  std::size_t size = private_pem.size();
  auto failed = JwtConfig::es256_from_pem(std::move(private_pem), keys().p384.public_pem());
  ASSERT_FALSE(failed);
  ASSERT_EQ(private_pem.size(), size);  // NOLINT: the call wipes in place, it does not move
  EXPECT_EQ(private_pem.find_first_not_of('\0'), std::string::npos);

  std::string rsa_private = keys().rsa.to_pkcs8_pem();
  auto built = JwtConfig::rs256_from_pem(std::move(rsa_private), keys().rsa.public_pem());
  ASSERT_TRUE(built);
  EXPECT_EQ(rsa_private.find_first_not_of('\0'), std::string::npos);  // NOLINT

  std::string garbage = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto unreadable = JwtConfig::rs256_from_pem(std::move(garbage), keys().rsa.public_pem());
  EXPECT_EQ(unreadable.error().to_string(), "invalid key material: PEM parse failed");
  EXPECT_EQ(garbage.find_first_not_of('\0'), std::string::npos);  // NOLINT
}

TEST(JwtConfig, KeyFromSetFitsAlgorithm) {
  auto jwk_of = [](std::string_view json) { return (*crypto::jose::read_jwk_set(fmt::format(R"({{"keys":[{}]}})", json)))[0]; };
  std::string ec = crypto::jose::public_jwk_json(keys().ec);
  std::string p384 = crypto::jose::public_jwk_json(keys().p384);
  std::string rsa = crypto::jose::public_jwk_json(keys().rsa);
  std::string enc = ec.substr(0, ec.size() - 1) + R"(,"use":"enc"})";
  std::string sig = ec.substr(0, ec.size() - 1) + R"(,"use":"sig"})";
  struct Case {
    std::string jwk;
    Algorithm alg;
    std::string error;
  };
  const Case cases[] = {
      {ec, Algorithm::ES256, ""},
      {sig, Algorithm::ES256, ""},
      {p384, Algorithm::ES256, ""},  // the curve is checked when the key is built, not here
      {rsa, Algorithm::PS512, ""},
      {enc, Algorithm::ES256, "JWKS error: JWKS key selected by kid is not marked for signature use ('use' != 'sig')"},
      {rsa, Algorithm::ES256, "JWKS error: JWKS key type is incompatible with token header algorithm ES256"},
      {ec, Algorithm::RS256, "JWKS error: JWKS key type is incompatible with token header algorithm RS256"},
      {R"({"kty":"oct","k":"AAAA"})", Algorithm::HS256,
       "JWKS error: JWKS key type is incompatible with token header algorithm HS256"},
  };
  for (const Case& c : cases) {
    auto r = check_jwk_for_alg(jwk_of(c.jwk), c.alg);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error) << c.jwk;
  }
}

TEST(JwtClaims, CreateAndTheirTokenForm) {
  JwtClaims claims = JwtClaims::create_at("alice", kNow);
  EXPECT_EQ(claims.exp, kNow + 3600);
  JwtConfig config = JwtConfig::create(kSecret);
  auto token = config.create_token(claims);
  ASSERT_TRUE(token);
  EXPECT_EQ(segment(*token, 0), R"({"typ":"JWT","alg":"HS256"})");
  EXPECT_EQ(segment(*token, 1), fmt::format(R"({{"sub":"alice","exp":{},"iat":{}}})", kNow + 3600, kNow));
  auto with_role = config.create_token(JwtClaims::create_at("alice", kNow).with_role("admin"));
  EXPECT_EQ(segment(*with_role, 1), fmt::format(R"({{"sub":"alice","role":"admin","exp":{},"iat":{}}})", kNow + 3600, kNow));

  JwtClaims full = JwtClaims::create_at("bob", kNow).with_role("r").with_tenant_id("t").with_issuer("i");
  full.aud = std::vector<std::string>{"x"};
  full.permissions = std::vector<std::string>{"p.read"};
  full.extra["zeta"] = R"({"n":[1,2]})";
  full.extra["alpha"] = "18446744073709551615";
  auto back = config.validate_token_at(*config.create_token(full), kNow);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(segment(*config.create_token(full), 1),
            fmt::format(R"({{"sub":"bob","role":"r","tenant_id":"t","exp":{},"iat":{},"iss":"i","aud":["x"],)"
                        R"("permissions":["p.read"],"alpha":18446744073709551615,"zeta":{{"n":[1,2]}}}})",
                        kNow + 3600, kNow));

  JwtConfig other = JwtConfig::create(std::string(32, 'o'));
  EXPECT_EQ(other.validate_token_at(*token, kNow).error().kind, AuthError::Kind::JwtValidation);
}

TEST(JwtClaims, WeakSecretRefusedBeforeTheTokenIsRead) {
  JwtConfig weak = JwtConfig::create(std::string(31, 'w'));
  weak.algorithm = Algorithm::HS384;
  EXPECT_EQ(weak.create_token(JwtClaims::create("a")).error().to_string(),
            "JWT secret too weak: must be at least 32 bytes for HS384");
  EXPECT_EQ(weak.validate_token("not a token").error().to_string(),
            "JWT secret too weak: must be at least 32 bytes for HS384");
}

TEST(JwtClaims, ValidationRules) {
  JwtConfig config = JwtConfig::create(kSecret);
  JwtConfig with_issuer = JwtConfig::create(kSecret).with_issuer("a");
  JwtConfig aged = JwtConfig::create(kSecret);
  aged.max_age_secs = 300;
  JwtConfig with_audience = JwtConfig::create(kSecret);
  with_audience.audience = std::vector<std::string>{"api", "web"};
  JwtConfig requiring = JwtConfig::create(kSecret);
  requiring.required_claims = {"iss", "custom"};

  struct Case {
    const char* name;
    const JwtConfig* config;
    std::string token;
    std::string error;  // prefix of the rendered error; empty: accepted
  };
  const Case cases[] = {
      {"exp 60s past (leeway)", &config, hs256(claims_json({}, kNow - 60)), ""},
      {"exp 61s past", &config, hs256(claims_json({}, kNow - 61)), "JWT validation failed: expired signature"},
      {"no iat", &config, hs256(fmt::format(R"({{"sub":"a","exp":{}}})", kNow + 10)), "JWT validation failed: invalid claims"},
      {"aud as a string", &config, hs256(claims_json(R"(,"aud":"x")")), ""},
      {"aud a number", &config, hs256(claims_json(R"(,"aud":7)")), "JWT validation failed: invalid claims"},
      {"exp negative", &config, hs256(R"({"sub":"a","exp":-1,"iat":1})"), "JWT validation failed: invalid claims"},
      {"exp fraction", &config, hs256(R"({"sub":"a","exp":1.5,"iat":1})"), "JWT validation failed: invalid claims"},
      {"sub twice", &config, hs256(claims_json(R"(,"sub":"b")")), "JWT validation failed: invalid claims"},
      {"role null", &config, hs256(claims_json(R"(,"role":null)")), ""},
      {"trailing text", &config, hs256(claims_json() + "x"), "JWT validation failed: invalid claims"},
      {"nbf in the past", &config, hs256(claims_json(fmt::format(R"(,"nbf":{})", kNow - 5))), ""},
      {"nbf within leeway", &config, hs256(claims_json(fmt::format(R"(,"nbf":{})", kNow + 60))), ""},
      {"nbf beyond leeway", &config, hs256(claims_json(fmt::format(R"(,"nbf":{})", kNow + 61))),
       "JWT validation failed: not yet valid"},
      {"header alg differs", &config, hs256(claims_json(), kSecret, R"({"typ":"JWT","alg":"HS512"})"),
       "JWT validation failed: invalid algorithm"},
      {"alg none", &config, hs256(claims_json(), kSecret, R"({"alg":"none"})"), "JWT validation failed: invalid algorithm"},
      {"bad signature", &config, hs256(claims_json()) + "A", "JWT validation failed"},
      {"two segments", &config, "a.b", "JWT validation failed: invalid token"},
      {"issuer b", &with_issuer, hs256(claims_json(R"(,"iss":"b")")), "JWT validation failed: invalid issuer"},
      {"issuer a", &with_issuer, hs256(claims_json(R"(,"iss":"a")")), ""},
      {"no iss", &with_issuer, hs256(claims_json()), "JWT validation failed: missing required claim: iss"},
      {"iss null", &with_issuer, hs256(claims_json(R"(,"iss":null)")), "JWT validation failed: missing required claim: iss"},
      {"age 300", &aged, hs256(claims_json({}, kNow + 10, kNow - 300)), ""},
      {"age 301", &aged, hs256(claims_json({}, kNow + 10, kNow - 301)), "token too old: age 301s exceeds max 300s"},
      {"iat in the future", &aged, hs256(claims_json({}, kNow + 10, kNow + 999)), ""},
      {"audience shared", &with_audience, hs256(claims_json(R"(,"aud":["x","web"])")), ""},
      {"audience other", &with_audience, hs256(claims_json(R"(,"aud":["x"])")), "JWT validation failed: invalid audience"},
      {"audience empty", &with_audience, hs256(claims_json(R"(,"aud":[])")), "JWT validation failed: invalid audience"},
      {"no aud", &with_audience, hs256(claims_json()), "JWT validation failed: missing required claim: aud"},
      {"audience a shared string", &with_audience, hs256(claims_json(R"(,"aud":"web")")), ""},
      {"audience another string", &with_audience, hs256(claims_json(R"(,"aud":"x")")), "JWT validation failed: invalid audience"},
      {"required iss missing", &requiring, hs256(claims_json()), "JWT validation failed: missing required claim: iss"},
      {"required iss present", &requiring, hs256(claims_json(R"(,"iss":"z")")), ""},
  };
  for (const Case& c : cases) {
    auto r = c.config->validate_token_at(c.token, kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << error_text(r);
    } else {
      EXPECT_TRUE(error_text(r).starts_with(c.error)) << c.name << ": " << error_text(r);
    }
  }
  auto aged_out = aged.validate_token_at(hs256(claims_json({}, kNow + 10, kNow - 301)), kNow);
  EXPECT_EQ(aged_out.error().kind, AuthError::Kind::TokenTooOld);
  EXPECT_EQ(aged_out.error().age, 301u);
  auto nbf = config.validate_token_at(hs256(claims_json(fmt::format(R"(,"nbf":{})", kNow - 5))), kNow);
  EXPECT_EQ(nbf->extra.at("nbf"), std::to_string(kNow - 5));
}

TEST(JwtClaims, KeySetSelectsByKid) {
  std::string jwks = fmt::format(R"({{"keys":[{},{},{}]}})", crypto::jose::public_jwk_json(keys().rsa, "r1"),
                                 crypto::jose::public_jwk_json(keys().ec, "e1"), crypto::jose::public_jwk_json(keys().p384, "p384"));
  auto config = JwtConfig::from_jwks(jwks, Algorithm::ES256);
  ASSERT_TRUE(config);
  auto sign = [](const crypto::PrivateKey& key, Algorithm alg, std::optional<std::string_view> kid) {
    return *jose::sign_compact(jose::builtin_crypto_provider(), alg, jose::SigningKey::asymmetric(key),
                               jose::jwt_header_json(alg, kid), claims_json());
  };
  auto good = config->validate_token_at(sign(keys().ec, Algorithm::ES256, "e1"), kNow);
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ(good->sub, "alice");
  struct Case {
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {sign(keys().ec, Algorithm::ES256, std::nullopt),
       "JWKS error: token header has no 'kid'; cannot select a JWKS verification key"},
      {sign(keys().ec, Algorithm::ES256, "gone"),
       "JWKS error: no JWKS key matches kid 'gone' (key rotation? re-fetch the JWKS and retry)"},
      {"no-dots-at-all", "JWKS error: token header parse failed"},
      {"%%%.e30.sig", "JWKS error: token header parse failed"},
      {sign(keys().ec, Algorithm::ES256, "r1"), "JWKS error: JWKS key type is incompatible with token header algorithm ES256"},
      {sign(keys().ec, Algorithm::ES256, "p384"), "JWT validation failed"},
      {sign(keys().rsa, Algorithm::RS256, "e1"), "JWT validation failed: invalid algorithm"},
  };
  for (const Case& c : cases) {
    auto r = config->validate_token_at(c.token, kNow);
    EXPECT_TRUE(error_text(r).starts_with(c.error)) << error_text(r);
  }
  EXPECT_EQ(config->create_token(JwtClaims::create("x")).error().kind, AuthError::Kind::NoSigningKey);

  auto bad_point = JwtConfig::from_jwks(
      R"({"keys":[{"kty":"EC","crv":"P-256","kid":"bad","x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","y":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]})",
      Algorithm::ES256);
  ASSERT_TRUE(bad_point);
  EXPECT_EQ(error_text(bad_point->validate_token_at(sign(keys().ec, Algorithm::ES256, "bad"), kNow)),
            "JWKS error: failed to build decoding key from JWK 'bad'");
}

TEST(JwtClaims, TenantResolution) {
  auto claims = [](std::optional<std::string> tenant_id, std::map<std::string, std::string, std::less<>> extra) {
    JwtClaims c = JwtClaims::create_at("s", kNow);
    c.tenant_id = std::move(tenant_id);
    c.extra = std::move(extra);
    return c.resolve_tenant();
  };
  auto acme = claims("  acme  ", {{"org", R"("acme")"}});
  ASSERT_TRUE(acme);
  EXPECT_EQ(*acme, (TenantClaim{"acme", "tenant_id", {}}));
  EXPECT_EQ(*claims(std::nullopt, {{"tenant", R"("")"}, {"org", R"("beta")"}}), (TenantClaim{"beta", "org", {}}));
  EXPECT_EQ(*claims("a", {{"tenant", R"("b")"}, {"org", R"("a")"}}), (TenantClaim{"a", "tenant_id", {"tenant"}}));
  EXPECT_FALSE(claims(std::nullopt, {{"tenant", "7"}}));
  EXPECT_FALSE(claims(" ", {{"org", "null"}}));
  EXPECT_EQ(*claims(std::nullopt, {{"tenant", R"(" \u00e9t\u00e9 ")"}}), (TenantClaim{"\u00e9t\u00e9", "tenant", {}}));
}

}  // namespace
}  // namespace rudivir::auth
