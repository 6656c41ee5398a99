/*
 * Tests the compact token functions with the built-in provider passed in directly, so the
 * process-wide slot stays untouched, and the reading of key sets into usable public keys.
 * Asymmetric keys are generated on each run, while the HMAC cases use fixed secrets.
 */
#include "jose/jws.h"

#include <gtest/gtest.h>

#include "core/base64url.h"
#include "crypto/hmac_sha2.h"
#include "jose/jwk.h"

namespace rudivir::crypto::jose {
namespace {

TEST(Jws, SplitAtTheLastTwoDots) {
  auto parts = split_compact("a.b.c.d");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->header, "a.b");
  EXPECT_EQ(parts->payload, "c");
  EXPECT_EQ(parts->signature, "d");
  EXPECT_EQ(parts->signing_input, "a.b.c");
  EXPECT_FALSE(split_compact("a.b"));
  EXPECT_FALSE(split_compact("abc"));
  // Two dots are enough for the splitter: all three segments are empty here, and refusing them is
  // left to the header and signature steps.
  EXPECT_TRUE(split_compact(".."));
}

TEST(Jws, HeaderReading) {
  // Encodes the JSON first, so the cases below fail or pass on their content and not on the
  // encoding.
  auto header = [](std::string_view json) { return read_header(core::base64url_encode(json)); };
  auto h = header(R"({"alg":"ES256","kid":"k1","typ":"JWT","x":[1]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->alg, "ES256");
  EXPECT_EQ(h->kid, "k1");
  // In order: no alg, alg not a string, kid not a string, JSON that is not an object, and JSON
  // that is cut off.
  for (std::string_view bad : {R"({"kid":"k"})", R"({"alg":5})", R"({"alg":"HS256","kid":1})", "[]", "{"}) {
    EXPECT_FALSE(header(bad)) << bad;
  }
  EXPECT_FALSE(read_header("e30="));  // padded base64url is refused
  EXPECT_EQ(jwt_header_json(Algorithm::HS256), R"({"typ":"JWT","alg":"HS256"})");
  EXPECT_EQ(jwt_header_json(Algorithm::ES256, "a\"b"), R"({"typ":"JWT","alg":"ES256","kid":"a\"b"})");
}

TEST(Jws, HmacRoundTripAndAlgorithmPinning) {
  const CryptoProvider& p = builtin_crypto_provider();
  ByteView key = as_bytes("0123456789abcdef0123456789abcdef");
  for (Algorithm alg : {Algorithm::HS256, Algorithm::HS384, Algorithm::HS512}) {
    auto token = sign_compact(p, alg, SigningKey::hmac(key), jwt_header_json(alg), R"({"sub":"x"})");
    ASSERT_TRUE(token);
    EXPECT_EQ(verify_compact(p, *token, alg, VerifyingKey::hmac(key)), R"({"sub":"x"})");
    // Picks an algorithm that differs from alg in every round: HS512 for HS256, and HS256 for the
    // other two.
    Algorithm other = alg == Algorithm::HS256 ? Algorithm::HS512 : Algorithm::HS256;
    // The key is the right one, so the error must come from comparing the header's alg, before a
    // MAC is computed.
    EXPECT_EQ(verify_compact(p, *token, other, VerifyingKey::hmac(key)).error().kind, JoseError::Kind::InvalidAlgorithm);
    EXPECT_EQ(verify_compact(p, *token, alg, VerifyingKey::hmac(as_bytes("other"))).error().kind,
              JoseError::Kind::InvalidSignature);
  }
  // The empty secret neither signs nor verifies, even a token whose MAC was made with it.
  EXPECT_EQ(sign_compact(p, Algorithm::HS256, SigningKey::hmac({}), "{}", "{}").error().kind, JoseError::Kind::InvalidKey);
  // Builds the token by hand because sign_compact refuses an empty secret, as the line above
  // shows.
  std::string input = core::base64url_encode(std::string_view("{\"alg\":\"HS256\"}")) + "." + core::base64url_encode(std::string_view("{}"));
  Sha2Mac mac = hmac_sha2(Sha2::Sha256, {}, as_bytes(input));
  std::string forged = input + "." + core::base64url_encode(mac.view());
  // The MAC in this token is correct for the empty secret, so InvalidKey, and not success, proves
  // that the secret is refused before the MACs are compared.
  EXPECT_EQ(verify_compact(p, forged, Algorithm::HS256, VerifyingKey::hmac({})).error().kind, JoseError::Kind::InvalidKey);
}

TEST(Jwk, PublicKeysFromKeySets) {
  auto ec = generate_ec_key(EcCurve::P256);
  auto rsa = generate_rsa_key(2048);
  // The order in the array matters below: 0 is the EC key, 1 the RSA key, 2 the oct key and 3 the
  // OKP key. The last two have no kid.
  auto set = read_jwk_set(R"({"keys":[)" + public_jwk_json(*ec, "e") + "," + public_jwk_json(*rsa, "r") +
                          R"(,{"kty":"oct","k":"AAAA"},{"kty":"OKP","crv":"Ed25519","x":"AAAA","use":"sig"}]})");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 4u);
  EXPECT_EQ(find_jwk_by_kid(*set, "r"), &(*set)[1]);
  EXPECT_EQ(find_jwk_by_kid(*set, "R"), nullptr);
  auto ec_key = jwk_public_key((*set)[0]);
  ASSERT_TRUE(ec_key);
  // Signs with the original private key and verifies with the key rebuilt from JSON, which shows
  // that the public point survived the round trip.
  auto sig = sign(*ec, SignatureScheme::EcdsaP256Sha256, as_bytes("m"));
  EXPECT_TRUE(verify(*ec_key, SignatureScheme::EcdsaP256Sha256, as_bytes("m"), *sig));
  EXPECT_TRUE(jwk_public_key((*set)[1]));
  // An oct key is read as part of the set but is symmetric, so it has no public key to give.
  EXPECT_FALSE(jwk_public_key((*set)[2]));
  // These sets fail for an EC key without y, a kid that is a number, and a "keys" member that is
  // not an array.
  EXPECT_FALSE(read_jwk_set(R"({"keys":[{"kty":"EC","crv":"P-256","x":"AA"}]})"));
  EXPECT_FALSE(read_jwk_set(R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB","kid":7}]})"));
  EXPECT_FALSE(read_jwk_set(R"({"keys":{}})"));
}

}  // namespace
}  // namespace rudivir::crypto::jose
