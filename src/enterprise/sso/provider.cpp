/*
 * Runs sign-in for one identity provider by passing the work to an OIDC or a SAML handler, chosen
 * once in create() from the configured protocol. The login methods build a URL from random values
 * such as a state, a nonce or a PKCE verifier. The provider stores none of these, so the caller
 * keeps them and hands them back with the callback. A callback then becomes a session in a fixed
 * order: state check where one is expected, token or assertion check, user mapping, session.
 * Exchanging an OIDC code or refreshing a session also needs the discovery document to be set
 * first.
 */
#include "enterprise/sso/provider.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"

namespace rudivir::enterprise::sso {

namespace {

constexpr std::string_view kProviderTarget = "rudivir_enterprise::sso::provider";

// create() fills the handler that matches the protocol, so this error and the next one mean that a
// method ran on a provider without that handler. The methods test for it before they dereference
// the optional handler.
SsoError oidc_missing() { return SsoError::configuration("OIDC handler not initialized"); }
SsoError saml_missing() { return SsoError::configuration("SAML handler not initialized"); }

// Gives "_req-" followed by a hyphenated UUID, 5 + 36 = 41 characters.
// login_url_with_generated_state() uses it as the state of a SAML login.
std::string saml_request_id() {
  auto uuid = core::Uuid::new_v4();
  // The OS entropy source does not fail on a working system; never fall back to a
  // predictable request id.
  if (!uuid) std::abort();
  return "_req-" + uuid->hyphenated();
}

// The SAML response inside a callback that also carries the state: the HTTP-POST
// binding's form field, under its own name.
std::expected<std::string, SsoError> saml_response_field(std::string_view callback_data) {
  auto json = core::read_json_value(callback_data);
  // Each step passes a null on, so text that is not JSON, JSON that is not an object, and an
  // absent or non-text field all end in the one error below.
  const core::ValueMap* object = json ? json->as_object() : nullptr;
  const core::Value* field = object ? object->get("SAMLResponse") : nullptr;
  auto text = field ? field->as_str() : std::nullopt;
  if (!text) return std::unexpected(SsoError::authentication("callback is missing 'SAMLResponse'"));
  // The pointers above reach into the local json value, so the text leaves as a string of its own.
  return std::string(*text);
}

}  // namespace

// Validation comes first, so no handler is ever built from a rejected config. The config is
// copied, not moved, into the provider because the protocol test, the handler and the log line
// still read it afterwards. Exactly one of oidc_ and saml_ is filled.
std::expected<SSOProvider, SsoError> SSOProvider::create(SsoConfig config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  SSOProvider provider(config);
  if (config.protocol == SsoProtocol::Oidc) {
    provider.oidc_.emplace(config);
  } else {
    provider.saml_.emplace(config);
  }
  core::log_event(core::LogLevel::Debug, kProviderTarget, "SSO provider initialized",
                  {{"provider", provider.config_.provider_name}, {"protocol", protocol_name(config.protocol)}});
  return provider;
}

// On a SAML provider this does nothing and reports no error. On an OIDC provider the document must
// be in place before a code exchange or a refresh, as both take the token endpoint from it.
void SSOProvider::set_oidc_discovery(OidcDiscovery discovery) {
  if (oidc_) oidc_->set_discovery(std::move(discovery));
}

// Also a silent no-op for SAML. The synchronous callback path never fetches keys, so there an
// asymmetrically signed ID token can only be checked against a key set given here.
void SSOProvider::set_oidc_jwks(auth::ParsedJwks jwks) {
  if (oidc_) oidc_->set_jwks(std::move(jwks));
}

std::expected<std::string, SsoError> SSOProvider::login_url_with_state(std::string_view state) const {
  // validate_callback_state() refuses an empty expected state, so a login started with one could
  // never be completed through the state-checking callbacks.
  if (state.empty()) return std::unexpected(SsoError::configuration("login_url_with_state requires a non-empty state"));
  if (config_.protocol == SsoProtocol::Oidc) {
    if (!oidc_) return std::unexpected(oidc_missing());
    return oidc_->authorization_url(state);
  }
  if (!saml_) return std::unexpected(saml_missing());
  return saml_->login_url(state);
}

// Returns the URL first and the state second. The caller must keep the state with the user's login
// attempt and pass it as expected_state when the callback arrives.
std::expected<std::pair<std::string, std::string>, SsoError> SSOProvider::login_url_with_generated_state() const {
  std::string state = config_.protocol == SsoProtocol::Oidc ? random_url_token() : saml_request_id();
  auto url = login_url_with_state(state);
  if (!url) return std::unexpected(std::move(url.error()));
  return std::pair{std::move(*url), std::move(state)};
}

std::expected<std::string, SsoError> SSOProvider::login_url() const {
  auto pair = login_url_with_generated_state();
  if (!pair) return std::unexpected(std::move(pair.error()));
  return std::move(pair->first);
}

// The nonce travels through the IdP into the ID token, while the state returns beside it in the
// callback. The caller keeps both and passes them as expected_nonce and expected_state.
std::expected<std::string, SsoError> SSOProvider::login_url_with_state_and_nonce(std::string_view state,
                                                                                 std::string_view nonce) const {
  if (state.empty() || nonce.empty())
    return std::unexpected(
        SsoError::configuration("login_url_with_state_and_nonce requires a non-empty state and nonce"));
  if (config_.protocol == SsoProtocol::Saml2)
    return std::unexpected(
        SsoError::configuration("nonce is an OIDC-only mechanism; SAML2 does not define an id_token nonce"));
  if (!oidc_) return std::unexpected(oidc_missing());
  return oidc_->authorization_url_with_nonce(state, nonce);
}

// The result is URL, state, nonce. All three are plain strings, so the compiler will not notice if
// a caller unpacks them in the wrong order.
std::expected<std::tuple<std::string, std::string, std::string>, SsoError>
SSOProvider::login_url_with_generated_state_and_nonce() const {
  if (config_.protocol == SsoProtocol::Saml2)
    return std::unexpected(
        SsoError::configuration("nonce is an OIDC-only mechanism; SAML2 does not define an id_token nonce"));
  if (!oidc_) return std::unexpected(oidc_missing());
  std::string state = random_url_token();
  std::string nonce = random_url_token();
  auto url = oidc_->authorization_url_with_nonce(state, nonce);
  if (!url) return std::unexpected(std::move(url.error()));
  return std::tuple{std::move(*url), std::move(state), std::move(nonce)};
}

// Only the challenge derived from the verifier goes into the URL. The verifier itself is the third
// result and must stay with the caller until handle_callback_async(), which sends it with the code
// so that the IdP can hash it and compare it with the challenge.
std::expected<std::tuple<std::string, std::string, std::string>, SsoError> SSOProvider::login_url_with_pkce() const {
  if (config_.protocol == SsoProtocol::Saml2)
    return std::unexpected(
        SsoError::configuration("PKCE is an OIDC-only flow; SAML2 does not support a code_challenge"));
  if (!oidc_) return std::unexpected(oidc_missing());
  std::string state = random_url_token();
  std::string verifier = random_url_token();
  auto url = oidc_->authorization_url_with_pkce(state, pkce_s256_challenge(verifier));
  if (!url) return std::unexpected(std::move(url.error()));
  return std::tuple{std::move(*url), std::move(state), std::move(verifier)};
}

// Combines both mechanisms: the result is URL, state, verifier, nonce. The verifier is for the
// code exchange and the nonce for the ID token check, so the two must not be swapped.
std::expected<std::tuple<std::string, std::string, std::string, std::string>, SsoError>
SSOProvider::login_url_with_pkce_and_nonce() const {
  if (config_.protocol == SsoProtocol::Saml2)
    return std::unexpected(SsoError::configuration("PKCE and nonce are OIDC-only flows; SAML2 supports neither"));
  if (!oidc_) return std::unexpected(oidc_missing());
  std::string state = random_url_token();
  std::string verifier = random_url_token();
  std::string challenge = pkce_s256_challenge(verifier);
  std::string nonce = random_url_token();
  auto url = oidc_->authorization_url_with_pkce_and_nonce(state, challenge, nonce);
  if (!url) return std::unexpected(std::move(url.error()));
  return std::tuple{std::move(*url), std::move(state), std::move(verifier), std::move(nonce)};
}

std::optional<std::string> SSOProvider::logout_url(const SsoSession& session) const {
  if (config_.protocol == SsoProtocol::Oidc && oidc_) {
    // The ID token is the hint the IdP expects; the access token only stands in when the
    // session has none.
    const std::string& hint = session.id_token ? *session.id_token : session.token;
    auto url = oidc_->logout_url(hint);
    // An error from the handler and a discovery document without a logout endpoint both reach the
    // caller as an empty result, so the reason is not reported.
    if (!url) return std::nullopt;
    return std::move(*url);
  }
  if (config_.protocol == SsoProtocol::Saml2 && saml_ && config_.metadata_url) {
    return fmt::format("{}?SAMLRequest={}&RelayState=logout", *config_.metadata_url,
                       percent_encode(session.user.user_id));
  }
  return std::nullopt;
}

// Only the entity ID and the consumer address vary; the rest is fixed text. Both are escaped
// because a bare & in a redirect address with several query parameters would make the XML
// malformed.
std::string sp_metadata_xml(const SsoConfig& config) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\"\n"
      "    entityID=\"{}\">\n"
      "    <md:SPSSODescriptor\n"
      "        AuthnRequestsSigned=\"true\"\n"
      "        WantAssertionsSigned=\"true\"\n"
      "        protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n"
      "        <md:AssertionConsumerService\n"
      "            Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\"\n"
      "            Location=\"{}\"\n"
      "            index=\"0\"\n"
      "            isDefault=\"true\"/>\n"
      "    </md:SPSSODescriptor>\n"
      "</md:EntityDescriptor>",
      xml_escape(config.client_id), xml_escape(config.redirect_uri));
}

std::expected<std::string, SsoError> SSOProvider::saml_metadata() const {
  if (config_.protocol == SsoProtocol::Oidc)
    return std::unexpected(
        SsoError::configuration("SP metadata is a SAML 2.0 concept; this provider is configured for OIDC"));
  if (!saml_) return std::unexpected(saml_missing());
  return sp_metadata_xml(saml_->config());
}

std::expected<void, SsoError> SSOProvider::validate_callback_state(std::string_view callback_data,
                                                                   std::string_view expected_state) const {
  // This test must come before the comparison: with an empty expected state, a callback carrying
  // an empty state would count as a match.
  if (expected_state.empty())
    return std::unexpected(SsoError::authentication("expected state is empty; cannot validate CSRF state"));
  // The callback has to be a JSON object with a text "state" field for both protocols. A bare SAML
  // response or a raw query string therefore fails here.
  auto json = core::read_json_value(callback_data);
  if (!json)
    return std::unexpected(SsoError::authentication(
        fmt::format("failed to parse callback data as JSON for state validation: {}", json.error().to_string())));
  const core::ValueMap* object = json->as_object();
  const core::Value* state = object ? object->get("state") : nullptr;
  auto text = state ? state->as_str() : std::nullopt;
  if (!text)
    return std::unexpected(SsoError::authentication("callback is missing 'state'; CSRF validation cannot proceed"));
  // An ordinary == may stop at the first differing character and so reveal through its timing how
  // much of a guessed state was right.
  if (!constant_time_text_equal(*text, expected_state))
    return std::unexpected(SsoError::authentication(
        "OIDC state mismatch: returned state does not match expected (possible CSRF); rejecting callback"));
  return {};
}

// Takes no expected values, so no nonce is handed on. For SAML the whole text goes to the handler
// as the response, whereas handle_callback_with_state() takes it from the SAMLResponse field of a
// JSON object.
std::expected<SsoSession, SsoError> SSOProvider::handle_callback(std::string_view callback_data) const {
  if (config_.protocol == SsoProtocol::Oidc) return handle_oidc_callback(callback_data, std::nullopt);
  return handle_saml_callback(callback_data);
}

std::expected<SsoSession, SsoError> SSOProvider::handle_callback_with_state(
    std::string_view callback_data, std::string_view expected_state,
    std::optional<std::string_view> expected_nonce) const {
  // The state is settled before any token or assertion is read, so a callback that belongs to
  // another login goes no further. The expected nonce is used for OIDC alone.
  if (auto ok = validate_callback_state(callback_data, expected_state); !ok) return std::unexpected(ok.error());
  if (config_.protocol == SsoProtocol::Oidc) return handle_oidc_callback(callback_data, expected_nonce);
  auto response = saml_response_field(callback_data);
  if (!response) return std::unexpected(std::move(response.error()));
  return handle_saml_callback(*response);
}

// Shared end of the SAML paths. The handler turns the response into an assertion, whose attributes
// are mapped to the user. The session's token is the assertion ID, as SAML issues no access token,
// and no refresh token is set.
std::expected<SsoSession, SsoError> SSOProvider::handle_saml_callback(std::string_view callback_data) const {
  if (!saml_) return std::unexpected(saml_missing());
  auto assertion = saml_->process_response(callback_data);
  if (!assertion) return std::unexpected(std::move(assertion.error()));
  auto user = map_user(MappingContext{config_.provider_name, config_.attribute_mapping},
                       assertion->to_attribute_map());
  if (!user) return std::unexpected(std::move(user.error()));
  SsoSession session;
  session.user = std::move(*user);
  session.token = assertion->assertion_id;
  session.idp_session_id = assertion->session_index;
  if (assertion->not_on_or_after) {
    session.expires_at = *assertion->not_on_or_after;
  } else {
    core::Timestamp now = core::Timestamp::now();
    // An assertion without an end time gets a session of one hour: at now.secs = 1000 it expires
    // at 4600.
    session.expires_at = core::Timestamp{now.secs + 3600, now.nanos};
  }
  return session;
}

// The synchronous OIDC path, which makes no network call. It can finish only when the callback
// already holds the token response; a bare authorization code is refused because it would first
// need an exchange.
std::expected<SsoSession, SsoError> SSOProvider::handle_oidc_callback(
    std::string_view callback_data, std::optional<std::string_view> expected_nonce) const {
  if (!oidc_) return std::unexpected(oidc_missing());
  auto callback = OidcHandler::parse_callback(callback_data);
  if (!callback) return std::unexpected(std::move(callback.error()));
  const auto* wire = std::get_if<OIDCTokenWire>(&*callback);
  if (!wire)
    return std::unexpected(SsoError::authentication(
        "received an authorization code, but the synchronous callback path performs no token exchange; call "
        "handle_callback_async(...) (the 'sso-oidc-fetch' feature) to exchange it, or provide a pre-fetched token "
        "response."));
  // The signature is checked before the claims, since issuer, audience, times and nonce mean
  // nothing until the token is known to come from the IdP. The user is mapped only after both
  // checks pass.
  auto claims = oidc_->verify_id_token(wire->id_token);
  if (!claims) return std::unexpected(std::move(claims.error()));
  if (auto valid = oidc_->validate_claims(*claims, expected_nonce); !valid)
    return std::unexpected(std::move(valid.error()));
  auto user = map_user(MappingContext{config_.provider_name, config_.attribute_mapping},
                       oidc_->claims_to_attributes(*claims));
  if (!user) return std::unexpected(std::move(user.error()));
  return oidc_->build_session(*claims, std::move(*user), *wire);
}

// Every path returns an error, and each names its own reason: the protocol has no refresh, the
// session has no refresh token, or the grant needs the asynchronous method.
std::expected<SsoSession, SsoError> SSOProvider::refresh_session(const SsoSession& session) const {
  if (config_.protocol == SsoProtocol::Saml2)
    return std::unexpected(
        SsoError::session("SAML 2.0 does not support session refresh; re-authenticate via login_url()"));
  if (!session.refresh_token)
    return std::unexpected(SsoError::session("cannot refresh OIDC session without a refresh token"));
  return std::unexpected(SsoError::session(
      "synchronous refresh_session cannot perform the refresh_token grant: it requires a live call to the IdP token "
      "endpoint. Call refresh_session_async(...) (the 'sso-oidc-fetch' feature) for a real token-endpoint refresh. "
      "This path never fabricates a refreshed session by extending the local expiry."));
}

// Judges the session against the current clock alone; the IdP is not asked, so a session ended
// there is not noticed here.
bool SSOProvider::validate_session(const SsoSession& session) const {
  return session.is_valid_at(core::Timestamp::now());
}

// Does its work before it returns, so the calling thread blocks during the network calls. The
// token request and the later key fetch each receive the full timeout, not what is left of it:
// with 5 seconds, the two together can take longer than 5.
std::expected<SsoSession, SsoError> SSOProvider::handle_callback_async(
    std::chrono::milliseconds timeout, std::string_view callback_data, std::string_view expected_state,
    std::optional<std::string_view> expected_nonce, std::optional<std::string_view> code_verifier) const {
  if (auto ok = validate_callback_state(callback_data, expected_state); !ok) return std::unexpected(ok.error());
  if (config_.protocol == SsoProtocol::Saml2) {
    auto response = saml_response_field(callback_data);
    if (!response) return std::unexpected(std::move(response.error()));
    return handle_saml_callback(*response);
  }
  if (!oidc_) return std::unexpected(oidc_missing());
  auto callback = OidcHandler::parse_callback(callback_data);
  if (!callback) return std::unexpected(std::move(callback.error()));
  // The IdP has already delivered the tokens, so there is no code to exchange and code_verifier
  // goes unused.
  if (const auto* wire = std::get_if<OIDCTokenWire>(&*callback))
    return oidc_->verify_and_build_session(*wire, expected_nonce, timeout);
  const auto& code = std::get<OidcCode>(*callback);
  // The token endpoint is read through this optional below, so it must be known to hold a document
  // first.
  if (!oidc_->discovery()) return std::unexpected(SsoError::configuration(std::string(kDiscoveryNotLoaded)));
  // OAuth requires the redirect_uri sent here to equal the one in the authorization request, or
  // the IdP rejects the code. Changing the configured address between login and callback would
  // break logins under way.
  TokenRequestForm form{{"grant_type", "authorization_code"},
                        {"code", code.code},
                        {"redirect_uri", config_.redirect_uri},
                        {"client_id", config_.client_id}};
  if (config_.client_secret) form.emplace_back("client_secret", *config_.client_secret);
  // Must be the verifier returned with this login's URL. If the URL carried a challenge and the
  // verifier is left out or differs, the IdP refuses the exchange.
  if (code_verifier) form.emplace_back("code_verifier", std::string(*code_verifier));
  auto wire = post_token_request(oidc_->discovery()->token_endpoint, form, timeout, token_ca_file_);
  if (!wire) return std::unexpected(std::move(wire.error()));
  return oidc_->verify_and_build_session(*wire, expected_nonce, timeout);
}

std::expected<SsoSession, SsoError> SSOProvider::refresh_session_async(std::chrono::milliseconds timeout,
                                                                       const SsoSession& session) const {
  if (config_.protocol == SsoProtocol::Saml2)
    return std::unexpected(
        SsoError::session("SAML 2.0 does not support session refresh; re-authenticate via login_url()"));
  if (!oidc_) return std::unexpected(oidc_missing());
  if (!session.refresh_token)
    return std::unexpected(SsoError::session("cannot refresh OIDC session without a refresh token"));
  if (!oidc_->discovery()) return std::unexpected(SsoError::configuration(std::string(kDiscoveryNotLoaded)));
  TokenRequestForm form{{"grant_type", "refresh_token"},
                        {"refresh_token", *session.refresh_token},
                        {"client_id", config_.client_id}};
  if (config_.client_secret) form.emplace_back("client_secret", *config_.client_secret);
  auto wire = post_token_request(oidc_->discovery()->token_endpoint, form, timeout, token_ca_file_);
  if (!wire) return std::unexpected(std::move(wire.error()));
  // An IdP may leave out the refresh token when the old one stays in use. Carrying it over must
  // happen before the branch below, so that both ways of building the session keep it and a later
  // refresh remains possible.
  if (!wire->refresh_token) wire->refresh_token = session.refresh_token;
  // A new ID token is verified in full and the user is mapped again from its claims. No nonce is
  // expected, because a refresh does not start from a login URL that carried one.
  if (!wire->id_token.empty()) return oidc_->verify_and_build_session(*wire, std::nullopt, timeout);
  const core::Timestamp now = core::Timestamp::now();
  SsoSession refreshed;
  // Without a new ID token there are no fresh claims, so the user, the IdP session and the old ID
  // token carry over; the tokens and the expiry come from the response.
  refreshed.user = session.user;
  refreshed.idp_session_id = session.idp_session_id;
  refreshed.id_token = session.id_token;
  refreshed.token = wire->access_token;
  refreshed.refresh_token = wire->refresh_token;
  // When no expiry can be derived from expires_in, the session lasts one hour from now, as in the
  // SAML path.
  refreshed.expires_at =
      expiry_from_expires_in(wire->expires_in, now).value_or(core::Timestamp{now.secs + 3600, now.nanos});
  return refreshed;
}

}  // namespace rudivir::enterprise::sso
