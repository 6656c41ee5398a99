/*
 * Unit tests for the single sign-on provider, run without a network: the discovery document is
 * handed in and the tokens are plain strings. The provider tests start from a valid OIDC or SAML
 * configuration, change what they need, create a provider and compare URLs, error texts or
 * sessions. Many comparisons take in the complete text, so a reworded message or a reordered URL
 * parameter fails here. The last tests leave the provider out and map JSON claims to text and to a
 * user.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "enterprise/sso/mapping.h"
#include "enterprise/sso/provider.h"

namespace rudivir::enterprise::sso {
namespace {

SsoConfig oidc_config() {
  SsoConfig c;
  c.protocol = SsoProtocol::Oidc;
  c.provider_name = "okta";
  c.client_id = "client-1";
  c.client_secret = "s3cret";
  c.redirect_uri = "https://app.example/cb";
  c.attribute_mapping.user_id = "sub";
  c.attribute_mapping.email = "email";
  return c;
}

// Shares provider name, client ID, redirect URI and attribute mapping with the OIDC configuration.
// The client secret is dropped, so creating a provider from this also shows that SAML does not ask
// for one.
SsoConfig saml_config() {
  SsoConfig c = oidc_config();
  c.protocol = SsoProtocol::Saml2;
  c.client_secret.reset();
  c.metadata_url = "https://idp.example/sso";
  c.idp_certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  return c;
}

// end_session_endpoint stays unset. The logout test depends on that to see that no logout URL
// comes out, and then sets the field itself.
OidcDiscovery discovery() {
  OidcDiscovery d;
  d.issuer = "https://idp.example";
  d.authorization_endpoint = "https://idp.example/authorize";
  d.token_endpoint = "https://idp.example/token";
  d.jwks_uri = "https://idp.example/jwks";
  return d;
}

// Returns the value still percent-encoded, or "<absent>". The key is searched together with its
// leading '?' or '&' and its '=', so "state" cannot match inside a longer name, and
// "code_challenge" does not pick up "code_challenge_method".
std::string query_value(const std::string& url, std::string_view key) {
  std::string needle = std::string(key) + "=";
  std::size_t at = url.find("?" + needle);
  if (at == std::string::npos) at = url.find("&" + needle);
  if (at == std::string::npos) return "<absent>";
  at += needle.size() + 1;
  // For the last parameter find() gives npos; npos - at is still a huge count, which substr() cuts
  // off at the end of the string.
  return url.substr(at, url.find('&', at) - at);
}

TEST(SsoProtocolParse, AcceptsNamesInAnyCaseAndReportsTheLowerCasedInput) {
  EXPECT_EQ(parse_protocol("OIDC"), SsoProtocol::Oidc);
  EXPECT_EQ(parse_protocol("SAML2"), SsoProtocol::Saml2);
  EXPECT_EQ(parse_protocol("saml"), SsoProtocol::Saml2);
  EXPECT_EQ(parse_protocol("OpenID_Connect"), SsoProtocol::Oidc);
  EXPECT_EQ(parse_protocol("OpenIDConnect"), SsoProtocol::Oidc);
  EXPECT_EQ(parse_protocol("Open ID").error(),
            "unknown SSO protocol: open id (expected 'saml2', 'saml', 'oidc', or 'openid_connect')");
}

TEST(SsoConfigValidate, ChecksFieldsInOrder) {
  // One change to a valid configuration and the message it must cause. The saml flag picks the
  // base, since SAML2 requires the metadata URL and certificate, and OIDC the client secret.
  struct Case {
    std::function<void(SsoConfig&)> change;
    bool saml;
    std::string message;
  };
  // The first entry breaks two fields and expects the provider_name message, which pins the order
  // of those two checks; the others break one field each. A certificate of nothing but white space
  // counts as missing.
  const Case cases[] = {
      {[](SsoConfig& c) { c.provider_name.clear(); c.client_id.clear(); }, false, "provider_name must not be empty"},
      {[](SsoConfig& c) { c.client_id.clear(); }, false, "client_id must not be empty"},
      {[](SsoConfig& c) { c.redirect_uri.clear(); }, false, "redirect_uri must not be empty"},
      {[](SsoConfig& c) { c.attribute_mapping.user_id.clear(); }, false, "attribute_mapping.user_id must not be empty"},
      {[](SsoConfig& c) { c.attribute_mapping.email.clear(); }, false, "attribute_mapping.email must not be empty"},
      {[](SsoConfig& c) { c.client_secret.reset(); }, false, "client_secret is required for OIDC protocol"},
      {[](SsoConfig& c) { c.metadata_url.reset(); }, true, "metadata_url is required for SAML2 protocol"},
      {[](SsoConfig& c) { c.idp_certificate_pem = " \n\t"; }, true,
       "idp_certificate_pem is required for SAML2 protocol (XML-DSig trust anchor)"},
      {[](SsoConfig& c) { c.redirect_uri = "http://app.example/cb"; }, false,
       "redirect_uri must use HTTPS (or http://localhost for development): http://app.example/cb"},
      // The local-development allowance ends with the host name.
      {[](SsoConfig& c) { c.redirect_uri = "http://localhost.evil.example/cb"; }, false,
       "redirect_uri must use HTTPS (or http://localhost for development): http://localhost.evil.example/cb"},
      {[](SsoConfig& c) { c.redirect_uri = "http://localhost@evil.example/"; }, false,
       "redirect_uri must use HTTPS (or http://localhost for development): http://localhost@evil.example/"},
  };
  for (const auto& c : cases) {
    SsoConfig config = c.saml ? saml_config() : oidc_config();
    c.change(config);
    auto result = SSOProvider::create(config);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().to_string(), "SSO configuration error: " + c.message);
  }
  // Plain http is accepted when "localhost" is the whole host: after it comes the end of the
  // string, a port, a path, a query or a fragment. A '.' or '@' in that place, as in the entries
  // above, makes it another host.
  for (std::string uri : {"http://localhost", "http://localhost:8080/cb", "http://localhost/cb", "http://localhost?x",
                          "http://localhost#f"}) {
    SsoConfig config = oidc_config();
    config.redirect_uri = uri;
    EXPECT_TRUE(SSOProvider::create(config)) << uri;
  }
  SsoConfig empty_secret = oidc_config();
  // A secret that is set but empty passes, unlike the reset() case above: what counts is whether
  // the optional holds a value, not how long the text is.
  empty_secret.client_secret = "";
  EXPECT_TRUE(SSOProvider::create(empty_secret));
}

TEST(SsoErrorText, PrefixesEachKind) {
  EXPECT_EQ(SsoError::authentication("x").to_string(), "SSO authentication failed: x");
  EXPECT_EQ(SsoError::attribute_mapping("x").to_string(), "SSO attribute mapping error: x");
  EXPECT_EQ(SsoError::provider_unavailable("x").to_string(), "SSO provider unavailable: x");
  EXPECT_EQ(SsoError::token("x").to_string(), "SSO token error: x");
  EXPECT_EQ(SsoError::session("x").to_string(), "SSO session error: x");
}

TEST(SsoTextHelpers, EscapeAndEncode) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // Encoding works byte by byte, so the two UTF-8 bytes c3 a9 become %C3%A9. The characters '-',
  // '.', '_' and '~' are kept, and a space becomes %20, not '+'.
  EXPECT_EQ(percent_encode("a b/c~d-e.f_g\xc3\xa9"), "a%20b%2Fc~d-e.f_g%C3%A9");
  std::string t = random_url_token();
  // 32 bytes take 43 characters in base64url without padding: ten groups of 3 bytes give 40, and
  // the 2 bytes left over give 3.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Digest computed independently with hashlib.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mJ92K9rHC6GRbvu6bKRhhbUjfmH6qc"),
            "ERuY15giQikF0OnFfj3nlRYT7S-Hq_1ErAE8nJ0b5g0");
}

TEST(SsoProviderOidc, AuthorizationUrlsCarryEncodedParameters) {
  auto provider = SSOProvider::create(oidc_config());
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->login_url_with_state("s").error().message,
            "OIDC discovery document not loaded; call set_discovery() or fetch_discovery()");
  provider->set_oidc_discovery(discovery());
  // Comparing the whole URL fixes the parameter order too. The '&' in the state has to become %26,
  // or it would end the parameter and begin another.
  EXPECT_EQ(*provider->login_url_with_state("a&b"),
            "https://idp.example/authorize?response_type=code&client_id=client-1&redirect_uri=https%3A%2F%2Fapp."
            "example%2Fcb&scope=openid%20profile%20email&state=a%26b");
  EXPECT_EQ(provider->login_url_with_state("").error().message, "login_url_with_state requires a non-empty state");

  // The URL carries the challenge derived from the verifier, not the verifier itself, so the
  // caller has to keep the verifier for the token request. The generated values need no
  // percent-encoding, which lets the raw ones be compared with the URL directly.
  auto [url, state, verifier, nonce] = *provider->login_url_with_pkce_and_nonce();
  EXPECT_EQ(query_value(url, "state"), state);
  EXPECT_EQ(query_value(url, "code_challenge"), pkce_s256_challenge(verifier));
  EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_value(url, "nonce"), nonce);
  EXPECT_LT(url.find("code_challenge="), url.find("&nonce="));
  EXPECT_NE(state, verifier);

  auto first = provider->login_url_with_generated_state();
  auto second = provider->login_url_with_generated_state();
  EXPECT_EQ(first->second.size(), 43u);
  EXPECT_NE(first->second, second->second);

  SsoConfig scoped = oidc_config();
  scoped.scopes = {"openid", "groups"};
  auto p2 = SSOProvider::create(scoped);
  p2->set_oidc_discovery(discovery());
  EXPECT_EQ(query_value(*p2->login_url_with_state("s"), "scope"), "openid%20groups");
  EXPECT_EQ(p2->saml_metadata().error().message,
            "SP metadata is a SAML 2.0 concept; this provider is configured for OIDC");
}

TEST(SsoProviderOidc, LogoutUsesIdTokenHintThenAccessToken) {
  auto provider = SSOProvider::create(oidc_config());
  SsoSession session;
  session.token = "access";
  session.id_token = "idtok";
  EXPECT_EQ(provider->logout_url(session), std::nullopt);  // no discovery
  OidcDiscovery d = discovery();
  provider->set_oidc_discovery(d);
  EXPECT_EQ(provider->logout_url(session), std::nullopt);  // no end_session_endpoint
  d.end_session_endpoint = "https://idp.example/logout";
  provider->set_oidc_discovery(d);
  EXPECT_EQ(*provider->logout_url(session),
            "https://idp.example/logout?id_token_hint=idtok&post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fcb");
  session.id_token.reset();
  EXPECT_EQ(query_value(*provider->logout_url(session), "id_token_hint"), "access");
}

TEST(SsoProviderSaml, OidcOnlyOperationsAndMetadata) {
  SsoConfig config = saml_config();
  config.client_id = "sp&<id>";
  auto provider = SSOProvider::create(config);
  ASSERT_TRUE(provider);
  // The check for empty arguments comes before the one for the protocol. With an empty nonce even
  // a SAML provider complains about the argument; the next call, with both filled in, gets the
  // OIDC-only answer.
  EXPECT_EQ(provider->login_url_with_state_and_nonce("s", "").error().message,
            "login_url_with_state_and_nonce requires a non-empty state and nonce");
  EXPECT_EQ(provider->login_url_with_state_and_nonce("s", "n").error().message,
            "nonce is an OIDC-only mechanism; SAML2 does not define an id_token nonce");
  EXPECT_EQ(provider->login_url_with_pkce().error().message,
            "PKCE is an OIDC-only flow; SAML2 does not support a code_challenge");
  EXPECT_EQ(provider->login_url_with_pkce_and_nonce().error().message,
            "PKCE and nonce are OIDC-only flows; SAML2 supports neither");
  EXPECT_EQ(*provider->saml_metadata(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\"\n"
            "    entityID=\"sp&amp;&lt;id&gt;\">\n"
            "    <md:SPSSODescriptor\n"
            "        AuthnRequestsSigned=\"true\"\n"
            "        WantAssertionsSigned=\"true\"\n"
            "        protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n"
            "        <md:AssertionConsumerService\n"
            "            Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\"\n"
            "            Location=\"https://app.example/cb\"\n"
            "            index=\"0\"\n"
            "            isDefault=\"true\"/>\n"
            "    </md:SPSSODescriptor>\n"
            "</md:EntityDescriptor>");
  // Setters are ignored on a SAML provider.
  provider->set_oidc_discovery(discovery());
  EXPECT_FALSE(provider->oidc());

  SsoSession session;
  session.user.user_id = "a b";
  EXPECT_EQ(*provider->logout_url(session), "https://idp.example/sso?SAMLRequest=a%20b&RelayState=logout");
  EXPECT_EQ(provider->refresh_session(session).error().to_string(),
            "SSO session error: SAML 2.0 does not support session refresh; re-authenticate via login_url()");
}

// Undoes the raw DEFLATE compression of the login request. The output buffer does not grow, so XML
// of more than 64 KiB would show up as a failed Z_STREAM_END expectation.
std::string inflate_raw(const std::vector<std::uint8_t>& data) {
  z_stream s{};
  // Negative window bits tell zlib that there is no zlib header or checksum; 15 is the largest
  // window, so data made with a smaller one is read too.
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  std::string out(64 * 1024, '\0');
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

// Needs hex digits after each '%', as std::stoi throws when it finds none. A '+' is kept as it is,
// because in base64 it is a character of the alphabet and not a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits, while the loop's own ++i passes the '%'. For "%2B" the byte 0x2B is
      // appended and reading goes on after the B.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(SsoProviderSaml, LoginUrlCarriesDeflatedEscapedRequest) {
  auto provider = SSOProvider::create(saml_config());
  auto [url, state] = *provider->login_url_with_generated_state();
  // Five characters of prefix and 36 more. The same text becomes the ID of the request, and an XML
  // ID may not start with a digit; the leading underscore rules that out.
  EXPECT_EQ(state.size(), 41u);
  EXPECT_TRUE(state.starts_with("_req-"));
  EXPECT_NE(state, provider->login_url_with_generated_state()->second);

  std::string tricky = "a&b\"c";
  std::string u = *provider->login_url_with_state(tricky);
  EXPECT_TRUE(u.starts_with("https://idp.example/sso?SAMLRequest="));
  EXPECT_EQ(query_value(u, "RelayState"), "a%26b%22c");
  auto decoded = core::base64_decode(percent_decode(query_value(u, "SAMLRequest")));
  ASSERT_TRUE(decoded);
  std::string xml = inflate_raw(*decoded);
  std::size_t at = xml.find("IssueInstant=\"") + 14;
  std::string instant = xml.substr(at, xml.find('"', at) - at);
  EXPECT_TRUE(instant.ends_with("+00:00")) << instant;
  // The timestamp comes from the clock during the call, so it is read out of the request and
  // passed back in. The rest of the XML can then be compared character by character.
  EXPECT_EQ(xml, authn_request_xml(saml_config(), tricky, instant));
  EXPECT_NE(xml.find("ID=\"a&amp;b&quot;c\""), std::string::npos);
  EXPECT_TRUE(xml.starts_with("<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"\n"));
  EXPECT_TRUE(xml.ends_with("        AllowCreate=\"true\"/>\n</samlp:AuthnRequest>"));
}

TEST(SsoProviderState, ValidatesCallbackStateInConstantTime) {
  auto provider = SSOProvider::create(oidc_config());
  struct Case {
    std::string data;
    std::string expected;
    std::string message;  // empty: passes
  };
  // A numeric state and a top-level array both count as a missing state, not as a mismatch. The
  // two mismatches cover a shorter value and one of equal length that differs in its last
  // character. An empty expected state has its own refusal, so a caller that lost its stored state
  // does not get through.
  const Case cases[] = {
      {R"({"state":"abc"})", "abc", ""},
      {R"({"state":"abc"})", "", "expected state is empty; cannot validate CSRF state"},
      {R"({"state":12})", "abc", "callback is missing 'state'; CSRF validation cannot proceed"},
      {R"(["abc"])", "abc", "callback is missing 'state'; CSRF validation cannot proceed"},
      {R"({"state":"ab"})", "abc",
       "OIDC state mismatch: returned state does not match expected (possible CSRF); rejecting callback"},
      {R"({"state":"abd"})", "abc",
       "OIDC state mismatch: returned state does not match expected (possible CSRF); rejecting callback"},
  };
  for (const auto& c : cases) {
    auto r = provider->validate_callback_state(c.data, c.expected);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.data;
    } else {
      ASSERT_FALSE(r) << c.data;
      EXPECT_EQ(r.error().kind, SsoError::Kind::Authentication);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  auto bad = provider->validate_callback_state("{", "abc");
  EXPECT_TRUE(bad.error().message.starts_with("failed to parse callback data as JSON for state validation: "));
}

TEST(SsoProviderSession, SyncRefreshNeverExtendsAndValidityIsStrict) {
  auto provider = SSOProvider::create(oidc_config());
  SsoSession session;
  session.user.user_id = "u";
  session.token = "t";
  EXPECT_EQ(provider->refresh_session(session).error().message, "cannot refresh OIDC session without a refresh token");
  session.refresh_token = "r";
  EXPECT_TRUE(provider->refresh_session(session).error().message.starts_with(
      "synchronous refresh_session cannot perform the refresh_token grant"));
  core::Timestamp now = core::Timestamp::now();
  // The expiry instant is already outside the session: with expires_at equal to now it is invalid,
  // with ten seconds to go it is valid.
  session.expires_at = now;
  EXPECT_FALSE(session.is_valid_at(now));
  session.expires_at = core::Timestamp{now.secs + 10, 0};
  EXPECT_TRUE(session.is_valid_at(now));
  session.token.clear();
  EXPECT_FALSE(session.is_valid_at(now));
}

// Bad JSON is recorded with EXPECT, since gtest's ASSERT macros need a function that returns void.
// The caller then gets an empty map and can go on.
[[gnu::noinline]] ClaimMap claims(std::string_view json) {
  auto parsed = core::read_json_value_map(json);
  EXPECT_TRUE(parsed);
  return parsed ? std::move(*parsed) : ClaimMap();
}

TEST(SsoClaimMapping, ResolvesPathsWithExactErrors) {
  ClaimMap m = claims(R"({"email":"a@x","org":"acme","a":{"b":3,"c":{"d":"deep"}},"n":null,"num":42,"t":true,
                          "f":1.5,"arr":[1]})");
  struct Case {
    std::string path;
    std::string text;  // expected text, or the error
    bool ok;
  };
  // Numbers and booleans are turned into text, so 42 gives "42", while null, arrays and objects
  // are refused. Paths are split at the dots: "a..b" has an empty middle part, and its message
  // shows two spaces where the name would stand.
  const Case cases[] = {
      {"email", "a@x", true},
      {"a.c.d", "deep", true},
      {"num", "42", true},
      {"t", "true", true},
      {"f", "1.5", true},
      {"missing", "claim not found: missing", false},
      {"org.roles", "expected object at 'org' but got string", false},
      {"a.b.c", "expected object at 'a' but got number", false},
      {"a.x", "nested claim not found: x in path a.x", false},
      {"a..b", "nested claim not found:  in path a..b", false},
      {"n", "claim value is null", false},
      {"arr", "expected string, got array", false},
      {"a", "expected string, got object", false},
      {"", "empty claim path", false},
  };
  for (const auto& c : cases) {
    auto r = claim_as_text(m, c.path);
    if (c.ok) {
      EXPECT_EQ(r.value_or("<error>"), c.text) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.text) << c.path;
    }
  }
}

TEST(SsoClaimMapping, MapsUserRolesAndCustomAttributes) {
  // dept is registered twice, and the result holds the value found at the second path, org.dept;
  // org.name has no claim in the input.
  SsoAttributeMapping mapping = SsoAttributeMapping::create("sub", "email")
                                    .with_name("profile.name")
                                    .with_roles("roles")
                                    .with_custom("dept", "org.name")
                                    .with_custom("dept", "org.dept")
                                    .with_custom("groups", "groups");
  MappingContext ctx{"okta", mapping};

  // Here profile.name is absent and groups is an array, and neither is fatal: the name stays empty
  // and groups is left out of the attributes. The numeric sub becomes the text "42".
  auto user = map_user(ctx, claims(R"({"sub":42,"email":"a@x","roles":" admin, , ops ","org":{"dept":"eng"},
                                        "groups":["g"]})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user_id, "42");
  // A roles string is split at the commas, its parts are trimmed and empty ones dropped, so "
  // admin, , ops " leaves two.
  EXPECT_EQ(user->roles, (std::vector<std::string>{"admin", "ops"}));
  EXPECT_EQ(user->name, std::nullopt);
  EXPECT_EQ(user->provider, "okta");
  EXPECT_EQ(user->attributes, (std::unordered_map<std::string, std::string>{{"dept", "eng"}}));

  // In an array the number 1 is skipped but the empty string is kept, unlike the empty part of a
  // comma-separated string.
  EXPECT_EQ(map_user(ctx, claims(R"({"sub":"u","email":"e","roles":["a",1,""]})"))->roles,
            (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(map_user(ctx, claims(R"({"sub":"u","email":"e","roles":7})"))->roles.empty());

  auto missing = map_user(ctx, claims(R"({"sub":"u"})"));
  EXPECT_EQ(missing.error().to_string(),
            "SSO attribute mapping error: required claim 'email' (email): claim not found: email");
  // A required claim that is present but null fails like a missing one, with a message that names
  // the null.
  auto null_id = map_user(ctx, claims(R"({"sub":null,"email":"e"})"));
  EXPECT_EQ(null_id.error().message, "required claim 'sub' (user_id): claim value is null");
}

}  // namespace
}  // namespace rudivir::enterprise::sso
