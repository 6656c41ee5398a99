#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>

#include "core/base64.h"
#include "enterprise/sso/provider.h"
#include "saml_verify/tests/fixtures.h"

namespace rudivir::enterprise::sso {
namespace {

class SsoSaml : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::optional<std::string>(saml_verify::testing_fixtures::make_fixtures("sso_saml_fixtures"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!*dir_) GTEST_SKIP() << "xmlsec1 or python3-cryptography is not available";
  }
  static std::string read(const std::string& name) { return saml_verify::testing_fixtures::read_fixture(**dir_, name); }
  static SsoConfig config() {
    SsoConfig c;
    c.protocol = SsoProtocol::Saml2;
    c.provider_name = "corp-idp";
    c.client_id = "sp-entity";
    c.redirect_uri = "https://app.example/acs";
    c.metadata_url = "https://idp.test/sso";
    c.idp_certificate_pem = "\n" + read("rsa_cert.pem") + "\n";
    c.attribute_mapping.user_id = "nameId";
    c.attribute_mapping.email = "email";
    c.attribute_mapping.roles = "groups";
    return c;
  }

  static inline std::optional<std::string>* dir_ = nullptr;
};

// base64 broken over lines, surrounded by white space, as a browser post may carry it.
std::string wrapped_base64(std::string_view xml) {
  std::string b64 = core::base64_encode(xml);
  std::string out = "\n  ";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\r\n";
  return out + "  ";
}

TEST_F(SsoSaml, SignedResponseBecomesASession) {
  auto provider = SSOProvider::create(config());
  ASSERT_TRUE(provider);
  const std::string xml = read("rsa_sha256.xml");
  for (const std::string& payload : {wrapped_base64(xml), "  \n" + xml}) {
    auto session = provider->handle_callback(payload);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->user.user_id, "alice@example.com");
    EXPECT_EQ(session->user.email, "alice@example.com");
    EXPECT_EQ(session->user.roles, (std::vector<std::string>{"admins", "ops & dev", "audit"}));
    EXPECT_EQ(session->user.provider, "corp-idp");
    EXPECT_EQ(session->token, "_a1");
    EXPECT_EQ(session->idp_session_id, "sess-9");
    EXPECT_EQ(session->refresh_token, std::nullopt);
    EXPECT_NEAR(static_cast<double>(session->expires_at.secs), static_cast<double>(core::Timestamp::now().secs + 600),
                5.0);
  }
  // The state check runs first and applies to SAML too.
  auto bad_state = provider->handle_callback_with_state(R"({"state":"x"})", "y", std::nullopt);
  EXPECT_EQ(bad_state.error().message,
            "OIDC state mismatch: returned state does not match expected (possible CSRF); rejecting callback");
}

TEST_F(SsoSaml, ResponseFaultsAreAuthenticationErrors) {
  struct Case {
    std::string name;
    std::function<void(SsoConfig&)> change;
    std::string payload;
    std::string message;
  };
  const std::string xml = read("rsa_sha256.xml");
  const Case cases[] = {
      {"too large", [](SsoConfig&) {}, std::string(MAX_SAML_RESPONSE_BYTES + 1, ' '),
       "SAML payload too large (2097153 bytes)"},
      {"not base64", [](SsoConfig&) {}, "not*base64", "SAML payload is neither XML nor valid base64: "},
      {"tampered", [](SsoConfig&) {}, std::string(xml).replace(xml.find("admins"), 6, "admin5"),
       "SAML signature verification failed: reference digest mismatch (assertion content was altered after signing)"},
      {"issuer", [](SsoConfig& c) { c.issuer = "https://other.test"; }, xml,
       "SAML assertion issuer mismatch: expected 'https://other.test', got 'https://idp.test'"},
      {"audience", [](SsoConfig& c) { c.client_id = "other-sp"; }, xml,
       "SAML assertion audience restriction does not include SP entity ID 'other-sp'"},
      {"ec certificate", [](SsoConfig& c) { c.idp_certificate_pem = read("ec_cert.pem"); }, xml,
       "SAML signature verification failed: signature verification failed"},
  };
  for (const auto& c : cases) {
    SsoConfig cfg = config();
    c.change(cfg);
    auto provider = SSOProvider::create(cfg);
    ASSERT_TRUE(provider) << c.name;
    auto r = provider->handle_callback(c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, SsoError::Kind::Authentication) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.name << ": " << r.error().message;
  }
  // A payload of exactly the limit is not refused for its size.
  auto provider = SSOProvider::create(config());
  std::string at_limit(MAX_SAML_RESPONSE_BYTES, ' ');
  at_limit.replace(0, xml.size(), xml);
  auto r = provider->handle_callback(at_limit);
  EXPECT_TRUE(r || !r.error().message.starts_with("SAML payload too large (")) << r.error().message;
}

TEST(SsoSamlAssertion, TimeWindowAllowsTwoMinutesOfSkew) {
  SsoConfig c;
  c.client_id = "sp";
  SamlHandler handler(c);
  const core::Timestamp now{1'700'000'000, 0};
  struct Case {
    std::optional<std::int64_t> not_before;
    std::optional<std::int64_t> not_on_or_after;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::nullopt, -100, ""},
      {std::nullopt, -120, "SAML assertion has expired (NotOnOrAfter=2023-11-14 22:11:20 UTC, now=2023-11-14 22:13:20 UTC)"},
      {100, std::nullopt, ""},
      {121, std::nullopt, "SAML assertion not yet valid (NotBefore=2023-11-14 22:15:21 UTC, now=2023-11-14 22:13:20 UTC)"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& k : cases) {
    SamlAssertion a;
    a.assertion_id = "_x";
    if (k.not_before) a.not_before = core::Timestamp{now.secs + *k.not_before, 0};
    if (k.not_on_or_after) a.not_on_or_after = core::Timestamp{now.secs + *k.not_on_or_after, 0};
    auto r = handler.validate_assertion_at(a, now);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, k.error);
    }
  }
  EXPECT_EQ(saml_utc_text(core::Timestamp{0, 120'000'000}), "1970-01-01 00:00:00.120 UTC");
  EXPECT_EQ(saml_utc_text(core::Timestamp{0, 1'500}), "1970-01-01 00:00:00.000001500 UTC");
}

TEST(SsoSamlAssertion, AttributeMapUsesStringsForSingleValues) {
  SamlAssertion a;
  a.name_id = "n";
  a.attributes = {{"email", {"e@x"}}, {"groups", {"a", "b"}}, {"none", {}}};
  ClaimMap m = a.to_attribute_map();
  EXPECT_EQ(*m.get("nameId")->as_str(), "n");
  EXPECT_EQ(*m.get("email")->as_str(), "e@x");
  EXPECT_EQ(m.get("groups")->as_array()->size(), 2u);
  EXPECT_EQ(m.get("none")->as_array()->size(), 0u);
  a.attributes = {{"nameId", {"override"}}};
  EXPECT_EQ(*a.to_attribute_map().get("nameId")->as_str(), "override");
}

}  // namespace
}  // namespace rudivir::enterprise::sso
