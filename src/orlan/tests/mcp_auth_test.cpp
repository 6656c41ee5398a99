/*
 * Tests bearer authentication for MCP callers, from the raw header down to the claims taken from a
 * token. A header goes to an authenticator, which tries its configured methods in order; JWTs are
 * also given straight to the validator to pin issuer, audience, time and type rules. Tokens come
 * from the project's own signer, from a hand-built signature, or from a Python library run in a
 * shell. Log capture runs beside several tests, because the warnings raised are part of the
 * expected behaviour.
 */
#include "orlan/mcp_auth.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "auth/jwt.h"
#include "core/base64url.h"
#include "crypto/hmac_sha2.h"
#include "jose/jws.h"
#include "core/log.h"
#include "orlan/tests/test_http.h"

#include <chrono>
#include <cstdlib>

namespace rudivir::orlan {
namespace {

// Exactly 32 bytes, the shortest length the validator takes.
const std::string kSecret(32, 'm');
constexpr std::string_view kTarget = "rudivir_orlan::mcp::auth";

// Signs a token whose claims are the defaults for the subject plus extra. The extra text has to
// begin with a comma, since it is inserted just before the closing brace: {...} with
// ,"iss":"iss-a" becomes {...,"iss":"iss-a"}. It is then parsed again, so a malformed extra fails
// the test here.
std::string token(std::string_view extra = {}, std::string_view secret = kSecret, std::string_view sub = "alice") {
  auth::JwtClaims claims = auth::JwtClaims::create(std::string(sub));
  auto parsed = auth::JwtClaims::from_json(claims.to_json().insert(claims.to_json().size() - 1, std::string(extra)));
  EXPECT_TRUE(parsed) << extra;
  return *auth::JwtConfig::create(std::string(secret)).create_token(*parsed);
}

std::string describe(const std::expected<McpAuthResult, McpAuthError>& r) {
  if (!r) {
    // Indexed by the numeric value of the error kind, so the order of these names has to follow
    // the enumerators.
    static constexpr const char* kinds[] = {"MissingHeader", "InvalidFormat", "AllMethodsFailed"};
    return std::string(kinds[static_cast<int>(r.error().kind)]) + (r.error().text.empty() ? "" : ": " + r.error().text);
  }
  return fmt::format("ok method={} identity={}", r->method.value_or("-"), r->identity.value_or("-"));
}

// Counts events with this exact text from the MCP auth target, whatever their level; each
// comparison adds 0 or 1.
std::size_t warnings(const core::ScopedLogCapture& capture, std::string_view event) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.target == kTarget && e.event == event;
  return n;
}

TEST(McpAuth, HeaderFormsAndMethodOrder) {
  McpAuthenticator keys_then_jwt(true, {McpAuthMethod::api_keys({"key-1"}), McpAuthMethod::jwt(kSecret)});
  McpAuthenticator no_methods(true, {});
  std::string jwt = token();
  struct Case {
    const char* name;
    const McpAuthenticator* auth;
    std::optional<std::string> header;
    std::string expected;
  };
  // "Bearer" and "bearer" are accepted but "BEARER" is not, so the scheme match is not fully
  // case-insensitive. A recognised scheme with nothing but spaces after it is an empty token,
  // which is a different error from a wrong scheme. A token that no method accepts gives
  // AllMethodsFailed without saying which method refused it.
  const Case cases[] = {
      {"no header", &keys_then_jwt, std::nullopt, "MissingHeader"},
      {"BEARER", &keys_then_jwt, "BEARER key-1", "InvalidFormat: expected Bearer token format"},
      {"basic", &keys_then_jwt, "Basic abc", "InvalidFormat: expected Bearer token format"},
      {"scheme only", &keys_then_jwt, "Bearer", "InvalidFormat: empty bearer token"},
      {"scheme and spaces", &keys_then_jwt, "Bearer    ", "InvalidFormat: empty bearer token"},
      {"lower-case scheme, key", &keys_then_jwt, "bearer key-1", "ok method=api_key identity=-"},
      {"surrounding white space", &keys_then_jwt, "  Bearer key-1\t", "ok method=api_key identity=-"},
      {"jwt", &keys_then_jwt, "Bearer " + jwt, "ok method=jwt identity=alice"},
      {"unknown token", &keys_then_jwt, "Bearer nope", "AllMethodsFailed"},
      {"jwt under another secret", &keys_then_jwt, "Bearer " + token({}, std::string(32, 'x')), "AllMethodsFailed"},
      {"no methods", &no_methods, "Bearer anything", "AllMethodsFailed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.auth->authenticate(c.header)), c.expected) << c.name;
  }
  // Starts after the table has run, so the counts of 1 below come from just these two calls and
  // not from the failing rows above.
  core::ScopedLogCapture capture;
  no_methods.authenticate("Bearer x");
  keys_then_jwt.authenticate("Bearer  ");
  EXPECT_EQ(warnings(capture, "MCP auth: all authentication methods failed"), 1u);
  EXPECT_EQ(warnings(capture, "MCP auth: empty bearer token received"), 1u);
  // The warnings carry no fields, so the presented token cannot show up in one.
  for (const auto& e : capture.events()) EXPECT_TRUE(e.fields.empty());
}

TEST(McpAuth, ApiKeyFirstEvenWhenTheTokenIsAlsoAJwt) {
  std::string jwt = token();
  // The same string is both a listed key and a valid JWT, so both methods would accept it and the
  // order of the list decides. That matters to callers, because only the JWT method yields an
  // identity.
  McpAuthenticator keys_first(true, {McpAuthMethod::api_keys({jwt}), McpAuthMethod::jwt(kSecret)});
  McpAuthenticator jwt_first(true, {McpAuthMethod::jwt(kSecret), McpAuthMethod::api_keys({jwt})});
  EXPECT_EQ(describe(keys_first.authenticate("Bearer " + jwt)), "ok method=api_key identity=-");
  EXPECT_EQ(describe(jwt_first.authenticate("Bearer " + jwt)), "ok method=jwt identity=alice");
}

TEST(McpAuth, DisabledPassesEverythingAndWarnsOnceWhenBuiltWithMethods) {
  // Has to exist before the authenticator is built, since the warning belongs to construction. The
  // two authenticate() calls that follow must not add to it.
  core::ScopedLogCapture capture;
  McpAuthenticator disabled(false, {McpAuthMethod::api_keys({"k"})});
  auto r = disabled.authenticate(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->authenticated);
  EXPECT_FALSE(r->identity);
  EXPECT_FALSE(r->method);
  // This header is not even in Bearer form; a disabled authenticator lets it through all the same.
  EXPECT_TRUE(disabled.authenticate("garbage"));
  std::size_t warned = 0;
  for (const auto& e : capture.events()) warned += e.target == kTarget && e.level == core::LogLevel::Warn;
  EXPECT_EQ(warned, 1u);
  // Disabled with no methods configured, so there is nothing to warn about and the total stays at
  // one event.
  McpAuthenticator quiet(false, {});
  EXPECT_EQ(capture.events().size(), 1u);

  McpAuthenticator enabled(true, {McpAuthMethod::api_keys({"k"})});
  // Switching off after construction has the same effect as building it disabled: a missing header
  // passes.
  enabled.disable();
  EXPECT_FALSE(enabled.is_enabled());
  EXPECT_TRUE(enabled.authenticate(std::nullopt));
}

TEST(McpAuth, TokenValidatorRules) {
  const std::optional<std::string> none;
  // Signed with a key the validator must not take (empty, or below the 32-byte floor),
  // which would verify under that secret if one were allowed.
  const auto signed_with = [](std::string_view key) {
    // Joins the encoded header and claims with a dot. The MAC is computed over exactly that text
    // and appended as the third part, which gives a well-formed HS256 token under whatever key is
    // passed.
    std::string t = core::base64url_encode(crypto::jose::jwt_header_json(auth::Algorithm::HS256)) + "." +
                    core::base64url_encode(auth::JwtClaims::create("eve").to_json());
    const std::string mac =
        core::base64url_encode(crypto::hmac_sha2(crypto::Sha2::Sha256, crypto::as_bytes(key), crypto::as_bytes(t)).view());
    return t + "." + mac;
  };
  // One byte below the accepted minimum.
  const std::string short_secret(31, 's');
  struct Case {
    const char* name;
    std::string token;
    std::string secret;
    std::optional<std::string> issuer;
    std::optional<std::string> audience;
    bool accepted;
  };
  // The issuer and audience columns are what the validator is configured with, not what the token
  // holds. A configured value has to be present in the token and match; an audience list needs
  // just one matching entry. The last row's nbf lies centuries ahead, so no clock leeway can admit
  // it.
  const Case cases[] = {
      {"plain", token(), kSecret, none, none, true},
      {"empty secret accepts nothing", signed_with(""), "", none, none, false},
      {"short secret accepts nothing", signed_with(short_secret), short_secret, none, none, false},
      {"issuer required when configured", token(), kSecret, "iss-a", none, false},
      {"issuer equal", token(R"(,"iss":"iss-a")"), kSecret, "iss-a", none, true},
      {"issuer differs", token(R"(,"iss":"iss-b")"), kSecret, "iss-a", none, false},
      // A configured audience is required, as a string or an array naming it.
      {"audience as a list naming ours", token(R"(,"aud":["x","api"])"), kSecret, none, "api", true},
      {"audience as a string", token(R"(,"aud":"api")"), kSecret, none, "api", true},
      {"audience absent refused", token(), kSecret, none, "api", false},
      {"audience of another service", token(R"(,"aud":"billing")"), kSecret, none, "api", false},
      {"audience list without ours", token(R"(,"aud":["x","billing"])"), kSecret, none, "api", false},
      {"not yet valid", token(R"(,"nbf":9999999999)"), kSecret, none, none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_mcp_token(c.token, c.secret, c.issuer, c.audience).has_value(), c.accepted) << c.name;
  }
}

// Tokens signed by python3-jwt, so the validator is checked against an independent signer.
std::string pyjwt(const std::string& payload, std::string_view alg = "HS256", std::string_view secret = kSecret) {
  // Under python3 -c the arguments start at argv[1]: the payload as JSON text, then the secret,
  // then the algorithm name.
  std::string script = "import json,sys,jwt; sys.stdout.write(jwt.encode(json.loads(sys.argv[1]), sys.argv[2], "
                       "algorithm=sys.argv[3]))";
  // Wraps text in single quotes for the shell. A quote inside closes the string, adds an escaped
  // quote and opens it again, so it's becomes 'it'\''s'. JSON payloads, full of double quotes,
  // pass through unchanged.
  auto quote = [](std::string_view t) {
    std::string out = "'";
    for (char c : t) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  testing::Shell s = testing::run_shell("/usr/bin/python3 -c " + quote(script) + " " + quote(payload) + " " +
                                        quote(secret) + " " + quote(alg) + " 2>/dev/null");
  // Error output is discarded by the command, so a failed signing shows up only as an empty
  // string, which the table loop checks for.
  return s.out;
}

// Reports whether the Python signer can be imported. When the CI variable is "true", its absence
// is also recorded as a failure, so the skip that follows cannot hide the missing package there.
bool pyjwt_available() {
  if (testing::run_shell("/usr/bin/python3 -c 'import jwt' 2>/dev/null && echo ok").out == "ok\n") return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") ADD_FAILURE() << "python3-jwt is not installed";
  return false;
}

TEST(McpAuth, TokensOfAnIndependentSigner) {
  if (!pyjwt_available()) GTEST_SKIP() << "python3-jwt is not installed (scripts/install-deps)";
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Builds a payload with a subject and an expiry relative to now. As with token(), extra has to
  // start with a comma; a negative offset gives an already expired token.
  auto claims = [&](std::string extra, std::int64_t exp_offset = 3600) {
    return R"({"sub":"user-1","exp":)" + std::to_string(now + exp_offset) + extra + "}";
  };
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> issuer;
    std::optional<std::string> audience;
    bool accepted;
  };
  // Issuer and audience differ when nothing is configured: a token that names an issuer is
  // refused, while one that names an audience list is accepted. A null exp or sub is refused just
  // as a missing one is. A claim of the wrong type, such as a numeric org or a number among the
  // permissions, refuses the whole token instead of being skipped.
  const Case cases[] = {
      {"HS256", pyjwt(claims("")), none, none, true},
      {"HS384 refused", pyjwt(claims(""), "HS384"), none, none, false},
      {"expired 30 s ago, within the leeway", pyjwt(claims("", -30)), none, none, true},
      {"expired 61 s ago", pyjwt(claims("", -61)), none, none, false},
      {"no exp", pyjwt(R"({"sub":"user-1"})"), none, none, false},
      {"exp null", pyjwt(R"({"sub":"user-1","exp":null})"), none, none, false},
      {"issuer configured, none given", pyjwt(claims("")), "idp", none, false},
      {"issuer configured and equal", pyjwt(claims(R"(,"iss":"idp")")), "idp", none, true},
      {"no issuer configured, one given", pyjwt(claims(R"(,"iss":"idp")")), none, none, false},
      {"audience equal", pyjwt(claims(R"(,"aud":"mcp")")), none, "mcp", true},
      {"audience absent", pyjwt(claims("")), none, "mcp", false},
      {"audience other", pyjwt(claims(R"(,"aud":"other")")), none, "mcp", false},
      {"audience as a list, configured", pyjwt(claims(R"(,"aud":["other","mcp"])")), none, "mcp", true},
      {"audience as a list, not configured", pyjwt(claims(R"(,"aud":["mcp"])")), none, none, true},
      {"no sub", pyjwt(R"({"exp":)" + std::to_string(now + 60) + "}"), none, none, false},
      {"sub null", pyjwt(R"({"sub":null,"exp":)" + std::to_string(now + 60) + "}"), none, none, false},
      {"org a number", pyjwt(claims(R"(,"tenant_id":"t","org":7)")), none, none, false},
      {"sub a number", pyjwt(R"({"sub":5,"exp":)" + std::to_string(now + 60) + "}"), none, none, false},
      {"permissions not all strings", pyjwt(claims(R"(,"permissions":["a",1])")), none, none, false},
      {"clearance a number", pyjwt(claims(R"(,"clearance":3)")), none, none, false},
      {"not yet valid", pyjwt(claims(R"(,"nbf":)" + std::to_string(now + 3600))), none, none, false},
  };
  for (const Case& c : cases) {
    // An empty token would be refused as well, so without this stop a broken signer would let the
    // refusal rows pass for the wrong reason.
    ASSERT_FALSE(c.token.empty()) << c.name;
    EXPECT_EQ(McpAuth::validate_jwt(c.token, kSecret, c.issuer, c.audience).has_value(), c.accepted) << c.name;
  }

  // Permissions are trimmed and blank ones dropped: " read ", "" and "write" become two entries.
  auto caller = McpAuth::validate_jwt(pyjwt(claims(R"(,"permissions":[" read ","","write"])")), kSecret, none, none);
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->subject, "user-1");
  EXPECT_EQ(caller->permissions, (std::vector<std::string>{"read", "write"}));
  // A clearance of spaces counts as absent and the token stays valid, unlike the numeric clearance
  // in the table.
  auto blank = McpAuth::validate_jwt(pyjwt(claims(R"(,"clearance":"  ")")), kSecret, none, none);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->clearance);
}

TEST(McpAuth, TenantClaimSelectionAndItsWarnings) {
  struct Case {
    const char* name;
    std::string extra;
    std::optional<std::string> tenant;
    std::size_t non_canonical;
    std::size_t conflicting;
    std::string fields;
  };
  // Claims are tried in the order tenant_id, tenant, org, and blank values are passed over. In the
  // third row tenant_id gives "a"; org holds the same value and is not reported, while tenant
  // holds "b" and is listed as shadowed. The two numbers are the expected counts of the
  // non-canonical and the conflicting warning.
  const Case cases[] = {
      {"canonical only", R"(,"tenant_id":" t0 ")", "t0", 0, 0, ""},
      {"blank canonical falls to tenant", R"(,"tenant_id":"  ","tenant":"t1")", "t1", 1, 0, "claim=tenant tenant=t1"},
      {"same value is not shadowed", R"(,"tenant_id":"a","tenant":"b","org":"a")", "a", 0, 1,
       R"(claim=tenant_id shadowed=["tenant"] tenant=a)"},
      {"org alone", R"(,"org":"o")", "o", 1, 0, "claim=org tenant=o"},
      {"none", "", std::nullopt, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row, so the counts and fields of one case do not run into the next.
    core::ScopedLogCapture capture;
    auto caller = McpAuth::validate_jwt(token(c.extra), kSecret, std::nullopt, std::nullopt);
    ASSERT_TRUE(caller) << c.name;
    EXPECT_EQ(caller->tenant_id, c.tenant) << c.name;
    EXPECT_EQ(warnings(capture, "mcp.auth.tenant_resolved_from_non_canonical_claim"), c.non_canonical) << c.name;
    EXPECT_EQ(warnings(capture, "mcp.auth.conflicting_tenant_claims"), c.conflicting) << c.name;
    std::string fields;
    for (const auto& e : capture.events()) {
      if (e.target != kTarget) continue;
      for (const auto& f : e.fields) {
        // Flattens the fields to "key=value" pairs in the order they were logged. std::get throws
        // on a field that is not a string, so a change of field type fails the test too.
        fields += (fields.empty() ? "" : " ") + f.key + "=" + std::get<std::string>(f.value);
      }
    }
    EXPECT_EQ(fields, c.fields) << c.name;
  }
}

TEST(McpAuth, CallerFromTheJwtOnly) {
  core::ScopedLogCapture capture;
  McpAuthenticator auth(true, {McpAuthMethod::api_keys({"key-1"}), McpAuthMethod::jwt(kSecret)});
  // Has no tenant_id, and its two other tenant claims disagree. One token therefore raises both
  // warnings: "other" comes from a non-canonical claim, and "acme" conflicts with it.
  std::string jwt = token(R"(,"permissions":[" a.read ","","b"],"org":" acme ","tenant":"other","clearance":"  ")");
  auto caller = mcp_caller_from_header(&auth, "Bearer " + jwt);
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->identity, "alice");
  EXPECT_EQ(caller->permissions, (std::vector<std::string>{"a.read", "b"}));
  EXPECT_EQ(caller->tenant_id, "other");  // "tenant" comes before "org"
  EXPECT_FALSE(caller->clearance);
  EXPECT_EQ(warnings(capture, "mcp.auth.tenant_resolved_from_non_canonical_claim"), 1u);
  EXPECT_EQ(warnings(capture, "mcp.auth.conflicting_tenant_claims"), 1u);

  // This key authenticates, as the header table shows, but yields no caller because a key carries
  // no claims. The null and the disabled authenticator below likewise give no caller, so code that
  // needs an identity cannot take a passed request as proof of one.
  EXPECT_FALSE(mcp_caller_from_header(&auth, "Bearer key-1"));
  EXPECT_FALSE(mcp_caller_from_header(&auth, "Bearer bad"));
  EXPECT_FALSE(mcp_caller_from_header(nullptr, "Bearer " + jwt));
  McpAuthenticator disabled(false, {});
  EXPECT_FALSE(mcp_caller_from_header(&disabled, std::nullopt));
}

}  // namespace
}  // namespace rudivir::orlan
