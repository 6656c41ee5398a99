// Tokens cross to and from independent JOSE implementations: PyJWT (with key fixtures from
// python3-cryptography) and the Node package jose (key sets with kid, ES256).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "auth/jwt.h"
#include "core/json.h"
#include "jose/jwk.h"
#include "jose/jws.h"
#include "peer.h"

namespace rudivir::auth {
namespace {

using testing::member;
using testing::str;

const core::Value& fixtures() {
  static const core::Value value = testing::run_python_peer(R"({"mode":"fixtures"})");
  return value;
}

std::string fixture(std::string_view name) { return str(fixtures(), name); }
std::string peer_token(std::string_view alg) { return str(*member(fixtures(), "tokens"), alg); }

JwtConfig hmac_config(Algorithm alg) {
  JwtConfig config = JwtConfig::create(fixture("secret"));
  config.algorithm = alg;
  return config;
}

TEST(JwtInterop, PeerTokensValidateHere) {
  ASSERT_TRUE(fixtures().is_object());
  JwtConfig rs = *JwtConfig::rs256_verify_only(fixture("rsa_public"));
  JwtConfig es = *JwtConfig::es256_verify_only(fixture("ec_public"));
  struct Case {
    std::string alg;
    JwtConfig config;
  };
  const Case cases[] = {{"HS256", hmac_config(Algorithm::HS256)}, {"HS384", hmac_config(Algorithm::HS384)},
                        {"HS512", hmac_config(Algorithm::HS512)}, {"RS256", rs}, {"ES256", es}};
  for (const Case& c : cases) {
    auto claims = c.config.validate_token(peer_token(c.alg));
    ASSERT_TRUE(claims) << c.alg << ": " << claims.error().to_string();
    EXPECT_EQ(claims->sub, "alice");
    EXPECT_EQ(claims->role, "admin");
    EXPECT_EQ(claims->permissions, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(claims->extra.at("jti"), R"("j1")");
  }
  // Expired, not yet valid and future-dated tokens from the peer.
  JwtConfig hs = hmac_config(Algorithm::HS256);
  hs.max_age_secs = 300;
  EXPECT_EQ(hs.validate_token(peer_token("expired")).error().jwt.kind, crypto::jose::JoseError::Kind::Expired);
  EXPECT_EQ(hs.validate_token(peer_token("nbf_future")).error().jwt.kind, crypto::jose::JoseError::Kind::NotYetValid);
  EXPECT_TRUE(hs.validate_token(peer_token("future_iat")));
  // A peer HS384 token is refused by an HS256 configuration with the same secret.
  EXPECT_FALSE(hmac_config(Algorithm::HS256).validate_token(peer_token("HS384")));
}

TEST(JwtInterop, ConfiguredIssuerAndAudienceAreRequired) {
  ASSERT_TRUE(fixtures().is_object());
  JwtConfig open = hmac_config(Algorithm::HS256);
  JwtConfig issuer = hmac_config(Algorithm::HS256).with_issuer("a");
  JwtConfig audience = hmac_config(Algorithm::HS256);
  audience.audience = std::vector<std::string>{"api", "web"};
  JwtConfig both = hmac_config(Algorithm::HS256).with_issuer("a");
  both.audience = std::vector<std::string>{"api"};
  struct Case {
    const JwtConfig* config;
    std::string_view token;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {&open, "HS256", ""},
      {&open, "aud_str_api", ""},
      {&issuer, "iss_a", ""},
      {&issuer, "iss_b", "JWT validation failed: invalid issuer"},
      {&issuer, "HS256", "JWT validation failed: missing required claim: iss"},
      {&audience, "aud_str_api", ""},
      {&audience, "aud_list_api", ""},
      {&audience, "aud_list_other", "JWT validation failed: invalid audience"},
      {&audience, "HS256", "JWT validation failed: missing required claim: aud"},
      {&both, "iss_a_aud_api", ""},
      {&both, "iss_a", "JWT validation failed: missing required claim: aud"},
      {&both, "aud_str_api", "JWT validation failed: missing required claim: iss"},
  };
  for (const Case& c : cases) {
    auto r = c.config->validate_token(peer_token(c.token));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.token << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.token;
      EXPECT_EQ(r.error().to_string(), c.error) << c.token;
    }
  }
  EXPECT_EQ(audience.validate_token(peer_token("aud_str_api"))->aud, (std::vector<std::string>{"api"}));
}

TEST(JwtInterop, TokensMadeHereVerifyInThePeer) {
  ASSERT_TRUE(fixtures().is_object());
  JwtClaims claims = JwtClaims::create("carol").with_role("ops").with_tenant_id("t1");
  claims.permissions = std::vector<std::string>{"x.read"};
  std::string items = "[";
  auto add = [&](std::string_view alg, const JwtConfig& config, const std::string& key) {
    auto token = config.create_token(claims);
    ASSERT_TRUE(token) << alg << ": " << token.error().to_string();
    if (items.size() > 1) items += ',';
    items += fmt::format(R"({{"alg":"{}","token":{},"key":{}}})", alg, core::to_json(core::Value(*token)),
                         core::to_json(core::Value(key)));
  };
  std::string secret = fixture("secret");
  add("HS256", hmac_config(Algorithm::HS256), secret);
  add("HS384", hmac_config(Algorithm::HS384), secret);
  add("HS512", hmac_config(Algorithm::HS512), secret);
  add("RS256", *JwtConfig::rs256_from_pem(fixture("rsa_private_pkcs1"), fixture("rsa_public")), fixture("rsa_public"));
  add("ES256", *JwtConfig::es256_from_pem(fixture("ec_private_sec1"), fixture("ec_public")), fixture("ec_public"));
  items += "]";
  core::Value answer = testing::run_python_peer(R"({"mode":"verify","items":)" + items + "}");
  const core::ValueArray* results = answer.as_array();
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->size(), 5u);
  for (const core::Value& r : *results) {
    ASSERT_EQ(member(r, "ok")->as_bool(), std::optional<bool>(true)) << str(r, "error");
    EXPECT_EQ(str(*member(r, "claims"), "sub"), "carol");
    EXPECT_EQ(str(*member(r, "claims"), "tenant_id"), "t1");
    EXPECT_EQ(str(*member(r, "header"), "typ"), "JWT");
  }
}

TEST(JwtInterop, PeerKeyFixturesAgainstTheKeyChecks) {
  ASSERT_TRUE(fixtures().is_object());
  struct Case {
    std::string pem;
    bool es256;
    std::string error;
  };
  const Case cases[] = {
      {fixture("rsa2047_public"), false, "invalid key material: RSA key 2047 bits below 2048-bit floor"},
      {fixture("rsa_public"), false, ""},
      {fixture("rsa4096_public"), false, ""},
      {fixture("rsa8192_public"), false, "invalid key material: PEM parse failed"},
      {fixture("ec_public"), true, ""},
      {fixture("p384_public"), true, "invalid key material: ES256 requires a P-256 key"},
  };
  for (const Case& c : cases) {
    auto r = c.es256 ? JwtConfig::es256_verify_only(c.pem) : JwtConfig::rs256_verify_only(c.pem);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error);
  }
}

TEST(JwtInterop, KeySetsWithTheNodePeer) {
  if (!testing::node_peer_available()) {
    // The peer comes with scripts/install-deps; under CI its absence is a failure.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "the jose test peer is not installed";
    GTEST_SKIP() << "node or the jose test peer is not installed (scripts/install-deps)";
  }
  // The peer's key set and token verify here.
  core::Value signed_by_peer = testing::run_node_peer(R"({"mode":"sign"})");
  std::string jwks = core::to_json(*member(signed_by_peer, "jwks"));
  auto config = JwtConfig::from_jwks(jwks, Algorithm::ES256);
  ASSERT_TRUE(config) << config.error().to_string();
  auto claims = config->validate_token(str(signed_by_peer, "token"));
  ASSERT_TRUE(claims) << claims.error().to_string();
  EXPECT_EQ(claims->sub, "bob");
  EXPECT_EQ(claims->role, "reader");

  // A key set published here verifies a token signed here, with the kid chosen by the peer.
  auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
  std::string set = R"({"keys":[)" + crypto::jose::public_jwk_json(*key, "here-1") + "]}";
  JwtConfig signer = *JwtConfig::es256_from_pem(key->to_pkcs8_pem(), key->public_pem());
  auto token = crypto::jose::sign_compact(crypto::jose::builtin_crypto_provider(), Algorithm::ES256,
                                          crypto::jose::SigningKey::asymmetric(*signer.encoding_key),
                                          crypto::jose::jwt_header_json(Algorithm::ES256, "here-1"),
                                          JwtClaims::create("dave").to_json());
  ASSERT_TRUE(token);
  core::Value verdict = testing::run_node_peer(R"({"mode":"verify","jwks":)" + set + R"(,"token":)" +
                                               core::to_json(core::Value(*token)) + "}");
  EXPECT_EQ(member(verdict, "ok")->as_bool(), std::optional<bool>(true)) << str(verdict, "error");
  EXPECT_EQ(str(*member(verdict, "payload"), "sub"), "dave");
  EXPECT_EQ(str(*member(verdict, "header"), "kid"), "here-1");
  // And this side reads back its own set the same way.
  EXPECT_EQ(JwtConfig::from_jwks(set, Algorithm::ES256)->validate_token(*token)->sub, "dave");
}

}  // namespace
}  // namespace rudivir::auth
