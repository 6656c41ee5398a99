/*
 * Feeds signed SAML responses and hand-built assertions to the service-provider side of SAML
 * login, and checks which are accepted and how the others are refused. The fixture tests share one
 * directory of signed XML and certificates, made once for the suite, and are skipped where it
 * cannot be made. A provider remembers the assertions and requests it has consumed, so the tables
 * of payloads create a new one for each case. The plain tests need no files: they call the
 * individual checks directly and pass in a fixed time, which lets limits be tested to the second.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>

#include "core/base64.h"
#include "core/timestamp.h"
#include "enterprise/sso/provider.h"
#include "saml_verify/tests/fixtures.h"

namespace rudivir::enterprise::sso {
namespace {

// dir_ points to an optional: the pointer is set for as long as the suite runs, and the optional
// is empty when the fixtures could not be made.
class SsoSaml : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::optional<std::string>(saml_verify::testing_fixtures::make_fixtures("sso_saml_fixtures"));
  }
  static void TearDownTestSuite() {
    saml_verify::testing_fixtures::remove_fixtures(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running. read() relies on that, as it
    // dereferences the optional without a check.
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
    // The added newlines show that a certificate with white space around its PEM text is still
    // usable.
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
  const std::string xml = read("rsa_sha256.xml");
  const std::size_t conditions = xml.find("<saml:Conditions ");
  ASSERT_NE(conditions, std::string::npos);
  // The search starts at Conditions because the bearer confirmation can carry a NotOnOrAfter of
  // its own. 14 is the length of the attribute name with its equals sign and opening quote, so
  // limit points to the first character of the time.
  const std::size_t limit = xml.find("NotOnOrAfter=\"", conditions) + 14;
  const auto not_on_or_after = core::parse_rfc3339(xml.substr(limit, xml.find('"', limit) - limit));
  ASSERT_TRUE(not_on_or_after);
  for (const std::string& payload : {wrapped_base64(xml), "  \n" + xml}) {
    // A provider each: the second would otherwise be a replay of the first.
    auto provider = SSOProvider::create(config());
    ASSERT_TRUE(provider);
    auto session = provider->handle_callback(payload);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->user.user_id, "alice@example.com");
    EXPECT_EQ(session->user.email, "alice@example.com");
    EXPECT_EQ(session->user.roles, (std::vector<std::string>{"admins", "ops & dev", "audit"}));
    EXPECT_EQ(session->user.provider, "corp-idp");
    // The session token is the assertion's ID, the same "_a1" that the replay messages below
    // report.
    EXPECT_EQ(session->token, "_a1");
    EXPECT_EQ(session->idp_session_id, "sess-9");
    EXPECT_EQ(session->refresh_token, std::nullopt);
    // The session ends when the assertion does, not an hour after the call.
    EXPECT_EQ(session->expires_at, *not_on_or_after);
  }
  // The state check runs first and applies to SAML too.
  auto provider = SSOProvider::create(config());
  // This JSON has no SAMLResponse either, yet the mismatch is what gets reported: a callback with
  // the wrong state is dropped before its payload is looked for.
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
  // The limit is 2 MiB, or 2097152 bytes, so one byte more gives the 2097153 in the message. The
  // tampered entry swaps one character of the first "admins", which leaves well-formed XML whose
  // digest no longer matches. client_id acts as the SP entity ID that the audience must name. With
  // the EC certificate the digest still matches, but the signature does not verify under that key.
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
  // Overwriting as many characters as are put in keeps the length exactly at the limit: the
  // document, then spaces.
  at_limit.replace(0, xml.size(), xml);
  auto r = provider->handle_callback(at_limit);
  EXPECT_TRUE(r || !r.error().message.starts_with("SAML payload too large (")) << r.error().message;
}

// The message of a refusal; "accepted" for a success.
template <class T>
std::string refusal(const std::expected<T, SsoError>& r) {
  return r ? std::string("accepted") : r.error().message;
}

// The callback of an SP-initiated login: the JSON carries the state and the posted form's
// SAMLResponse; the response answers the request the provider issued, once.
TEST_F(SsoSaml, CallbackWithStateAnswersTheIssuedRequestOnce) {
  auto provider = SSOProvider::create(config());
  ASSERT_TRUE(provider);
  // Issuing the login URL records its state as a pending request. answered.xml names the same text
  // in InResponseTo, and without this call it would be refused as matching no pending request.
  ASSERT_TRUE(provider->login_url_with_state("_req-fixture"));
  const std::string callback = R"({"SAMLResponse":")" + core::base64_encode(read("answered.xml")) +
                               R"(","RelayState":"_req-fixture","state":"_req-fixture"})";
  auto session = provider->handle_callback_with_state(callback, "_req-fixture", std::nullopt);
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(session->user.user_id, "alice@example.com");
  EXPECT_EQ(session->token, "_a1");
  // A copy of the provider shares what it has consumed.
  SSOProvider copy = *provider;
  // Both the assertion ID and the request are used up by now; the replay message shows that the ID
  // is looked at first.
  EXPECT_EQ(refusal(copy.handle_callback_with_state(callback, "_req-fixture", std::nullopt)),
            "SAML assertion replay detected: assertion ID '_a1' has already been used");
  EXPECT_EQ(refusal(provider->handle_callback_with_state(R"({"state":"s"})", "s", std::nullopt)),
            "callback is missing 'SAMLResponse'");
}

TEST_F(SsoSaml, RefusesReplaysForeignAndStaleResponses) {
  // change edits the configuration before the provider is made; before then runs on that provider
  // ahead of the payload, to issue a request or to use up an assertion.
  struct Case {
    std::string name;
    std::string payload;
    std::function<void(SsoConfig&)> change;
    std::function<void(const SSOProvider&)> before;
    std::string message;  // the start of it; empty: accepted
  };
  const std::string xml = read("rsa_sha256.xml");
  const std::string answered = read("answered.xml");
  auto no_change = [](SsoConfig&) {};
  auto nothing = [](const SSOProvider&) {};
  auto issue_request = [](const SSOProvider& p) { ASSERT_TRUE(p.login_url_with_state("_req-fixture")); };
  // Replay goes by assertion ID and not by the bytes received, so the base64 form of a spent
  // document is refused too. The edits to InResponseTo and to the status lie outside the signed
  // assertion, which is why they get their own messages and not a digest mismatch. In the last
  // case an empty URI undeclares the prefix, which Namespaces in XML 1.0 forbids; parsing has to
  // stop there, or the element would no longer be recognised as a SAML Conditions.
  const Case cases[] = {
      {"fresh", xml, no_change, nothing, ""},
      {"replayed", xml, no_change, [&](const SSOProvider& p) { ASSERT_TRUE(p.handle_callback(xml)); },
       "SAML assertion replay detected: assertion ID '_a1' has already been used"},
      {"replayed in another encoding", core::base64_encode(xml), no_change,
       [&](const SSOProvider& p) { ASSERT_TRUE(p.handle_callback(xml)); },
       "SAML assertion replay detected: assertion ID '_a1' has already been used"},
      {"other recipient", read("other_recipient.xml"), no_change, nothing,
       "SAML bearer subject confirmation recipient mismatch: expected 'https://app.example/acs', got "
       "'https://other.example/acs'"},
      {"expired bearer confirmation", read("bearer_expired.xml"), no_change, nothing,
       "SAML bearer subject confirmation has expired (NotOnOrAfter="},
      {"unknown InResponseTo", answered, no_change, nothing,
       "SAML response InResponseTo '_req-fixture' does not match a pending authentication request"},
      {"answers an issued request", answered, no_change, issue_request, ""},
      {"response InResponseTo differs from the assertion's",
       std::string(answered).replace(answered.find("_req-fixture"), 12, "_req-evilzzz"), no_change, issue_request,
       "SAML response InResponseTo '_req-evilzzz' differs from the assertion's '_req-fixture'"},
      {"old assertion without conditions", read("no_conditions_old.xml"), no_change, nothing,
       "SAML assertion without NotOnOrAfter is too old (IssueInstant="},
      {"fresh assertion without conditions", read("no_conditions.xml"), no_change, nothing, ""},
      {"other destination", xml, [](SsoConfig& c) { c.redirect_uri = "https://other.example/acs"; }, nothing,
       "SAML response destination mismatch: expected 'https://other.example/acs', got 'https://app.example/acs'"},
      {"status not success",
       std::string(xml).replace(xml.find("status:Success"), 14, "status:Requester"), no_change, nothing,
       "SAML response status is not Success: urn:oasis:names:tc:SAML:2.0:status:Requester"},
      {"issued to another SP, expired in 2000", read("expired_for_other_sp.xml"), no_change, nothing,
       "SAML assertion audience restriction does not include SP entity ID 'sp-entity'"},
      {"the same, Conditions hidden by an empty undeclaration",
       std::string(read("expired_for_other_sp.xml"))
           .replace(read("expired_for_other_sp.xml").find("<saml:Conditions "), 17,
                    "<saml:Conditions xmlns:saml=\"\" "),
       no_change, nothing,
       "SAML signature verification failed: malformed SAML XML: empty namespace URI for prefix 'saml'"},
  };
  for (const auto& c : cases) {
    SsoConfig cfg = config();
    c.change(cfg);
    // With one shared provider, the second accepted document with the ID "_a1" would be refused as
    // a replay.
    auto provider = SSOProvider::create(cfg);
    ASSERT_TRUE(provider) << c.name;
    c.before(*provider);
    auto r = provider->handle_callback(c.payload);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
      continue;
    }
    // ADD_FAILURE with continue lets the remaining cases run, which ASSERT would not, and keeps
    // error() from being called on a success.
    if (r) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    EXPECT_EQ(r.error().kind, SsoError::Kind::Authentication) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.name << ": " << r.error().message;
  }
}

TEST(SsoSamlAssertion, BearerConfirmationRules) {
  const core::Timestamp now{1'700'000'000, 0};
  const std::string acs = "https://app.example/acs";
  // Times are given in seconds from now: after = -100 puts NotOnOrAfter 100 seconds in the past. A
  // nullopt leaves the field unset, for the cases that test a missing one.
  auto bearer = [&](std::optional<std::string> recipient, std::optional<std::int64_t> after,
                    std::optional<std::int64_t> before = std::nullopt) {
    SamlSubjectConfirmation c;
    c.method = std::string(kSamlBearerMethod);
    c.recipient = std::move(recipient);
    if (after) c.not_on_or_after = core::Timestamp{now.secs + *after, 0};
    if (before) c.not_before = core::Timestamp{now.secs + *before, 0};
    return c;
  };
  // Recipient and time are those of a valid bearer confirmation, so the method alone is what
  // disqualifies it.
  SamlSubjectConfirmation holder_of_key = bearer(acs, 600);
  holder_of_key.method = "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key";
  struct Case {
    std::vector<SamlSubjectConfirmation> confirmations;
    std::string error;  // empty: accepted
  };
  // Two minutes of skew are allowed. NotOnOrAfter at -100 is stretched to now + 20 and holds; at
  // -120 it is stretched to exactly now, and that instant is already out. NotBefore at 121 is
  // eased to now + 1, still one second ahead. The recipient has to match character for character,
  // as the added slash shows.
  const Case cases[] = {
      {{}, "SAML assertion has no bearer subject confirmation"},
      {{holder_of_key}, "SAML assertion has no bearer subject confirmation"},
      {{bearer(acs, -100)}, ""},
      {{bearer(acs, -120)},
       "SAML bearer subject confirmation has expired (NotOnOrAfter=2023-11-14 22:11:20 UTC, now=2023-11-14 22:13:20 "
       "UTC)"},
      {{bearer(acs, std::nullopt)}, "SAML bearer subject confirmation has no NotOnOrAfter"},
      {{bearer(std::nullopt, 600)}, "SAML bearer subject confirmation has no Recipient"},
      {{bearer(acs + "/", 600)},
       "SAML bearer subject confirmation recipient mismatch: expected 'https://app.example/acs', got "
       "'https://app.example/acs/'"},
      {{bearer(acs, 600, 121)},
       "SAML bearer subject confirmation not yet valid (NotBefore=2023-11-14 22:15:21 UTC, now=2023-11-14 22:13:20 "
       "UTC)"},
      // The first confirmation that holds wins; otherwise the first one's fault is told.
      {{bearer("https://other.example/acs", 600), bearer(acs, 600)}, ""},
      {{bearer(acs, -600), bearer(std::nullopt, 600)}, "SAML bearer subject confirmation has expired"},
  };
  for (const auto& k : cases) {
    SamlAssertion a;
    a.subject_confirmations = k.confirmations;
    auto r = bearer_confirmation_at(a, acs, now);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r) << k.error;
      EXPECT_TRUE(r.error().message.starts_with(k.error)) << r.error().message;
    }
  }
  // A response without a Destination is accepted, while one without a status code is refused.
  EXPECT_TRUE(check_response_envelope(std::nullopt, std::string(kSamlStatusSuccess), acs));
  EXPECT_EQ(refusal(check_response_envelope(acs, std::nullopt, acs)),
            "SAML response status is not Success: no status code");
}

TEST(SsoSamlAssertion, ReplayGuardConsumesRequestsAndBoundsItsMemory) {
  const core::Timestamp now{1'700'000'000, 0};
  const core::Timestamp later{now.secs + 60, 0};
  // With room for two assertion IDs and one pending request, eviction sets in after a few calls.
  SamlReplayGuard guard("corp-idp", /*assertion_capacity=*/2, /*request_capacity=*/1);
  guard.remember_request("_r1", now);
  EXPECT_TRUE(guard.consume("_a1", later, std::string("_r1"), now));
  // Consumed: the same request cannot be answered by another assertion.
  EXPECT_EQ(refusal(guard.consume("_a2", later, std::string("_r1"), now)),
            "SAML response InResponseTo '_r1' does not match a pending authentication request");
  // At its bound the oldest pending request is forgotten.
  guard.remember_request("_r2", now);
  guard.remember_request("_r3", now);
  EXPECT_FALSE(guard.consume("_a3", later, std::string("_r2"), now));
  // The refused call just above must not have recorded _a3, or this one would count as a replay.
  EXPECT_TRUE(guard.consume("_a3", later, std::string("_r3"), now));
  // Two IDs held (_a1, _a3); a third evicts the oldest, _a1.
  EXPECT_FALSE(guard.consume("_a3", later, std::nullopt, now));
  EXPECT_TRUE(guard.consume("_a4", later, std::nullopt, now));
  // _a1 passes again because _a4 pushed it out. Recording it now drops _a3 in turn and leaves _a4
  // and _a1, and the next check needs _a4 to be held.
  EXPECT_TRUE(guard.consume("_a1", later, std::nullopt, now));
  // An ID is kept until its time is over, then it may pass (the time checks refuse it).
  EXPECT_FALSE(guard.consume("_a4", later, std::nullopt, core::Timestamp{later.secs - 1, 0}));
  EXPECT_TRUE(guard.consume("_a4", later, std::nullopt, later));
  // Requests expire after an hour.
  guard.remember_request("_r4", now);
  // Exactly SAML_REQUEST_LIFETIME_SECS after it was issued, the request already counts as expired.
  EXPECT_FALSE(guard.consume("_a5", later, std::string("_r4"),
                             core::Timestamp{now.secs + SAML_REQUEST_LIFETIME_SECS, 0}));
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
  // The limits match those of the bearer check: an end 100 seconds ago passes and one 120 seconds
  // ago does not, a start 100 seconds ahead passes and one 121 seconds ahead does not. The entry
  // with neither time passes because its IssueInstant is now.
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
    a.issue_instant = now;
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
  // Without NotOnOrAfter, five minutes from IssueInstant (plus the skew).
  for (const auto& [age, error] : std::vector<std::pair<std::int64_t, std::string>>{
           {420, ""},
           {421, "SAML assertion without NotOnOrAfter is too old (IssueInstant=2023-11-14 22:06:19 UTC, "
                 "now=2023-11-14 22:13:20 UTC)"}}) {
    SamlAssertion a;
    // 300 seconds plus 120 of skew make 420, and that age is still accepted; 421 is refused. Here
    // the limit itself belongs to the valid range, unlike with NotOnOrAfter.
    a.issue_instant = core::Timestamp{now.secs - age, 0};
    auto r = handler.validate_assertion_at(a, now);
    EXPECT_EQ(r ? "" : r.error().message, error);
    // Once a NotOnOrAfter is present the age no longer counts, so the assertion of 421 seconds
    // passes as well.
    a.not_on_or_after = core::Timestamp{now.secs + 60, 0};
    EXPECT_TRUE(handler.validate_assertion_at(a, now));
  }
  // The fraction has three digits when whole milliseconds express it, and nine for these 1500
  // nanoseconds. A zero fraction is left out, as in the messages above.
  EXPECT_EQ(saml_utc_text(core::Timestamp{0, 120'000'000}), "1970-01-01 00:00:00.120 UTC");
  EXPECT_EQ(saml_utc_text(core::Timestamp{0, 1'500}), "1970-01-01 00:00:00.000001500 UTC");
}

TEST(SsoSamlAssertion, AttributeMapUsesStringsForSingleValues) {
  SamlAssertion a;
  a.name_id = "n";
  a.attributes = {{"email", {"e@x"}}, {"groups", {"a", "b"}}, {"none", {}}};
  // One value becomes a string, several become an array, and an attribute without values becomes
  // an empty array. The name ID goes in under nameId, the key that config() above maps to user_id.
  ClaimMap m = a.to_attribute_map();
  EXPECT_EQ(*m.get("nameId")->as_str(), "n");
  EXPECT_EQ(*m.get("email")->as_str(), "e@x");
  EXPECT_EQ(m.get("groups")->as_array()->size(), 2u);
  EXPECT_EQ(m.get("none")->as_array()->size(), 0u);
  // An attribute that is itself called nameId replaces the entry made from name_id.
  a.attributes = {{"nameId", {"override"}}};
  EXPECT_EQ(*a.to_attribute_map().get("nameId")->as_str(), "override");
}

}  // namespace
}  // namespace rudivir::enterprise::sso
