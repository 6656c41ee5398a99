/*
 * Tests for issuing, validating, refreshing and revoking JWTs, opaque tokens and API keys, and for
 * the key checks and token store beneath them. Helpers sign HS256 tokens over arbitrary text and
 * rewrite ES256 signatures, so validation also meets tokens the manager would not issue itself.
 * Key pairs and foreign tokens come from a Python peer process that takes a JSON request and
 * answers in JSON; its fixtures are fetched once and shared. Expiry cases are set relative to the
 * current clock, and most reasons and error messages are compared literally.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "auth/tests/peer.h"
#include "core/base64url.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record.h"
#include "crypto/hmac.h"
#include "enterprise/tokens/token_manager.h"

namespace rudivir::enterprise {
namespace {

using core::Value;
using Status = TokenValidation::Status;

// Shared by the managers and the signing helper, so a hand-made token passes the MAC check unless
// a test signs it with something else.
const std::string kSecret = "0123456789abcdef0123456789abcdef-secret";

// The script is found through the source directory fixed at build time, so these tests need the
// source tree and a system Python when they run. The mode field of the request selects fixtures,
// decode or encode.
core::Value run_token_peer(const std::string& request) {
  return auth::testing::run_peer(
      "/usr/bin/python3 " + std::string(RUDIVIR_SOURCE_DIR) + "/src/enterprise/tests/peers/token_peer.py", request);
}

// The static runs the peer on first use and keeps the reply for the life of the process. Private
// and public keys fetched by separate calls therefore belong to the same pair.
const core::Value& fixtures() {
  static const core::Value value = run_token_peer(R"({"mode":"fixtures"})");
  return value;
}
// The name must be a string member of the reply, since nothing is checked on the way. Tests that
// depend on many fixtures first assert that the reply is an object.
std::string fixture(std::string_view name) { return std::string(*fixtures().as_object()->get(name)->as_str()); }

TokenClaims claims(std::string subject) { return TokenClaims{std::move(subject), {}, std::nullopt, std::nullopt, {}}; }

// Takes the text between the first and second dot and decodes it. For "hh.pp.ss" the dots are at 2
// and 5, so 5 - 2 - 1 = 2 characters are cut from position 3. The token must have both dots and a
// valid middle part.
std::string payload_json(std::string_view token) {
  std::size_t a = token.find('.');
  std::size_t b = token.find('.', a + 1);
  return *core::base64url_decode(token.substr(a + 1, b - a - 1));
}

// An HS256 token over `payload` signed with `secret`, header as given.
std::string hs256(std::string_view header, std::string_view payload, std::string_view secret) {
  // The MAC covers the encoded header, the dot and the encoded payload. Neither text is parsed, so
  // a test can sign a payload that is not JSON or a header that names another algorithm.
  std::string t = core::base64url_encode(header) + "." + core::base64url_encode(payload);
  auto mac = crypto::hmac_sha256(secret, t);
  return t + "." + core::base64url_encode(std::span<const std::uint8_t>(mac.data(), mac.size()));
}

TEST(TokenManagerTest, Hs256FormAndPayloadOrder) {
  TokenManager m(TokenConfig::hs256(kSecret).with_issuer("conf-iss"));
  auto rec = m.create_jwt(claims("u"), {});
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_TRUE(rec->value.starts_with("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."));
  std::string payload = payload_json(rec->value);
  // The pattern pins the field order as well as the contents: a missing audience is written as
  // null, and empty scopes and custom claims are written rather than left out. The jti must have
  // the form of a version 4 UUID.
  EXPECT_TRUE(std::regex_match(
      payload, std::regex(R"(\{"jti":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)"
                          R"("sub":"u","iss":"conf-iss","aud":null,"scopes":\[\],"custom":\{\},"iat":\d+,"exp":\d+\})")))
      << payload;
  auto p = core::record_from_json<JwtPayload>(payload);
  // With no lifetime given, the default of 3600 seconds applies.
  EXPECT_EQ(*p->exp - p->iat, 3600);
  EXPECT_FALSE(rec->claims.issuer.has_value());  // the configured issuer is not copied into the record
  EXPECT_EQ(rec->token_type, TokenKind::Jwt);

  auto v = m.validate(rec->value);
  ASSERT_EQ(v.status, Status::Valid) << v.reason;
  EXPECT_EQ(v.claims.subject, "u");
  // Validation reads the claims from the signed payload, so the configured issuer appears here
  // although the record lacks it.
  EXPECT_EQ(v.claims.issuer, "conf-iss");
  EXPECT_EQ(v.jti, p->jti);
}

TEST(TokenManagerTest, LifetimesOpaqueAndApiKeys) {
  TokenManager m(TokenConfig::hs256(kSecret));
  std::int64_t now = core::Timestamp::now().secs;
  // When both a duration and an absolute time are given, the absolute time wins: the expiry is now
  // + 500, not now + 10.
  auto both = m.create_opaque(claims("u"), TokenLifetime{std::chrono::seconds(10), now + 500});
  EXPECT_EQ(both->expires_at->secs, now + 500);
  EXPECT_TRUE(std::regex_match(both->value, std::regex("[0-9a-f]{64}")));
  auto key = m.create_api_key(claims("u"), {});
  EXPECT_TRUE(std::regex_match(key->value, std::regex("rudivir_[0-9a-f]{64}")));
  // Extreme lifetimes must be reported as errors and not wrap round into some other expiry. The
  // absolute time and the duration have separate checks and messages.
  EXPECT_EQ(m.create_opaque(claims("u"), TokenLifetime{std::nullopt, INT64_MAX}).error().message(),
            "Token error: invalid exp timestamp: 9223372036854775807");
  EXPECT_EQ(m.create_opaque(claims("u"), TokenLifetime{std::chrono::seconds(INT64_MAX / 2), std::nullopt})
                .error()
                .message(),
            "Token error: token expiry overflow: ttl too large");
  // A negative duration is accepted and yields a token that has already expired, which gives the
  // test an expired JWT without waiting.
  auto past = m.create_jwt(claims("u"), TokenLifetime{std::chrono::seconds(-5), std::nullopt});
  EXPECT_EQ(m.validate(past->value).status, Status::Expired);
  auto past_opaque = m.create_opaque(claims("u"), TokenLifetime{std::nullopt, now - 3600});
  EXPECT_EQ(m.validate(past_opaque->value).status, Status::Expired);  // found through get, not "not found"

  TokenManager dotted(TokenConfig::hs256(kSecret).with_api_key_prefix("a.b"));
  // The prefix is only refused when a key is created. Validation tells JWTs by their dots, so a
  // key containing one would be parsed as a JWT instead of being looked up.
  EXPECT_EQ(dotted.create_api_key(claims("u"), {}).error().message(),
            "Token error: invalid api_key_prefix: must not contain '.' (would mis-route to the JWT branch)");
  TokenManager empty_prefix(TokenConfig::hs256(kSecret).with_api_key_prefix(""));
  EXPECT_EQ(empty_prefix.create_api_key(claims("u"), {})->value.size(), 64u);
}

TEST(TokenManagerTest, RefreshRevokeAndRotation) {
  TokenManager m(TokenConfig::hs256(kSecret));
  std::int64_t now = core::Timestamp::now().secs;
  // Even an expired opaque token can be refreshed. Without rotation its value stays the same and
  // only the stored expiry moves, to at least 7200 seconds from now, so it validates again.
  auto old = m.create_opaque(claims("u"), TokenLifetime{std::nullopt, now - 3600});
  auto refreshed = m.refresh(old->value);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->value, old->value);
  EXPECT_GE(refreshed->expires_at->secs, now + 7200);
  EXPECT_EQ(m.validate(old->value).status, Status::Valid);

  auto jwt = m.create_jwt(claims("u"), {});
  // A JWT carries its expiry inside the signed text, so it cannot be extended in place and the
  // refresh is refused. The message is checked by length only: 244 characters after the prefix.
  auto refused = m.refresh(jwt->value);
  EXPECT_EQ(refused.error().message().size(), 244u + std::string("Token error: ").size());
  EXPECT_EQ(m.refresh("nope").error().message(), "Token error: token not found for refresh");
  ASSERT_TRUE(m.revoke(old->value));
  EXPECT_TRUE(m.is_revoked(old->value));
  // A revoked token is still known to the store, so its message differs from the one for a token
  // that was never stored.
  EXPECT_EQ(m.refresh(old->value).error().message(), "Token error: cannot refresh a revoked token");
  EXPECT_EQ(m.validate(old->value).status, Status::Revoked);

  TokenManager rot(TokenConfig::hs256(kSecret).with_rotation_policy(RotationPolicy::OnRefresh));
  TokenClaims c = claims("svc");
  c.scopes = {"a"};
  auto key = rot.create_api_key(c, {});
  // With rotation a refresh issues a new value of the same kind, carries the scopes over and
  // revokes the old one.
  auto next = rot.refresh(key->value);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->value, key->value);
  EXPECT_TRUE(next->value.starts_with("rudivir_"));
  EXPECT_EQ(next->claims.scopes, std::vector<std::string>{"a"});
  EXPECT_TRUE(rot.is_revoked(key->value));
  auto jwt2 = rot.create_jwt(claims("u"), {});
  // Rotation replaces the token instead of changing it, so a JWT can be refreshed here although it
  // was refused above.
  EXPECT_TRUE(rot.refresh(jwt2->value).has_value());
}

TEST(TokenManagerTest, Hs256ValidationReasons) {
  TokenManager m(TokenConfig::hs256(kSecret));
  std::int64_t now = core::Timestamp::now().secs;
  // Expires in 100 seconds and has no jti, so the rows below fail for the reason they name and not
  // because of age.
  const std::string good = R"({"sub":"u","iat":1,"exp":)" + std::to_string(now + 100) + "}";
  const std::string header = R"({"alg":"none"})";
  auto valid = m.validate(hs256(header, good, kSecret));  // only the MAC decides
  EXPECT_EQ(valid.status, Status::Valid);
  // An HS256 payload without a jti gives an empty string, while the RS256 path in the interop test
  // leaves the jti unset.
  EXPECT_EQ(valid.jti, "");
  struct Row {
    std::string token, reason;
  };
  std::string signed_good = hs256(header, good, kSecret);
  // The rows follow the order of the checks: number of parts, signature encoding, MAC, then
  // payload JSON. Text without a dot is taken for an opaque token and looked up in the store. The
  // last two rows carry a correct signature, because the payload is parsed only after the MAC
  // holds. Column 11 is the closing brace of the 11-character payload.
  const std::vector<Row> rows = {
      {"", "empty token"},
      {"abc", "token not found"},
      {"a.b", "malformed JWT: expected 3 parts"},
      {"a.b.c.d", "malformed JWT: expected 3 parts"},
      {"a..AA", "invalid signature"},  // empty middle part reaches the MAC check
      {signed_good + "=", "invalid signature encoding"},
      {hs256(header, good, "another secret of sufficient length!!"), "invalid signature"},
      {hs256(header, "not json", kSecret), "invalid payload JSON: expected ident at line 1 column 2"},
      {hs256(header, R"({"sub":"u"})", kSecret), "invalid payload JSON: missing field `iat` at line 1 column 11"},
  };
  for (const auto& r : rows) {
    auto v = m.validate(r.token);
    EXPECT_EQ(v.status, Status::Invalid) << r.token;
    EXPECT_EQ(v.reason, r.reason) << r.token;
  }
  // The padding is added before signing, so the MAC matches and the failure can only come from
  // decoding the payload, where padding is not allowed.
  std::string payload_part_padded = core::base64url_encode(good) + "=";
  std::string t = core::base64url_encode(header) + "." + payload_part_padded;
  auto mac = crypto::hmac_sha256(kSecret, t);
  EXPECT_EQ(m.validate(t + "." + core::base64url_encode(std::span<const std::uint8_t>(mac.data(), mac.size()))).reason,
            "invalid payload encoding");
  // One second past the expiry is already too late for HS256. A null expiry means the token does
  // not expire.
  EXPECT_EQ(m.validate(hs256(header, R"({"sub":"u","iat":1,"exp":)" + std::to_string(now - 1) + "}", kSecret)).status,
            Status::Expired);
  EXPECT_EQ(m.validate(hs256(header, R"({"sub":"u","iat":1,"exp":null})", kSecret)).status, Status::Valid);
  // Revocation is asked only once the signature holds: a revoked text that never verified
  // stays invalid.
  ASSERT_TRUE(m.revoke("x.y.z"));
  EXPECT_EQ(m.validate("x.y.z").status, Status::Invalid);
}

// Replaces s by n - s in an ES256 signature (r || s, 32 bytes each): another valid
// encoding of the same signature.
std::string with_high_s(std::string_view token) {
  // The value n with its most significant byte first, the same layout as s in the signature.
  static constexpr std::uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                              0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  // Only the part after the last dot is rewritten. Header and payload stay as they are, so the
  // token keeps its jti.
  const std::size_t dot = token.rfind('.');
  std::string sig = *core::base64url_decode(token.substr(dot + 1));
  EXPECT_EQ(sig.size(), 64u);
  int borrow = 0;
  // Long subtraction from the lowest byte up, leaving r in the first 32 bytes alone. If the last
  // byte of s is 0x60, then 0x51 - 0x60 = -15, so 241 is stored and 1 is borrowed from the next
  // byte. A valid s is below n, so no borrow is left at the end. As n is odd, n - s never equals s
  // and the result always differs from the input.
  for (int i = 31; i >= 0; --i) {
    int d = kOrder[i] - static_cast<std::uint8_t>(sig[32 + i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    sig[32 + i] = static_cast<char>(d + (borrow ? 256 : 0));
  }
  return std::string(token.substr(0, dot + 1)) + core::base64url_encode(sig);
}

TEST(TokenManagerTest, RevocationFollowsTheTokensIdentity) {
  TokenManager es(*TokenConfig::es256_key_pair(fixture("ec_private"), fixture("ec_public")));
  auto issued = es.create_jwt(claims("u"), {});
  ASSERT_TRUE(issued);
  // The two texts differ but carry the same jti. If revocation went by the token text alone, the
  // twin would remain usable after the issued token was revoked.
  const std::string twin = with_high_s(issued->value);
  ASSERT_NE(twin, issued->value);
  EXPECT_EQ(es.validate(twin).status, Status::Valid);  // peers make such signatures: accepted
  ASSERT_TRUE(es.revoke(issued->value));
  EXPECT_EQ(es.validate(issued->value).status, Status::Revoked);
  EXPECT_EQ(es.validate(twin).status, Status::Revoked);
  EXPECT_TRUE(es.is_revoked(twin));
  // Must run before the next token is issued, since that one would be listed as active.
  EXPECT_TRUE(es.list_active().empty());
  // Another token of the same key is untouched.
  EXPECT_EQ(es.validate(es.create_jwt(claims("u"), {})->value).status, Status::Valid);

  // A token from elsewhere with no jti is revoked by its signed header and payload.
  TokenManager hs(TokenConfig::hs256(kSecret));
  const std::string exp = std::to_string(core::Timestamp::now().secs + 100);
  // The two tokens differ only in their subject and neither has a jti, so revoking one must not
  // spill over to the other.
  const std::string plain = hs256(R"({"alg":"HS256"})", R"({"sub":"u","iat":1,"exp":)" + exp + "}", kSecret);
  const std::string other = hs256(R"({"alg":"HS256"})", R"({"sub":"v","iat":1,"exp":)" + exp + "}", kSecret);
  ASSERT_TRUE(hs.revoke(plain));
  EXPECT_EQ(hs.validate(plain).status, Status::Revoked);
  EXPECT_EQ(hs.validate(other).status, Status::Valid);
}

// A store that notes every revocation question it is asked.
class AskedStore final : public TokenStore {
 public:
  // Calls are forwarded to an ordinary in-memory store, so the manager behaves as usual while the
  // questions are recorded.
  std::expected<void, EnterpriseError> store(const TokenRecord& record) override { return inner_.store(record); }
  std::optional<TokenRecord> get(std::string_view value) const override { return inner_.get(value); }
  std::expected<void, EnterpriseError> revoke(std::string_view value) override { return inner_.revoke(value); }
  bool is_revoked(std::string_view value) const override {
    asked.emplace_back(value);
    return inner_.is_revoked(value);
  }
  std::vector<TokenRecord> list_active() const override { return inner_.list_active(); }
  std::size_t purge_expired() override { return inner_.purge_expired(); }
  std::expected<void, EnterpriseError> update_expiry(std::string_view value,
                                                     std::optional<core::Timestamp> expires_at) override {
    return inner_.update_expiry(value, expires_at);
  }
  // Holds copies of the values, in the order they were asked. It is mutable because is_revoked is
  // const, and public so that tests can read and clear it between calls.
  mutable std::vector<std::string> asked;

 private:
  InMemoryTokenStore inner_;
};

// A verified HS256 token is asked about under the key revocation_key reads from the
// token text, then under the text, whatever the payload holds.
TEST(TokenManagerTest, Hs256RevocationKeyMatchesTheTokenReadingOnRandomPayloads) {
  // The test keeps its own pointer to the store, to see what the manager asks of it.
  auto store = std::make_shared<AskedStore>();
  TokenManager m(TokenConfig::hs256(kSecret), store);
  const std::string exp = std::to_string(core::Timestamp::now().secs + 100);
  // The fragments cover a jti that is absent, empty, plain, escaped, repeated under an escaped
  // spelling of the same key, a number or null. Among the rests is a jti nested in the custom
  // claims, which must not be taken for the token's own.
  const std::vector<std::string> jtis = {"", R"("jti":"",)", R"("jti":"abc",)", R"("jti":"x'y\u0041",)",
                                         R"("jti":"a","j\u0074i":"b",)", R"("jti":5,)", R"("jti":null,)"};
  const std::vector<std::string> rests = {"", R"("scopes":["r"],)", R"("custom":{"jti":"inner","n":[1,{"a":2}]},)",
                                          R"("iss":"i","aud":null,)", R"("extra":1,)"};
  // The fixed seed makes each run produce the same 200 payloads, so a failure can be repeated.
  std::mt19937 rng(5);
  int valid = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string payload = "{" + jtis[rng() % jtis.size()] + rests[rng() % rests.size()] +
                                R"("sub":"u","iat":1,"exp":)" + exp + "}";
    const std::string token = hs256(R"({"alg":"HS256","typ":"JWT"})", payload, kSecret);
    store->asked.clear();
    const TokenValidation v = m.validate(token);
    // Some fragments make a payload the manager refuses. For those the store must not have been
    // asked at all, since revocation comes after the other checks.
    if (v.status != Status::Valid) {
      EXPECT_TRUE(store->asked.empty()) << payload;
      continue;
    }
    ++valid;
    ASSERT_EQ(store->asked.size(), 2u) << payload;
    EXPECT_EQ(store->asked[0], revocation_key(token)) << payload;
    EXPECT_EQ(store->asked[1], token) << payload;
  }
  // Guards against a loop that passes only because nearly every payload was refused and the
  // comparisons never ran.
  EXPECT_GT(valid, 20);
  // Issued tokens too, and a revoked one is found under that key.
  auto issued = m.create_jwt(claims("u"), {});
  ASSERT_TRUE(issued);
  ASSERT_TRUE(m.revoke(issued->value));
  // Cleared after the revocation, so the first entry is known to come from validate. A second
  // question is not required here, because the first one already finds the token revoked.
  store->asked.clear();
  EXPECT_EQ(m.validate(issued->value).status, Status::Revoked);
  ASSERT_FALSE(store->asked.empty());
  EXPECT_EQ(store->asked[0], revocation_key(issued->value));
}

TEST(TokenManagerTest, EmptySecretNeverSignsOrVerifies) {
  // The capture must start before the manager is built, because the one record expected comes from
  // that setup.
  core::ScopedLogCapture capture;
  TokenManager m(TokenConfig::hs256(""));
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(m.create_jwt(claims("u"), {}).error().message(), "Token error: HS256 signing requires a non-empty secret");
  // The token is signed with the same secret the manager holds, so its MAC would match, and it
  // must still be refused.
  EXPECT_EQ(m.validate(hs256(R"({"alg":"HS256"})", R"({"sub":"u","iat":1})", "")).reason, "invalid signature");
}

TEST(TokenStoreTest, MemoryStoreRules) {
  InMemoryTokenStore s;
  core::Timestamp now = core::Timestamp::now();
  // Record a expired a second ago and b has no expiry. Storing b twice is allowed and keeps both
  // records, so a value need not be unique in the store.
  TokenRecord a{"a", claims("u"), now, core::Timestamp{now.secs - 1, 0}, TokenKind::Opaque};
  TokenRecord b{"b", claims("u"), now, std::nullopt, TokenKind::Opaque};
  ASSERT_TRUE(s.store(a));
  ASSERT_TRUE(s.store(b));
  ASSERT_TRUE(s.store(b));
  EXPECT_EQ(s.list_active().size(), 2u);  // b twice; a expired
  // Revoking by value takes both copies of b off the active list, but the records stay and get
  // still finds them.
  ASSERT_TRUE(s.revoke("b"));
  EXPECT_TRUE(s.get("b").has_value());
  EXPECT_TRUE(s.list_active().empty());
  // Only the first record with a matching value gets the new expiry. The second b still has none,
  // so it survives the purge below.
  ASSERT_TRUE(s.update_expiry("b", core::Timestamp{now.secs - 10, 0}));
  EXPECT_EQ(s.update_expiry("zz", std::nullopt).error().message(), "Token store error: token not found for expiry update");
  EXPECT_EQ(s.purge_expired(), 2u);  // a and the first b
  EXPECT_TRUE(s.get("b").has_value());
}

TEST(TokenKeysTest, KeyChecks) {
  ASSERT_TRUE(fixtures().is_object());
  // The algorithm is checked before the key set is read, so the complaint is about HS256 and not
  // about the missing keys.
  EXPECT_EQ(TokenConfig::from_jwks("{}", TokenAlgorithm::HS256).error().message(),
            "Token error: JWKS verification requires algorithm RS256 or ES256");
  EXPECT_EQ(TokenConfig::from_jwks(R"({"keys":[]})", TokenAlgorithm::RS256).error().message(),
            "Token error: JWKS contains no keys");
  // A key on another curve and a key of another type give the same message. The pair is refused
  // even though its private half is a proper P-256 key.
  EXPECT_EQ(TokenConfig::es256_key_pair(fixture("ec_private"), fixture("p384_public")).error().message(),
            "Token error: invalid key material: ES256 requires a P-256 key");
  EXPECT_EQ(TokenConfig::es256_public_key(fixture("rsa_public")).error().message(),
            "Token error: invalid key material: ES256 requires a P-256 key");
  EXPECT_EQ(TokenConfig::rs256_public_key(fixture("rsa1024_public")).error().message(),
            "Token error: invalid key material: RSA key 1024 bits below 2048-bit floor");
  // The PEM markers are well formed but the body is not a usable key, so this fails while parsing,
  // before any check of the key size.
  EXPECT_EQ(TokenConfig::rs256_public_key("-----BEGIN RSA PUBLIC KEY-----\nMAA=\n-----END RSA PUBLIC KEY-----\n")
                .error()
                .message(),
            "Token error: invalid key material: PEM parse failed");
  auto verify_only = TokenConfig::rs256_public_key(fixture("rsa_public"));
  ASSERT_TRUE(verify_only.has_value());
  EXPECT_EQ(verify_only->api_key_prefix, "rudivir_");
  EXPECT_EQ(verify_only->default_ttl.count(), 3600);
  // A configuration with only a public key can be built and has the usual defaults; the refusal
  // comes when something is to be signed.
  EXPECT_EQ(TokenManager(*verify_only).create_jwt(claims("u"), {}).error().message(),
            "Token error: cannot sign: asymmetric config is verify-only (no signing key)");
}

TEST(TokenInteropTest, PyJwtBothWays) {
  ASSERT_TRUE(fixtures().is_object());
  TokenManager hs(TokenConfig::hs256(kSecret));
  TokenManager rs(*TokenConfig::rs256_key_pair(fixture("rsa_private"), fixture("rsa_public")));
  TokenManager es(*TokenConfig::es256_key_pair(fixture("ec_private"), fixture("ec_public")));
  TokenClaims c = claims("alice");
  c.scopes = {"read"};
  c.custom.insert("tier", Value("gold"));
  std::string h = hs.create_jwt(c, {})->value;
  std::string r = rs.create_jwt(c, {})->value;
  std::string e = es.create_jwt(c, {})->value;
  // The request is put together as text. Tokens consist of base64url characters and dots and need
  // no escaping, but the PEM keys contain line breaks and therefore go through to_json.
  std::string req = R"({"mode":"decode","tokens":[)";
  req += R"({"token":")" + h + R"(","alg":"HS256","key":)" + core::to_json(Value(kSecret)) + "},";
  req += R"({"token":")" + r + R"(","alg":"RS256","key":)" + core::to_json(Value(fixture("rsa_public"))) + "},";
  req += R"({"token":")" + e + R"(","alg":"ES256","key":)" + core::to_json(Value(fixture("ec_public"))) + "},";
  // The first token is sent again with a wrong key. Its error shows that the peer really verifies
  // signatures, so the three successes mean something.
  req += R"({"token":")" + h + R"(","alg":"HS256","key":"wrong secret wrong secret wrong!!"}]})";
  Value decoded = run_token_peer(req);
  ASSERT_TRUE(decoded.is_array());
  const auto& list = decoded.array_unchecked();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].as_object()->get("sub")->as_str(), "alice") << i;
    EXPECT_EQ(list[i].as_object()->get("custom")->as_object()->get("tier")->as_str(), "gold");
  }
  EXPECT_EQ(list[3].as_object()->get("error")->as_str(), "InvalidSignatureError");

  std::int64_t now = core::Timestamp::now().secs;
  // The payload has no jti, issuer or scopes, so only the expiry, the key and the header
  // distinguish the tokens made from it.
  auto payload = [&](std::int64_t exp) {
    return R"({"sub":"bob","iat":)" + std::to_string(now) + R"(,"exp":)" + std::to_string(exp) + "}";
  };
  // Later checks pick the tokens by position: 0 is RS256 with kid k1, 1 is ES256 with kid e1, 2
  // and 3 are RS256 without an added kid and expired by 30 and 120 seconds, 4 is HS256 expired by
  // 1 second, and 5 is RS256 with a kid that is in neither set.
  std::string enc = R"({"mode":"encode","items":[)";
  enc += R"({"alg":"RS256","key":)" + core::to_json(Value(fixture("rsa_private"))) + R"(,"payload":)" + payload(now + 60) +
         R"(,"headers":{"kid":"k1"}},)";
  enc += R"({"alg":"ES256","key":)" + core::to_json(Value(fixture("ec_private"))) + R"(,"payload":)" + payload(now + 60) +
         R"(,"headers":{"kid":"e1"}},)";
  enc += R"({"alg":"RS256","key":)" + core::to_json(Value(fixture("rsa_private"))) + R"(,"payload":)" + payload(now - 30) +
         "},";
  enc += R"({"alg":"RS256","key":)" + core::to_json(Value(fixture("rsa_private"))) + R"(,"payload":)" + payload(now - 120) +
         "},";
  enc += R"({"alg":"HS256","key":)" + core::to_json(Value(kSecret)) + R"(,"payload":)" + payload(now - 1) + "},";
  enc += R"({"alg":"RS256","key":)" + core::to_json(Value(fixture("rsa_private"))) + R"(,"payload":)" + payload(now + 60) +
         R"(,"headers":{"kid":"other"}}]})";
  Value tokens = run_token_peer(enc);
  ASSERT_TRUE(tokens.is_array());
  auto tok = [&](int i) { return std::string(*tokens.array_unchecked()[i].as_str()); };
  auto rs_set = TokenConfig::from_jwks(core::to_json(*fixtures().as_object()->get("jwks_rs")), TokenAlgorithm::RS256);
  auto es_set = TokenConfig::from_jwks(core::to_json(*fixtures().as_object()->get("jwks_es")), TokenAlgorithm::ES256);
  ASSERT_TRUE(rs_set && es_set);
  // These managers choose the verification key by the kid in the token header, while rs and es
  // each hold a single key and need no kid.
  TokenManager rs_keys(*rs_set), es_keys(*es_set);
  auto v0 = rs_keys.validate(tok(0));
  EXPECT_EQ(v0.status, Status::Valid) << v0.reason;
  EXPECT_EQ(v0.claims.subject, "bob");
  EXPECT_FALSE(v0.jti.has_value());
  EXPECT_EQ(es_keys.validate(tok(1)).status, Status::Valid);
  EXPECT_EQ(rs.validate(tok(2)).status, Status::Valid);  // within the 60 s leeway
  // 120 seconds past the expiry is beyond the 60 seconds of leeway that let token 2 through.
  EXPECT_EQ(rs.validate(tok(3)).status, Status::Expired);
  EXPECT_EQ(hs.validate(tok(4)).status, Status::Expired);  // no leeway for HS256
  // The single-key manager accepted this same token. With a key set there is nothing to select a
  // key by, and the manager does not simply try the keys it has.
  EXPECT_EQ(rs_keys.validate(tok(2)).reason, "token header has no 'kid'; cannot select a JWKS verification key");
  EXPECT_EQ(rs_keys.validate(tok(5)).reason,
            "no JWKS key matches kid 'other' (key rotation? re-fetch the JWKS and retry)");
  // The kid lookup comes first, so an RS256 token given to the ES256 set fails on its unknown kid.
  // The single-key manager below has no lookup and reports the general verification failure.
  EXPECT_EQ(es_keys.validate(tok(0)).reason, "no JWKS key matches kid 'k1' (key rotation? re-fetch the JWKS and retry)");
  EXPECT_EQ(es.validate(tok(0)).reason, "asymmetric JWT verification failed");
  // The key is the right one, but the token has no issuer, so configuring an expected issuer is
  // enough to make it fail. The reason does not tell this apart from a bad signature.
  TokenManager with_issuer(std::move(*TokenConfig::rs256_public_key(fixture("rsa_public"))).with_issuer("me"));
  EXPECT_EQ(with_issuer.validate(tok(0)).reason, "asymmetric JWT verification failed");
}

}  // namespace
}  // namespace rudivir::enterprise
