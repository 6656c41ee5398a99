#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "auth/jwt.h"
#include "core/base64url.h"
#include "core/json.h"
#include "core/log.h"
#include "jose/jwk.h"
#include "jose/jws.h"
#include "crypto/pkey.h"
#include "enterprise/sso/jwks_guard.h"
#include "enterprise/sso/provider.h"
#include "http/tests/local_server.h"
#include "test_support/eventually.h"

namespace rudivir::enterprise::sso {
namespace {

namespace jose = crypto::jose;
using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;
using jose::Algorithm;
using namespace std::chrono_literals;

// The order of the members matters: `jwks` is built from `rsa` and `ec`, and members are
// initialised in the order they are declared. The kids "rsa1" and "ec1" are the names that tests
// give to mint() to select a published key.
struct Keys {
  crypto::PrivateKey rsa = *crypto::generate_rsa_key(2048);
  crypto::PrivateKey ec = *crypto::generate_ec_key(crypto::EcCurve::P256);
  std::string jwks = fmt::format(R"({{"keys":[{},{}]}})", jose::public_jwk_json(rsa, "rsa1"),
                                 jose::public_jwk_json(ec, "ec1"));
};

// The keys are generated on the first call and then shared, because making an RSA key for each
// test would be slow. Tokens and published key sets match only because both come from this one
// object. Initialisation of a local static is thread safe, so a server handler may call this too.
const Keys& keys() {
  static const Keys k;
  return k;
}

std::int64_t now() { return core::Timestamp::now().secs; }

// An expiry the code set from its own clock during a call: between `earliest` and `latest`,
// the wanted lifetime added to the clock read before the call and after it, however long
// the machine held the call up.
testing::AssertionResult expires_between(core::Timestamp at, std::int64_t earliest, std::int64_t latest) {
  // Both ends count. With the clock at 100 before the call and 103 after it, a lifetime of 120
  // accepts any expiry from 220 to 223.
  if (at.secs >= earliest && at.secs <= latest) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "expires at " << at.secs << ", outside [" << earliest << ", " << latest << "]";
}

// `extra` is pasted in just before the closing brace, so it must be empty or start with a comma,
// as in `,"nonce":"n-1"`. The offsets are seconds from now: an `exp_offset` of -61 gives a token
// that expired 61 seconds ago, and a positive `iat_offset` one issued in the future.
std::string claims(std::string_view extra = "", std::int64_t exp_offset = 600, std::int64_t iat_offset = 0) {
  return fmt::format(R"({{"iss":"https://idp.example","sub":"user-7","aud":"client-1","exp":{},"iat":{},)"
                     R"("email":"u@example.com","groups":["a","b"]{}}})",
                     now() + exp_offset, now() + iat_offset, extra);
}

// Signs `payload` with the shared key that fits the algorithm. The HMAC key made from `secret` is
// replaced for the RSA and ECDSA families, so `secret` counts only for HS*. The kid is not checked
// against the key, which lets tests mint tokens with a missing or unknown one.
std::string mint(Algorithm alg, std::string_view payload, std::optional<std::string_view> kid = std::nullopt,
                 std::string_view secret = "") {
  const auto& provider = jose::ensure_crypto_provider();
  jose::SigningKey key = jose::SigningKey::hmac(crypto::as_bytes(secret));
  if (jose::is_rsa(alg)) key = jose::SigningKey::asymmetric(keys().rsa);
  if (jose::is_ecdsa(alg)) key = jose::SigningKey::asymmetric(keys().ec);
  auto token = jose::sign_compact(provider, alg, key, jose::jwt_header_json(alg, kid), payload);
  EXPECT_TRUE(token) << (token ? "" : token.error().message);
  // A signing failure is recorded as a test failure and yields an empty string, since a fatal
  // assertion cannot be used in a function that returns a value.
  return token.value_or("");
}

// A token whose header says `header_json`, with a junk signature.
std::string forged(std::string_view header_json) {
  // The payload holds the good default claims, so a refusal comes from the header or the signature
  // and not from an expired or misaddressed token.
  return core::base64url_encode(header_json) + "." + core::base64url_encode(claims()) + ".AAAA";
}

// Matches what claims() writes: `client_id` equals its "aud", and roles are read from its
// "groups". The issuer is left unset, so tests that want it compared set it themselves. The secret
// is a parameter because HS* tokens are verified with it.
SsoConfig config(std::optional<std::string> secret = "a-client-secret-of-thirty-two-bytes!") {
  SsoConfig c;
  c.protocol = SsoProtocol::Oidc;
  c.provider_name = "idp";
  c.client_id = "client-1";
  c.client_secret = std::move(secret);
  c.redirect_uri = "https://app.example/cb";
  c.attribute_mapping.user_id = "sub";
  c.attribute_mapping.email = "email";
  c.attribute_mapping.roles = "groups";
  return c;
}

// No signing algorithms are listed here, so a test that wants the advertised list enforced has to
// fill it in. The two parameters let a test point the token endpoint and the key set at its own
// server.
OidcDiscovery discovery(std::string token_endpoint = "https://idp.example/token",
                        std::string jwks_uri = "https://idp.example/jwks") {
  OidcDiscovery d;
  d.issuer = "https://idp.example";
  d.authorization_endpoint = "https://idp.example/authorize";
  d.token_endpoint = std::move(token_endpoint);
  d.jwks_uri = std::move(jwks_uri);
  return d;
}

// Because the key set is configured, verification needs no fetch, even though keys() is the only
// source of these keys.
SSOProvider provider_with_jwks(SsoConfig c = config()) {
  auto p = SSOProvider::create(std::move(c));
  p->set_oidc_jwks(*auth::parse_jwks(keys().jwks));
  return std::move(*p);
}

// `extra` follows the same rule as in claims(): empty, or starting with a comma. The default adds
// a lifetime of 120 seconds; passing "" leaves `expires_in` out of the response.
std::string token_response(std::string_view id_token, std::string_view extra = R"(,"expires_in":120)") {
  return fmt::format(R"({{"access_token":"at-1","token_type":"Bearer","id_token":"{}"{}}})", id_token, extra);
}

TEST(SsoOidcVerify, AcceptsEachAsymmetricFamilyAndBuildsTheSession) {
  SSOProvider p = provider_with_jwks();
  // RS256 and PS384 share the kid "rsa1": one published RSA key serves both signature schemes, and
  // the token header decides which applies.
  for (auto [alg, kid] : {std::pair{Algorithm::RS256, "rsa1"}, std::pair{Algorithm::PS384, "rsa1"},
                          std::pair{Algorithm::ES256, "ec1"}}) {
    std::string id_token = mint(alg, claims(R"(,"nonce":"n-1")"), kid);
    const std::int64_t before = now();
    auto session = p.handle_callback(token_response(id_token));
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->token, "at-1");
    EXPECT_EQ(session->id_token, id_token);
    EXPECT_EQ(session->idp_session_id, "n-1");
    EXPECT_EQ(session->user.user_id, "user-7");
    EXPECT_EQ(session->user.email, "u@example.com");
    EXPECT_EQ(session->user.roles, (std::vector<std::string>{"a", "b"}));
    // The token itself lasts 600 seconds, so an expiry of 120 shows that the response's
    // `expires_in` takes precedence over the `exp` claim.
    EXPECT_TRUE(expires_between(session->expires_at, before + 120, now() + 120));
  }
  // Without expires_in the token's exp sets the expiry.
  const std::int64_t before = now();
  // The token is minted after `before` was read, so its expiry cannot fall below `before` + 900,
  // and it cannot exceed the clock read after the call plus 900.
  auto session = p.handle_callback(token_response(mint(Algorithm::RS256, claims("", 900), "rsa1"), ""));
  EXPECT_TRUE(expires_between(session->expires_at, before + 900, now() + 900));
}

TEST(SsoOidcVerify, RefusesBadTokensWithTheirOwnMessages) {
  const std::string secret = "a-client-secret-of-thirty-two-bytes!";
  // One refusal: the configuration, whether a key set is supplied, the ID token, and the error
  // expected for it.
  struct Case {
    std::string name;
    SsoConfig config;
    bool with_jwks;
    std::string id_token;
    SsoError::Kind kind;
    std::string message;  // a prefix
  };
  // An empty secret is passed, not an absent one. It has to count as not configured, or a token
  // could be verified with an empty HMAC key.
  SsoConfig no_secret = config("");
  SsoConfig with_issuer = config();
  with_issuer.issuer = "https://other.example";
  // Each case is meant to break one thing, so that the message tells which check refused it. "key
  // type" names the EC key under an RSA algorithm, "expired" lies 61 seconds back, and "not yet
  // valid" starts 120 seconds ahead. The payloads written out by hand use a distant `exp`, so
  // expiry does not hide the audience or subject error.
  const Case cases[] = {
      {"hs256 empty secret", no_secret, true, mint(Algorithm::HS256, claims(), std::nullopt, "x"),
       SsoError::Kind::Configuration, "HS* ID token requires a configured client_secret"},
      {"eddsa", config(), true, forged(R"({"alg":"EdDSA","kid":"rsa1"})"), SsoError::Kind::Token,
       "ID token algorithm EdDSA is not supported for verification (allow-listed: HS256/384/512, RS256/384/512, "
       "PS256/384/512, ES256/384; 'none' is rejected)"},
      {"none", config(), true, forged(R"({"alg":"none"})"), SsoError::Kind::Token, "ID token header parse failed: "},
      {"empty", config(), true, "", SsoError::Kind::Token, "ID token header parse failed: "},
      {"no jwks", config(), false, mint(Algorithm::RS256, claims(), "rsa1"), SsoError::Kind::Configuration,
       "RS256 ID token requires the IdP JWKS; call set_oidc_jwks(jwks_json) with the IdP JWKS document"},
      {"no kid", config(), true, mint(Algorithm::RS256, claims()), SsoError::Kind::Token,
       "ID token header has no 'kid'; cannot select a JWKS verification key"},
      {"unknown kid", config(), true, mint(Algorithm::RS256, claims(), "gone"), SsoError::Kind::Token,
       "no JWKS key matches kid 'gone' (key rotation? re-fetch the JWKS and retry)"},
      {"key type", config(), true, forged(R"({"alg":"RS256","kid":"ec1"})"), SsoError::Kind::Token,
       "JWKS key type is incompatible with token header algorithm RS256"},
      {"bad signature", config(), true, forged(R"({"alg":"RS256","kid":"rsa1"})"), SsoError::Kind::Token,
       "ID token signature/claim verification failed: "},
      {"wrong audience", config(), true,
       mint(Algorithm::ES256, R"({"iss":"i","sub":"s","aud":["x","y"],"exp":9999999999,"iat":1})", "ec1"),
       SsoError::Kind::Token, "ID token signature/claim verification failed: InvalidAudience"},
      {"expired", config(), true, mint(Algorithm::RS256, claims("", -61), "rsa1"), SsoError::Kind::Token,
       "ID token signature/claim verification failed: ExpiredSignature"},
      {"not yet valid", config(), true, mint(Algorithm::RS256, claims(fmt::format(R"(,"nbf":{})", now() + 120)), "rsa1"),
       SsoError::Kind::Token, "ID token signature/claim verification failed: ImmatureSignature"},
      {"issuer", with_issuer, true, mint(Algorithm::RS256, claims(), "rsa1"), SsoError::Kind::Token,
       "ID token signature/claim verification failed: InvalidIssuer"},
      {"no sub", config(), true, mint(Algorithm::RS256, R"({"iss":"i","aud":"client-1","exp":9999999999,"iat":1})", "rsa1"),
       SsoError::Kind::Token, "ID token signature/claim verification failed: missing field `sub`"},
      {"hs wrong secret", config(), true, mint(Algorithm::HS256, claims(), std::nullopt, "another-secret-of-32-bytes-xxxxxx"),
       SsoError::Kind::Token, "ID token verification failed: "},
      {"iat ahead", config(), true, mint(Algorithm::RS256, claims("", 600, 3600), "rsa1"),
       SsoError::Kind::Authentication, "ID token issued-at is in the future (iat="},
  };
  for (const auto& c : cases) {
    // Each case gets a new provider, so no key set or setting carries over from the one before.
    auto p = SSOProvider::create(c.config);
    if (c.with_jwks) p->set_oidc_jwks(*auth::parse_jwks(keys().jwks));
    auto r = p->handle_callback(token_response(c.id_token));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    // Only a prefix is compared, because some messages go on with detail that varies, such as the
    // issued-at value after "(iat=".
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.name << ": " << r.error().message;
  }
  // The boundaries that pass.
  SSOProvider p = provider_with_jwks();
  // 59 seconds ahead is just inside the allowed skew of 60. A slow run only brings the clock
  // closer to the issued-at time, so delay cannot make this case fail.
  EXPECT_TRUE(p.handle_callback(token_response(mint(Algorithm::RS256, claims("", 600, 59), "rsa1"))));
  // The HS256 token has no kid and still passes: it is checked with the client secret, not with a
  // key chosen from the key set.
  EXPECT_TRUE(p.handle_callback(token_response(mint(Algorithm::HS256, claims(), std::nullopt, secret))));
  // HMAC never passes on the key-set path.
  EXPECT_EQ(p.oidc()->verify_with_jwks(mint(Algorithm::HS256, claims(), "rsa1", secret), *p.oidc()->jwks())
                .error()
                .message,
            "ID token algorithm HS256 is not an allow-listed asymmetric algorithm; HMAC (HS*) and 'none' are rejected "
            "on the JWKS path to prevent algorithm-confusion attacks");
}

// Tokens made by a separate JWT implementation show that verification does not merely agree with
// this project's own signer. The script prints one JSON object holding a key set and named tokens,
// which replace keys() and mint() here.
TEST(SsoOidcVerify, AcceptsTokensMintedByPyJwt) {
  FILE* pipe = popen(("/usr/bin/python3 " + std::string(RUDIVIR_SOURCE_DIR) +
                      "/src/enterprise/tests/pyjwt_tokens.py 2>/dev/null").c_str(), "r");
  std::string text;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) text += buffer;
  if (pipe) pclose(pipe);
  // With no pipe, or a script that printed nothing, `text` is empty and does not parse, which
  // leads to the skip below.
  auto minted = core::read_json_value_map(text);
  if (!minted) GTEST_SKIP() << "python3-jwt is not available";
  SsoConfig c = config();
  c.issuer = "https://idp.example";
  c.attribute_mapping.roles = "org.roles";
  auto p = SSOProvider::create(c);
  p->set_oidc_jwks(*auth::parse_jwks(*minted->get("jwks")->as_str()));
  const core::ValueMap& tokens = *minted->get("tokens")->as_object();
  // The HS* tokens are verified with the client secret from config() and the others with the
  // script's key set, so the script has to sign with that same secret.
  for (std::string_view name : {"RS256", "RS512", "PS256", "PS384", "ES256", "ES384", "HS256", "HS512",
                                "expired_within_leeway"}) {
    std::string response = token_response(*tokens.get(name)->as_str());
    // Drops the closing brace of the response and appends the state, so {"a":1} would become
    // {"a":1,"state":"s"}. The state and nonce expected here must match the added field and the
    // nonce inside the script's tokens.
    auto session = p->handle_callback_with_state(response.substr(0, response.size() - 1) + R"(,"state":"s"})", "s",
                                                 "n-1");
    ASSERT_TRUE(session) << name << ": " << session.error().to_string();
    EXPECT_EQ(session->user.roles, std::vector<std::string>{"x"}) << name;
  }
  struct Refusal {
    std::string_view name;
    std::string prefix;
  };
  // These go through handle_callback(), which takes no expected state or nonce, so a refusal can
  // only come from the token itself.
  for (const auto& r : {Refusal{"expired", "ID token signature/claim verification failed: ExpiredSignature"},
                        Refusal{"wrong_audience", "ID token signature/claim verification failed: InvalidAudience"},
                        Refusal{"curve_mismatch", "ID token signature/claim verification failed: "},
                        Refusal{"none", "ID token header parse failed: "}}) {
    auto session = p->handle_callback(token_response(*tokens.get(r.name)->as_str()));
    ASSERT_FALSE(session) << r.name;
    EXPECT_TRUE(session.error().message.starts_with(r.prefix)) << r.name << ": " << session.error().message;
  }
}

// An issued-at one second past the allowed skew is refused. The token says how far ahead of
// the clock it was minted, so the case holds only when the verifier reads the same second:
// a call that crossed into the next is tried again.
TEST(SsoOidcVerify, FutureIssuedAtLogsAWarning) {
  // The capture has to exist before the callback runs, or the warning would be logged with nothing
  // there to record it.
  core::ScopedLogCapture capture;
  SSOProvider p = provider_with_jwks();
  for (int attempt = 0;; ++attempt) {
    const std::int64_t before = now();
    auto r = p.handle_callback(token_response(mint(Algorithm::RS256, claims("", 600, 61), "rsa1")));
    // Had the clock moved on by a second, the token would be only 60 seconds ahead and would be
    // accepted. Such a run is repeated up to 50 times; after that the result is judged as it
    // stands, so the loop always ends.
    if (now() != before && attempt < 50) continue;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("ID token issued-at is in the future (iat=")) << r.error().message;
    break;
  }
  bool warned = false;
  // Repeated attempts may have logged several events, so one matching event is enough. Message,
  // target, level and number of fields must all agree in that same event.
  for (const auto& e : capture.events()) {
    warned = warned || (e.event == "ID token issued-at is in the future" && e.target == "rudivir_enterprise::sso::oidc" &&
                        e.level == core::LogLevel::Warn && e.fields.size() == 2);
  }
  EXPECT_TRUE(warned);
}

TEST(SsoOidcVerify, AdvertisedAlgorithmsAndNonceAreEnforced) {
  SSOProvider p = provider_with_jwks();
  OidcDiscovery d = discovery();
  // The key set also holds the EC key, so without this list the ES256 token below would pass. The
  // refusal therefore comes from the advertised algorithms alone.
  d.id_token_signing_alg_values_supported = {"RS256"};
  p.set_oidc_discovery(d);
  auto es = p.handle_callback(token_response(mint(Algorithm::ES256, claims(), "ec1")));
  EXPECT_EQ(es.error().message,
            "ID token algorithm ES256 is not advertised by the IdP (id_token_signing_alg_values_supported = "
            "[\"RS256\"]); rejecting to prevent an algorithm-confusion downgrade");

  std::string with_nonce = token_response(mint(Algorithm::RS256, claims(R"(,"nonce":"abc")"), "rsa1"));
  std::string without = token_response(mint(Algorithm::RS256, claims(), "rsa1"));
  // Works on its own copy of the response: it removes the closing brace and adds the state, so one
  // token response can serve callbacks with different states.
  auto body = [](std::string response, std::string_view state) {
    response.pop_back();
    return response + fmt::format(R"(,"state":"{}"}})", state);
  };
  EXPECT_TRUE(p.handle_callback_with_state(body(with_nonce, "st"), "st", "abc"));
  // "abd" differs from the token's nonce in the last letter only, while the state is correct, so
  // the nonce comparison has to be what refuses it.
  EXPECT_EQ(p.handle_callback_with_state(body(with_nonce, "st"), "st", "abd").error().message,
            "OIDC nonce mismatch: ID token nonce does not match the expected per-login nonce (possible id_token "
            "replay/injection); rejecting callback");
  EXPECT_EQ(p.handle_callback_with_state(body(without, "st"), "st", "abc").error().message,
            "ID token is missing the 'nonce' claim but a nonce was expected (OIDC replay defense); rejecting callback");
  // Here the nonce is right and only the state differs, which isolates the state check.
  EXPECT_EQ(p.handle_callback_with_state(body(with_nonce, "other"), "st", "abc").error().message,
            "OIDC state mismatch: returned state does not match expected (possible CSRF); rejecting callback");
}

TEST(SsoOidcCallback, ReadsCodesErrorsAndTokenResponses) {
  SSOProvider p = provider_with_jwks();
  struct Case {
    std::string data;
    std::string message;
  };
  // The order of the checks shows in these cases. A string "error" is reported first, with a fixed
  // text when it has no description. A "code" without an access token asks for the async path,
  // even with an "id_token" beside it. Numbers under "error" and "code" do not count as present,
  // and a bare JSON string is handled like an object without a code.
  const Case cases[] = {
      {R"({"error":"access_denied"})", "IdP returned error: access_denied: no description"},
      {R"({"error":"x","error_description":"why"})", "IdP returned error: x: why"},
      {R"({"code":"c","state":"s","id_token":"t"})",
       "received an authorization code, but the synchronous callback path performs no token exchange; call "
       "handle_callback_async(...) (the 'sso-oidc-fetch' feature) to exchange it, or provide a pre-fetched token "
       "response."},
      {R"({"error":5,"code":7})", "OIDC callback missing 'code' field"},
      {R"("code")", "OIDC callback missing 'code' field"},
      {R"({"id_token":"t","token_type":"Bearer"})", "failed to parse token response: missing field `access_token`"},
  };
  for (const auto& c : cases) {
    auto r = p.handle_callback(c.data);
    ASSERT_FALSE(r) << c.data;
    // All of these are Authentication errors, including the response without `access_token`. The
    // same text from post_token_request() has the kind Token, as the "/partial" case further down
    // shows.
    EXPECT_EQ(r.error().kind, SsoError::Kind::Authentication);
    EXPECT_EQ(r.error().message, c.message) << c.data;
  }
  // Only the start is compared, because the JSON parser's own description follows it.
  EXPECT_TRUE(p.handle_callback("{").error().message.starts_with("failed to parse OIDC callback data as JSON: "));
}

TEST(SsoJwksGuard, RefusesUnsafeUrisBeforeAnyRequest) {
  using netguard::PrivateAddressPolicy;
  struct Case {
    std::string uri;
    PrivateAddressPolicy policy;
    std::string message;  // empty: accepted
  };
  const std::string tail = ", and is refused by the SSRF guard";
  // The cases cover the metadata markers, then parsing, scheme and host. A marker is refused in
  // the query or the path as well, and in either letter case. The loopback address appears twice,
  // refused under RefusePrivate and accepted under AllowLoopback, so the policy alone makes the
  // difference.
  const Case cases[] = {
      {"https://idp.example/jwks", PrivateAddressPolicy::RefusePrivate, ""},
      {"https://idp.example/jwks?next=http://METADATA.google.internal/", PrivateAddressPolicy::RefusePrivate,
       "refusing JWKS auto-fetch: jwks_uri 'https://idp.example/jwks?next=http://METADATA.google.internal/' contains "
       "'metadata.google.internal', a cloud-metadata endpoint marker, and is refused by the SSRF guard (the marker is "
       "refused anywhere in the URI, not only in the host)"},
      {"https://[::FFFF:A9FE:A9FE]/jwks", PrivateAddressPolicy::RefusePrivate,
       "refusing JWKS auto-fetch: jwks_uri 'https://[::FFFF:A9FE:A9FE]/jwks' contains '[::ffff:a9fe', a "
       "cloud-metadata endpoint marker, and is refused by the SSRF guard (the marker is refused anywhere in the URI, "
       "not only in the host)"},
      {"https://x.example/100.100.100.200", PrivateAddressPolicy::RefusePrivate,
       "refusing JWKS auto-fetch: jwks_uri 'https://x.example/100.100.100.200' contains '100.100.100.200', a "
       "cloud-metadata endpoint marker, and is refused by the SSRF guard (the marker is refused anywhere in the URI, "
       "not only in the host)"},
      {"not a url", PrivateAddressPolicy::RefusePrivate,
       "refusing JWKS auto-fetch: invalid jwks_uri: invalid URL: missing-scheme-non-relative-URL"},
      {"http://idp.example/jwks", PrivateAddressPolicy::RefusePrivate,
       "refusing JWKS auto-fetch: jwks_uri scheme 'http' is not allowed (HTTPS required)"},
      {"ftp://idp.example/jwks", PrivateAddressPolicy::RefusePrivate,
       "refusing JWKS auto-fetch: jwks_uri scheme 'ftp' is not allowed (HTTPS required)"},
      {"https://127.0.0.1/jwks", PrivateAddressPolicy::RefusePrivate,
       "refusing JWKS auto-fetch: jwks_uri host '127.0.0.1' is a non-public IP address (internal, loopback, "
       "link-local, cloud-metadata, multicast or otherwise reserved)" + tail},
      {"https://10.1.2.3/jwks", PrivateAddressPolicy::RefusePrivate,
       "refusing JWKS auto-fetch: jwks_uri host '10.1.2.3' is a non-public IP address (internal, loopback, "
       "link-local, cloud-metadata, multicast or otherwise reserved)" + tail},
      {"https://LOCALHOST./jwks", PrivateAddressPolicy::RefusePrivate,
       "refusing JWKS auto-fetch: jwks_uri host 'localhost.' is a loopback name (`localhost` / `*.localhost`, with "
       "or without a trailing dot)" + tail},
      {"https://127.0.0.1/jwks", PrivateAddressPolicy::AllowLoopback, ""},
  };
  for (const auto& c : cases) {
    // `false` keeps plain http refused. The call after the loop passes `true` with AllowLoopback,
    // the combination that lets an http address on loopback through.
    auto r = guard_jwks_uri(c.uri, false, c.policy);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.uri << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.uri;
      EXPECT_EQ(r.error().kind, SsoError::Kind::Configuration);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  EXPECT_TRUE(guard_jwks_uri("http://127.0.0.1/jwks", true, PrivateAddressPolicy::AllowLoopback));
}

// A provider that fetches its key set from `server` through the test seam.
SSOProvider fetching_provider(const LocalServer& server, std::string_view path = "/jwks") {
  // No key set is configured, so the first verification that needs a key has to fetch it from the
  // server.
  auto p = SSOProvider::create(config());
  p->set_oidc_discovery(discovery(server.url("/token"), server.url(path)));
  // `true` admits the loopback http address that the guard would otherwise refuse, and the empty
  // second value adds no CA of its own.
  p->oidc()->set_fetch_seam_for_tests(JwksFetchSeam{true, {}});
  return std::move(*p);
}

TEST(SsoJwksFetch, FetchesOnceAndServesFromTheCache) {
  LocalServer server([](const ServerRequest&) { return ServerReply{200, {}, keys().jwks}; });
  SSOProvider p = fetching_provider(server);
  // The fields are filled by position: access token, token type, three optional values left out,
  // and the ID token last.
  OIDCTokenWire wire{"at", "Bearer", std::nullopt, std::nullopt, std::nullopt, mint(Algorithm::RS256, claims(), "rsa1")};
  ASSERT_TRUE(p.oidc()->verify_and_build_session(wire, std::nullopt, 5s));
  // A token under the other kid is verified from the same fetched document. The count below stays
  // at one, so the cache holds the whole key set and not just the key used first.
  wire.id_token = mint(Algorithm::ES256, claims(), "ec1");
  ASSERT_TRUE(p.oidc()->verify_and_build_session(wire, std::nullopt, 5s));
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  // Just inside the lifetime the cache still serves; past it the next call fetches again.
  p.oidc()->age_jwks_cache_for_tests(std::chrono::seconds(JWKS_CACHE_TTL_SECS - 5));
  ASSERT_TRUE(p.oidc()->verify_and_build_session(wire, std::nullopt, 5s));
  EXPECT_EQ(server.request_count(), 1u);
  // Ageing adds up: the lifetime less 5 seconds, plus these 10, puts the cache 5 seconds past its
  // end, so the next call has to fetch again.
  p.oidc()->age_jwks_cache_for_tests(10s);
  ASSERT_TRUE(p.oidc()->verify_and_build_session(wire, std::nullopt, 5s));
  EXPECT_EQ(server.request_count(), 2u);

  // A configured key set wins: no fetch even with an unusable jwks_uri.
  SSOProvider configured = provider_with_jwks();
  // Replaces the discovery after the key set was given, with an address that could not deliver
  // one.
  configured.set_oidc_discovery(discovery("https://idp.example/token", "http://127.0.0.1:1/none"));
  EXPECT_TRUE(configured.oidc()->verify_and_build_session(wire, std::nullopt, 5s));
}

TEST(SsoJwksFetch, ReportsEachFailure) {
  // One byte more than the cap, the smallest body that must be refused.
  std::string big(MAX_JWKS_BODY_BYTES + 1, ' ');
  std::string many = R"({"keys":[)";
  // Builds 65 keys, one above the cap of 64. They are the same EC key under the kids "0" to "64",
  // so only their number is wrong.
  for (int i = 0; i < 65; ++i) {
    if (i) many += ',';
    many.append(jose::public_jwk_json(keys().ec, std::to_string(i)));
  }
  many += "]}";
  // A second server that would answer with a good key set. If the redirect were followed, the
  // fetch would succeed and this server would count a request.
  LocalServer target([](const ServerRequest&) { return ServerReply{200, {}, keys().jwks}; });
  LocalServer server([&](const ServerRequest& r) {
    if (r.path() == "/redirect") return ServerReply{302, {{"Location", target.url("/jwks")}}, ""};
    if (r.path() == "/big") return ServerReply{200, {}, big};
    if (r.path() == "/many") return ServerReply{200, {}, many};
    // The byte 0xff cannot occur in valid UTF-8, so the body is refused for its encoding before
    // its JSON matters.
    if (r.path() == "/latin1") return ServerReply{200, {}, "{\"keys\":[\xff]}"};
    // The body is over the cap as well, yet the expected error is the 503: an unsuccessful status
    // is reported ahead of the body size.
    if (r.path() == "/big-error") return ServerReply{503, {}, big};
    return ServerReply{500, {}, "oops"};
  });
  struct Case {
    std::string path;
    SsoError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"/redirect", SsoError::Kind::ProviderUnavailable,
       fmt::format("JWKS fetch from '{}' refused: the endpoint answered with a redirect, and a JWKS fetch follows no "
                   "redirects",
                   server.url("/redirect"))},
      {"/big", SsoError::Kind::Token, "JWKS response body exceeds the 1048576-byte cap"},
      {"/many", SsoError::Kind::Token, "JWKS carries 65 keys, exceeding the 64-key cap"},
      {"/latin1", SsoError::Kind::Token, "JWKS response body is not valid UTF-8: "},
      {"/big-error", SsoError::Kind::ProviderUnavailable,
       fmt::format("JWKS fetch from '{}' returned HTTP 503", server.url("/big-error"))},
      {"/error", SsoError::Kind::ProviderUnavailable,
       fmt::format("JWKS fetch from '{}' returned HTTP 500", server.url("/error"))},
  };
  OIDCTokenWire wire{"at", "Bearer", std::nullopt, std::nullopt, std::nullopt, mint(Algorithm::RS256, claims(), "rsa1")};
  for (const auto& c : cases) {
    // A new provider for each path keeps a cached key set out of the picture, so each case makes
    // its own fetch.
    SSOProvider p = fetching_provider(server, c.path);
    auto r = p.oidc()->verify_and_build_session(wire, std::nullopt, 5s);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.path << ": " << r.error().message;
  }
  EXPECT_EQ(target.request_count(), 0u);

  // Outside the test seam a loopback http jwks_uri is refused before any request.
  auto plain = SSOProvider::create(config());
  plain->set_oidc_discovery(discovery("https://idp.example/token", server.url("/jwks")));
  // The table above has already used this server, so the check compares with the count at this
  // point and not with zero.
  std::size_t before = server.request_count();
  auto refused = plain->oidc()->verify_and_build_session(wire, std::nullopt, 5s);
  EXPECT_EQ(refused.error().message, "refusing JWKS auto-fetch: jwks_uri scheme 'http' is not allowed (HTTPS required)");
  EXPECT_EQ(server.request_count(), before);
}

// An HTTPS key-set endpoint on 127.0.0.1 (openssl s_server with a test CA), reached
// through the test seam that admits loopback and trusts that CA.
TEST(SsoJwksFetch, FetchesOverHttpsThroughTheGuard) {
  // mkdtemp() replaces the six X characters inside `dir` itself, so from then on the string names
  // the directory that was created.
  std::string dir = testing::TempDir() + "/sso_tls-XXXXXX";  // this process's own
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  if (std::system(("/usr/bin/python3 " + std::string(RUDIVIR_SOURCE_DIR) +
                   "/src/enterprise/tests/tls_fixture.py " + dir + " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3-cryptography is not available";
  std::ofstream(dir + "/jwks.json") << keys().jwks;
  // The server binds a port of its own choosing and names it on its first output line, so
  // no other process can take the port between choosing it and listening on it.
  const std::string start = fmt::format(
      "cd {} && (openssl s_server -accept 127.0.0.1:0 -cert server.pem -key server_key.pem -WWW "
      ">server.out 2>/dev/null & echo $! > server.pid)",
      dir);
  // The shell puts the server in the background and returns at once, leaving its process id in
  // server.pid. The `cd` matters: `-WWW` serves files relative to the working directory, which is
  // where jwks.json and the certificate files are.
  if (std::system(start.c_str()) != 0) GTEST_SKIP() << "openssl is not available";
  int pid = 0;
  // The id is needed at the end to stop the server. The check for a value above zero matters,
  // because kill() with 0 would signal the test's own process group.
  std::ifstream(dir + "/server.pid") >> pid;
  ASSERT_GT(pid, 0);
  int port = 0;
  // The server starts in the background, so its output may not be there yet. Each try opens the
  // file again and looks for the ACCEPT line until the port can be read.
  ASSERT_TRUE(test_support::eventually([&] {
    std::ifstream out(dir + "/server.out");
    for (std::string line; std::getline(out, line);) {
      if (std::sscanf(line.c_str(), "ACCEPT 127.0.0.1:%d", &port) == 1) return true;
    }
    return false;
  })) << "openssl s_server did not report its port";
  ASSERT_GT(port, 0);

  const std::string uri = fmt::format("https://127.0.0.1:{}/jwks.json", port);
  OIDCTokenWire wire{"at", "Bearer", std::nullopt, std::nullopt, std::nullopt, mint(Algorithm::ES256, claims(), "ec1")};
  auto trusted = SSOProvider::create(config());
  trusted->set_oidc_discovery(discovery("https://idp.example/token", uri));
  // ca.pem is the test CA written by the fixture script. Trusting it is the only difference
  // between this provider and the untrusted one below.
  trusted->oidc()->set_fetch_seam_for_tests(JwksFetchSeam{true, dir + "/ca.pem"});
  auto session = trusted->oidc()->verify_and_build_session(wire, std::nullopt, 30s);
  EXPECT_TRUE(session) << session.error().to_string();

  // Without the test CA the certificate is not trusted, and the failure names the URI.
  auto untrusted = SSOProvider::create(config());
  untrusted->set_oidc_discovery(discovery("https://idp.example/token", uri));
  untrusted->oidc()->set_fetch_seam_for_tests(JwksFetchSeam{true, {}});
  auto refused = untrusted->oidc()->verify_and_build_session(wire, std::nullopt, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SsoError::Kind::ProviderUnavailable);
  EXPECT_TRUE(refused.error().message.starts_with("JWKS fetch from '" + uri + "' failed: ")) << refused.error().message;
  ::kill(pid, SIGTERM);
  // The directory holds the server's private key, output and key set, so it goes once the server
  // has been told to stop.
  std::filesystem::remove_all(dir);
}

TEST(SsoTokenEndpoint, ExchangesTheCodeOnlyAfterTheStateCheck) {
  std::string id_token = mint(Algorithm::RS256, claims(R"(,"nonce":"n")"), "rsa1");
  // The handler captures `id_token` by reference, so assigning a new token further down changes
  // what the next exchange returns.
  LocalServer server([&](const ServerRequest&) {
    return ServerReply{200, {{"Content-Type", "application/json"}},
                       token_response(id_token, R"(,"expires_in":300,"refresh_token":"rt-1")")};
  });
  SSOProvider p = provider_with_jwks();
  p.set_oidc_discovery(discovery(server.url("/token")));

  // The callback has a code and the endpoint would answer it, so the count of zero shows that the
  // state is compared before the code is sent anywhere.
  auto wrong = p.handle_callback_async(5s, R"({"code":"c 1","state":"bad"})", "good", "n", "verif");
  EXPECT_EQ(wrong.error().message,
            "OIDC state mismatch: returned state does not match expected (possible CSRF); rejecting callback");
  EXPECT_EQ(server.request_count(), 0u);

  // The code contains a space, a slash and a plus to test the form encoding: "c 1/+" must arrive
  // as "c+1%2F%2B". Without escaping, the plus would be read as a space by the receiver.
  auto session = p.handle_callback_async(5s, R"({"code":"c 1/+","state":"good"})", "good", "n", "verif");
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_EQ(server.request_count(), 1u);
  const ServerRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  // Compares the whole body, so the order of the fields is fixed as well. The secret's "!" is sent
  // as "%21", and the verifier given by the caller comes last.
  EXPECT_EQ(request.body,
            "grant_type=authorization_code&code=c+1%2F%2B&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&client_id="
            "client-1&client_secret=a-client-secret-of-thirty-two-bytes%21&code_verifier=verif");
  EXPECT_EQ(session->refresh_token, "rt-1");
  EXPECT_EQ(session->token, "at-1");

  // A pre-fetched token response goes nowhere near the token endpoint.
  std::string prefetched = token_response(id_token);
  prefetched.pop_back();
  // No verifier is given, since there is no code to exchange. State and nonce are still passed,
  // and the callback must satisfy both.
  ASSERT_TRUE(p.handle_callback_async(5s, prefetched + R"(,"state":"good"})", "good", "n", std::nullopt));
  EXPECT_EQ(server.request_count(), 1u);

  // The login issued a nonce: an exchanged ID token that carries none is refused.
  id_token = mint(Algorithm::RS256, claims(), "rsa1");
  auto unbound = p.handle_callback_async(5s, R"({"code":"c2","state":"good"})", "good", "n", "verif");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message,
            "ID token is missing the 'nonce' claim but a nonce was expected (OIDC replay defense); rejecting callback");
  // The count has gone up to two: the nonce sits in the ID token, so it can be compared only after
  // the exchange has taken place.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(SsoTokenEndpoint, ReportsErrorAnswers) {
  LocalServer server([](const ServerRequest& r) {
    if (r.path() == "/oauth") return ServerReply{400, {}, R"({"error":"invalid_grant","error_description":"expired"})"};
    if (r.path() == "/html") return ServerReply{502, {}, "<html>bad</html>"};
    if (r.path() == "/moved") return ServerReply{302, {{"Location", "/elsewhere"}}, ""};
    // Other paths, here "/partial", get a successful answer without an access token, so the
    // failure has to come from parsing the response.
    return ServerReply{200, {}, R"({"token_type":"Bearer"})"};
  });
  struct Case {
    std::string path;
    SsoError::Kind kind;
    std::string message;
  };
  // A JSON OAuth2 error is reported with its own code and description even though the status is
  // 400. Where the body has no such error, the status decides, and a redirect counts as a failure
  // like any other.
  const Case cases[] = {
      {"/oauth", SsoError::Kind::Authentication, "token endpoint returned OAuth2 error 'invalid_grant': expired"},
      {"/html", SsoError::Kind::ProviderUnavailable,
       fmt::format("token endpoint '{}' returned HTTP 502 Bad Gateway", server.url("/html"))},
      {"/moved", SsoError::Kind::ProviderUnavailable,
       fmt::format("token endpoint '{}' returned HTTP 302 Found", server.url("/moved"))},
      {"/partial", SsoError::Kind::Token, "failed to parse token response: missing field `access_token`"},
  };
  for (const auto& c : cases) {
    auto r = post_token_request(server.url(c.path), {{"grant_type", "x"}}, 5s);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Four cases make four requests. "/elsewhere" is on this same server, so following the redirect
  // would have added a fifth.
  EXPECT_EQ(server.request_count(), 4u);  // the redirect was not followed
}

TEST(SsoTokenEndpoint, RefreshKeepsWhatTheResponseOmits) {
  // The handler reads `answer` by reference on each request, so the test sets it before each
  // refresh to choose the next response.
  std::string answer;
  LocalServer server([&](const ServerRequest&) { return ServerReply{200, {}, answer}; });
  SSOProvider p = provider_with_jwks();
  p.set_oidc_discovery(discovery(server.url("/token")));
  SsoSession old;
  old.user.user_id = "u";
  old.token = "old-at";
  old.refresh_token = "rt-old";
  old.id_token = "old-id";
  old.idp_session_id = "sid";
  // Far beyond any lifetime the responses give, so an expiry carried over from the old session
  // would fall outside the checked ranges.
  old.expires_at = core::Timestamp{now() + 99999, 0};

  // Only an access token and a lifetime are returned. The refresh token, ID token, session id and
  // user must therefore come from the old session.
  answer = R"({"access_token":"new-at","token_type":"Bearer","expires_in":50})";
  std::int64_t before = now();
  auto refreshed = p.refresh_session_async(5s, old);
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  EXPECT_EQ(refreshed->token, "new-at");
  EXPECT_EQ(refreshed->refresh_token, "rt-old");
  EXPECT_EQ(refreshed->id_token, "old-id");
  EXPECT_EQ(refreshed->idp_session_id, "sid");
  EXPECT_EQ(refreshed->user, old.user);
  EXPECT_TRUE(expires_between(refreshed->expires_at, before + 50, now() + 50));
  EXPECT_EQ(server.requests()[0].body,
            "grant_type=refresh_token&refresh_token=rt-old&client_id=client-1&client_secret=a-client-secret-of-thirty-"
            "two-bytes%21");

  // A lifetime of -5 is not applied as it stands, or the session would already be over. The
  // expected expiry is 3600 seconds after the call instead. The new refresh token replaces the old
  // one.
  answer = R"({"access_token":"n2","token_type":"Bearer","expires_in":-5,"refresh_token":"rt-2"})";
  before = now();
  refreshed = p.refresh_session_async(5s, old);
  EXPECT_EQ(refreshed->refresh_token, "rt-2");
  EXPECT_TRUE(expires_between(refreshed->expires_at, before + 3600, now() + 3600));

  // A new ID token is verified and becomes the session.
  answer = token_response(mint(Algorithm::RS256, claims(), "rsa1"));
  refreshed = p.refresh_session_async(5s, old);
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  // The user changes from "u" to "user-7", the subject of the new ID token, so the session is
  // rebuilt from its claims. The response has no refresh token, and the old one is still kept.
  EXPECT_EQ(refreshed->user.user_id, "user-7");
  EXPECT_EQ(refreshed->refresh_token, "rt-old");

  // Without a refresh token there is nothing to send, and the call ends in an error that says so.
  old.refresh_token.reset();
  EXPECT_EQ(p.refresh_session_async(5s, old).error().message, "cannot refresh OIDC session without a refresh token");
}

}  // namespace
}  // namespace rudivir::enterprise::sso
