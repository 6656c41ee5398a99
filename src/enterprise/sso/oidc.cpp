/*
 * An OpenID Connect login runs through here, from the authorization URL to a finished session.
 * parse_callback yields either a code or a token response, post_token_request sends a token
 * request form, and verify_and_build_session checks the ID token and maps its claims to a user.
 * Signature checks go by the token's algorithm: HMAC uses the client secret, RSA and ECDSA use a
 * configured key set or one fetched from the discovery document's jwks_uri. Fetched keys sit in a
 * mutex-guarded cache. Building URLs and fetching keys need the discovery document, though a fresh
 * cache entry serves without it.
 */
#include "enterprise/sso/oidc.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "jose/jwk.h"
#include "jose/jws.h"
#include "enterprise/sso/jwks_guard.h"
#include "http/client.h"
#include "http/status.h"
#include "utf8/utf8.h"
#include "url/form_urlencoded.h"

namespace rudivir::enterprise::sso {

namespace jose = crypto::jose;

namespace {

constexpr std::string_view kOidcTarget = "rudivir_enterprise::sso::oidc";
constexpr std::string_view kSsoTarget = "rudivir_enterprise::sso";

// These words go into "invalid type" messages only; no decision rests on them.
std::string_view json_type_name(const core::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_integer() || v.is_float()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

// A null value counts as present with the wrong type, so it gives "invalid type: null" and not
// "missing field".
std::expected<std::string, std::string> required_text(const core::ValueMap& object, std::string_view key) {
  const core::Value* v = object.get(key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (auto s = v->as_str()) return std::string(*s);
  return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", json_type_name(*v), key));
}

// Absent and null both read as none.
std::expected<std::optional<std::string>, std::string> optional_text(const core::ValueMap& object,
                                                                     std::string_view key) {
  const core::Value* v = object.get(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (auto s = v->as_str()) return std::optional<std::string>(std::string(*s));
  return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", json_type_name(*v), key));
}

// Unlike optional_text, null is an error here, as is a number that does not read as an integer.
std::expected<std::int64_t, std::string> integer_claim(const core::ValueMap& object, std::string_view key) {
  const core::Value* v = object.get(key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (auto i = v->as_integer()) return *i;
  return std::unexpected(fmt::format("invalid type: {}, expected i64 for `{}`", json_type_name(*v), key));
}

// Renders items as a JSON-style list, such as ["RS256", "ES256"]. Each one is escaped because the
// names come from the provider's discovery document.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    core::write_json_string(out, items[i]);
  }
  out += ']';
  return out;
}

// Decides which tokens are checked with a published key. HMAC and EdDSA fall outside, so
// verify_with_keys refuses them and verify_and_build_session starts no fetch for them.
bool is_jwks_algorithm(jose::Algorithm a) { return jose::is_rsa(a) || jose::is_ecdsa(a); }

// Both fields are read before any signature has been checked, so they may select a key and an
// algorithm but prove nothing about the token.
struct ParsedHeader {
  jose::Algorithm algorithm;
  std::optional<std::string> kid;
};

// Splits the compact token and decodes only its header. A name that algorithm_from_name does not
// know stops here, before any key is looked up.
std::expected<ParsedHeader, SsoError> parse_id_token_header(std::string_view token) {
  auto fail = [](std::string_view why) {
    return std::unexpected(SsoError::token(fmt::format("ID token header parse failed: {}", why)));
  };
  auto parts = jose::split_compact(token);
  if (!parts) return fail(parts.error().message);
  auto header = jose::read_header(parts->header);
  if (!header) return fail(header.error().message);
  auto algorithm = jose::algorithm_from_name(header->alg);
  if (!algorithm) return fail(fmt::format("unknown signature algorithm '{}'", header->alg));
  return ParsedHeader{*algorithm, std::move(header->kid)};
}

std::int64_t now_secs() { return core::Timestamp::now().secs; }

// Reads the verified payload and applies the library-level checks: required claims,
// exp and nbf with leeway, issuer, audience; then the typed claims.
std::expected<OidcIdTokenClaims, std::string> read_verified_claims(std::string_view payload, const SsoConfig& config) {
  // Callers pass a payload whose signature has already been verified. The order of the checks
  // below decides which error is reported when several would fail.
  auto json = core::read_json_value(payload);
  if (!json) return std::unexpected("invalid claims: " + json.error().to_string());
  const core::ValueMap* object = json->as_object();
  if (!object) return std::unexpected(std::string("invalid claims: not a JSON object"));
  // These presence checks must stay ahead of the reads below, which dereference the `exp` and
  // `iss` lookups without testing for null.
  if (!object->contains("exp")) return std::unexpected(std::string("Missing required claim: exp"));
  if (config.issuer && !object->contains("iss")) return std::unexpected(std::string("Missing required claim: iss"));
  const std::int64_t now = now_secs();
  const core::Value* exp = object->get("exp");
  if (!exp->is_integer()) return std::unexpected(std::string("invalid claim: exp is not an integer"));
  // The is_integer test above is what permits the unchecked read. With a leeway of S seconds, exp
  // = now - S still passes and exp = now - S - 1 is refused.
  if (exp->integer_unchecked() < now - ID_TOKEN_CLOCK_SKEW_SECS) return std::unexpected(std::string("ExpiredSignature"));
  // `nbf` is optional, but once present it must be an integer, null included. The leeway works the
  // other way round: nbf = now + S passes and now + S + 1 does not.
  if (const core::Value* nbf = object->get("nbf")) {
    if (!nbf->is_integer()) return std::unexpected(std::string("invalid claim: nbf is not an integer"));
    if (nbf->integer_unchecked() > now + ID_TOKEN_CLOCK_SKEW_SECS)
      return std::unexpected(std::string("ImmatureSignature"));
  }
  // The issuer must match exactly, so a trailing slash on one side alone is a mismatch. With no
  // configured issuer, any text is accepted at this point.
  if (config.issuer) {
    auto iss = object->get("iss")->as_str();
    if (!iss || *iss != *config.issuer) return std::unexpected(std::string("InvalidIssuer"));
  }
  OidcIdTokenClaims claims;
  // The audience may be one string or an array of strings, and `single` records which form
  // arrived. One array element that is not a string refuses the whole token, and an empty array
  // fails the client id test below.
  const core::Value* aud = object->get("aud");
  if (!aud) return std::unexpected(std::string("Missing required claim: aud"));
  if (auto s = aud->as_str()) {
    claims.aud.values.emplace_back(*s);
  } else if (const auto* list = aud->as_array()) {
    claims.aud.single = false;
    for (const auto& item : *list) {
      auto s = item.as_str();
      if (!s) return std::unexpected(std::string("InvalidAudience"));
      claims.aud.values.emplace_back(*s);
    }
  } else {
    return std::unexpected(std::string("InvalidAudience"));
  }
  if (!claims.aud.contains(config.client_id)) return std::unexpected(std::string("InvalidAudience"));

  // Both helpers write to the target field only after a successful read, and hand the error on for
  // the caller to return.
  auto text = [&](std::string_view key, std::string& out) -> std::expected<void, std::string> {
    auto v = required_text(*object, key);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  auto opt = [&](std::string_view key, std::optional<std::string>& out) -> std::expected<void, std::string> {
    auto v = optional_text(*object, key);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  // `iss` is required here even when no issuer is configured, because the typed claims always
  // carry one.
  if (auto r = text("iss", claims.iss); !r) return std::unexpected(r.error());
  if (auto r = text("sub", claims.sub); !r) return std::unexpected(r.error());
  auto exp_value = integer_claim(*object, "exp");
  if (!exp_value) return std::unexpected(exp_value.error());
  claims.exp = *exp_value;
  auto iat_value = integer_claim(*object, "iat");
  if (!iat_value) return std::unexpected(iat_value.error());
  claims.iat = *iat_value;
  // Pairs each optional claim with its field so that one loop fills them all. Absent or null
  // leaves the field empty, but a wrong type, such as a number for `name`, rejects the token.
  for (auto [key, field] : {std::pair<std::string_view, std::optional<std::string>*>{"nonce", &claims.nonce},
                            {"email", &claims.email},
                            {"name", &claims.name},
                            {"given_name", &claims.given_name},
                            {"family_name", &claims.family_name}}) {
    if (auto r = opt(key, *field); !r) return std::unexpected(r.error());
  }
  // Only a JSON boolean is accepted; the text "true" is an error. Absent and null leave the field
  // at its default.
  if (const core::Value* ev = object->get("email_verified"); ev && !ev->is_null()) {
    auto b = ev->as_bool();
    if (!b) return std::unexpected(fmt::format("invalid type: {}, expected a boolean for `email_verified`",
                                               json_type_name(*ev)));
    claims.email_verified = *b;
  }
  static constexpr std::string_view kNamed[] = {"iss",  "sub",   "aud",        "exp",         "iat", "nonce",
                                                "email", "name", "given_name", "family_name", "email_verified"};
  // Everything without a typed field is kept in `extra`, where claims_to_attributes picks it up
  // for mapping. `nbf` is not in the list, so it lands there too, next to provider-specific claims
  // such as a group list.
  for (const auto& [key, value] : *object) {
    bool named = false;
    for (std::string_view n : kNamed) named = named || key.view() == n;
    if (!named) claims.extra.insert(key, value);
  }
  return claims;
}

// A response read in chunks up to `cap` bytes; reading stops at the first chunk that
// would pass the cap.
struct CappedResponse {
  // Starts out as an error and is replaced by whatever send returns.
  std::expected<http::ResponseHead, http::Error> head;
  std::string body;
  bool over_cap = false;
  // Separates a request that never got an answer from one that broke off while the body was being
  // read; callers word their errors by it.
  bool got_head = false;
  int status = 0;
};

// Status and body are gathered by handlers, so they remain available even when send itself ends in
// an error. Callers should look at `over_cap` before they treat `head` as a transport failure.
CappedResponse send_capped(const http::Client& client, const http::Request& request, std::size_t cap) {
  CappedResponse out{std::unexpected(http::Error{}), {}, false, false};
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    out.got_head = true;
    out.status = head.status;
    return true;
  };
  handler.on_data = [&](std::string_view chunk) {
    // A chunk that would pass the cap is dropped whole. With a cap of 10 and 8 bytes held, a chunk
    // of 2 is appended, while a chunk of 3 sets `over_cap` and leaves the body at 8 bytes.
    if (out.body.size() + chunk.size() > cap) {
      out.over_cap = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  out.head = client.send(request, handler);
  return out;
}

}  // namespace

// Key set errors carry over their bare text; other kinds use the full to_string form. Either way
// the result is a token error.
SsoError sso_error_from_auth_error(const auth::AuthError& error) {
  return SsoError::token(error.kind == auth::AuthError::Kind::Jwks ? error.text : error.to_string());
}

// The match is exact and case-sensitive, and an empty list contains nothing.
bool OIDCAudience::contains(std::string_view client_id) const noexcept {
  for (const auto& v : values) {
    if (v == client_id) return true;
  }
  return false;
}

// Pairs keep their order, and names and values are both encoded. A value "a&b" becomes "a%26b", so
// it can't be mistaken for a separator.
std::string serialize_form(const TokenRequestForm& form) {
  std::string out;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (i) out += '&';
    url::append_form_urlencoded(out, form[i].first);
    out += '=';
    url::append_form_urlencoded(out, form[i].second);
  }
  return out;
}

// Used for the token endpoint's answer and for a callback that carries tokens directly. Only
// `access_token` and `token_type` are required. The error is plain text because the two callers
// wrap it in different error kinds.
std::expected<OIDCTokenWire, std::string> parse_token_response(const core::Value& json) {
  const core::ValueMap* object = json.as_object();
  if (!object)
    return std::unexpected(fmt::format("invalid type: {}, expected struct OIDCTokenWire", json_type_name(json)));
  OIDCTokenWire wire;
  auto access = required_text(*object, "access_token");
  if (!access) return std::unexpected(access.error());
  wire.access_token = std::move(*access);
  auto type = required_text(*object, "token_type");
  if (!type) return std::unexpected(type.error());
  wire.token_type = std::move(*type);
  auto refresh = optional_text(*object, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  wire.refresh_token = std::move(*refresh);
  auto scope = optional_text(*object, "scope");
  if (!scope) return std::unexpected(scope.error());
  wire.scope = std::move(*scope);
  if (const core::Value* e = object->get("expires_in"); e && !e->is_null()) {
    auto i = e->as_integer();
    if (!i) return std::unexpected(fmt::format("invalid type: {}, expected i64 for `expires_in`", json_type_name(*e)));
    wire.expires_in = *i;
  }
  // Without an ID token the field stays empty, which build_session takes to mean there is none to
  // store.
  if (const core::Value* id = object->get("id_token"); id && !id->is_null()) {
    auto s = id->as_str();
    if (!s) return std::unexpected(fmt::format("invalid type: {}, expected a string for `id_token`", json_type_name(*id)));
    wire.id_token = std::string(*s);
  }
  return wire;
}

OidcHandler::OidcHandler(SsoConfig config) : config_(std::move(config)) {}

// Builds the public keys once per set, so that later verifications need not repeat the work.
std::shared_ptr<const OidcHandler::KeySet> OidcHandler::KeySet::build(auth::ParsedJwks set) {
  auto out = std::make_shared<KeySet>();
  out->keys.reserve(set.keys.size());
  for (const auto& jwk : set.keys) {
    auto key = jose::jwk_public_key(jwk);
    // A JWK that can't be turned into a key still takes a slot, which keeps keys[i] in step with
    // set.keys[i]. If the second of three fails, the result is key, empty, key. Skipping it would
    // make verify_with_keys pick the wrong key by index.
    out->keys.push_back(key ? std::optional<crypto::PublicKey>(std::move(*key)) : std::nullopt);
  }
  // The move has to follow the loop, which still reads `set.keys`.
  out->set = std::move(set);
  return out;
}

// A set given here takes precedence over a fetched one, and verify_and_build_session then makes no
// key request.
void OidcHandler::set_jwks(auth::ParsedJwks jwks) { jwks_ = KeySet::build(std::move(jwks)); }

// Needs the discovery document for the endpoint. The other authorization URL methods all start
// from this one and append their parameters to its query.
std::expected<std::string, SsoError> OidcHandler::authorization_url(std::string_view state) const {
  if (!discovery_) return std::unexpected(SsoError::configuration(std::string(kDiscoveryNotLoaded)));
  std::string scopes;
  if (config_.scopes.empty()) {
    scopes = "openid profile email";
  } else {
    // Scopes are joined with single spaces before encoding, so the provider receives them as one
    // `scope` parameter.
    for (std::size_t i = 0; i < config_.scopes.size(); ++i) {
      if (i) scopes += ' ';
      scopes += config_.scopes[i];
    }
  }
  std::string url = fmt::format("{}?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}",
                                discovery_->authorization_endpoint, percent_encode(config_.client_id),
                                percent_encode(config_.redirect_uri), percent_encode(scopes), percent_encode(state));
  core::log_event(core::LogLevel::Debug, kOidcTarget, "generated OIDC authorization URL",
                  {{"provider", config_.provider_name}});
  return url;
}

// The challenge goes out as given and is labelled S256, so the caller must already have hashed the
// verifier and must keep the verifier for the token request.
std::expected<std::string, SsoError> OidcHandler::authorization_url_with_pkce(std::string_view state,
                                                                              std::string_view challenge) const {
  auto url = authorization_url(state);
  if (url) *url += fmt::format("&code_challenge={}&code_challenge_method=S256", percent_encode(challenge));
  return url;
}

// The caller has to keep the nonce and pass it to verify_and_build_session as `expected_nonce`;
// otherwise the returned token is not tied to this login.
std::expected<std::string, SsoError> OidcHandler::authorization_url_with_nonce(std::string_view state,
                                                                               std::string_view nonce) const {
  auto url = authorization_url(state);
  if (url) *url += "&nonce=" + percent_encode(nonce);
  return url;
}

// Goes through the PKCE variant, so an error from authorization_url comes back unchanged and
// nothing is appended to it.
std::expected<std::string, SsoError> OidcHandler::authorization_url_with_pkce_and_nonce(
    std::string_view state, std::string_view challenge, std::string_view nonce) const {
  auto url = authorization_url_with_pkce(state, challenge);
  if (url) *url += "&nonce=" + percent_encode(nonce);
  return url;
}

// There are three outcomes: an error without a discovery document, an empty optional when the
// provider names no end-session endpoint, and otherwise the URL.
std::expected<std::optional<std::string>, SsoError> OidcHandler::logout_url(std::string_view id_token_hint) const {
  if (!discovery_) return std::unexpected(SsoError::configuration(std::string(kDiscoveryNotLoaded)));
  if (!discovery_->end_session_endpoint) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format("{}?id_token_hint={}&post_logout_redirect_uri={}",
                                                *discovery_->end_session_endpoint, percent_encode(id_token_hint),
                                                percent_encode(config_.redirect_uri)));
}

// The order of the cases matters. A provider error comes first, then a token response without a
// code, then the code. When `code` and `id_token` are both present, the code is used and the token
// in the callback is ignored.
std::expected<OidcCallback, SsoError> OidcHandler::parse_callback(std::string_view data) {
  auto json = core::read_json_value(data);
  if (!json)
    return std::unexpected(SsoError::authentication(
        fmt::format("failed to parse OIDC callback data as JSON: {}", json.error().to_string())));
  const core::ValueMap* object = json->as_object();
  if (!object) return std::unexpected(SsoError::authentication("OIDC callback missing 'code' field"));
  if (const core::Value* error = object->get("error")) {
    // An `error` member that is not text does not count as a provider error, and parsing goes on
    // to the other cases.
    if (auto e = error->as_str()) {
      std::string_view description = "no description";
      if (const core::Value* d = object->get("error_description")) {
        if (auto s = d->as_str()) description = *s;
      }
      return std::unexpected(SsoError::authentication(fmt::format("IdP returned error: {}: {}", *e, description)));
    }
  }
  if (object->contains("id_token") && !object->contains("code")) {
    // The whole callback object is read as a token response, so `access_token` and `token_type`
    // must be there as well as the ID token.
    auto wire = parse_token_response(*json);
    if (!wire)
      return std::unexpected(SsoError::authentication(fmt::format("failed to parse token response: {}", wire.error())));
    return OidcCallback(std::move(*wire));
  }
  const core::Value* code = object->get("code");
  // A code that is not a string is reported just like a missing one.
  auto code_text = code ? code->as_str() : std::nullopt;
  if (!code_text) return std::unexpected(SsoError::authentication("OIDC callback missing 'code' field"));
  OidcCode result{std::string(*code_text), std::nullopt};
  // The state is optional and is handed back as received; a value that is not text is left out.
  if (const core::Value* state = object->get("state")) {
    if (auto s = state->as_str()) result.state = std::string(*s);
  }
  return OidcCallback(std::move(result));
}

// With no discovery document, or an empty list in it, there is nothing to compare and every
// algorithm passes. Otherwise the name must equal a list entry exactly.
std::expected<void, SsoError> OidcHandler::check_advertised_algorithm(jose::Algorithm algorithm) const {
  if (!discovery_ || discovery_->id_token_signing_alg_values_supported.empty()) return {};
  const std::string_view name = jose::algorithm_name(algorithm);
  for (const auto& advertised : discovery_->id_token_signing_alg_values_supported) {
    if (advertised == name) return {};
  }
  return std::unexpected(SsoError::token(fmt::format(
      "ID token algorithm {} is not advertised by the IdP (id_token_signing_alg_values_supported = {}); rejecting to "
      "prevent an algorithm-confusion downgrade",
      name, quoted_list(discovery_->id_token_signing_alg_values_supported))));
}

// Passes no prebuilt keys, so the chosen key is built from its JWK on every call.
std::expected<OidcIdTokenClaims, SsoError> OidcHandler::verify_with_jwks(std::string_view id_token,
                                                                        const auth::ParsedJwks& jwks) const {
  return verify_with_keys(id_token, jwks, nullptr);
}

// The checks run from cheap to costly: algorithm family, key id, the key's fit for the algorithm,
// signature, and claims last. When `built` is given it must come from the same set as `jwks`,
// since the two are matched by index.
std::expected<OidcIdTokenClaims, SsoError> OidcHandler::verify_with_keys(
    std::string_view id_token, const auth::ParsedJwks& jwks,
    const std::vector<std::optional<crypto::PublicKey>>* built) const {
  auto header = parse_id_token_header(id_token);
  if (!header) return std::unexpected(std::move(header.error()));
  const jose::Algorithm algorithm = header->algorithm;
  const std::string_view name = jose::algorithm_name(algorithm);
  // Must come before any key is used. An HS256 token checked against a public key would treat that
  // published key as the shared secret, which anyone could sign with.
  if (!is_jwks_algorithm(algorithm))
    return std::unexpected(SsoError::token(fmt::format(
        "ID token algorithm {} is not an allow-listed asymmetric algorithm; HMAC (HS*) and 'none' are rejected on the "
        "JWKS path to prevent algorithm-confusion attacks",
        name)));
  // The key is chosen by id alone. A token without one is refused, and the keys in the set are not
  // tried in turn.
  if (!header->kid)
    return std::unexpected(SsoError::token("ID token header has no 'kid'; cannot select a JWKS verification key"));
  const jose::Jwk* jwk = jose::find_jwk_by_kid(jwks.keys, *header->kid);
  if (!jwk)
    return std::unexpected(SsoError::token(
        fmt::format("no JWKS key matches kid '{}' (key rotation? re-fetch the JWKS and retry)", *header->kid)));
  // The algorithm comes from the token and the key from the provider, so the two have to be
  // matched before the key is used.
  if (auto fit = auth::check_jwk_for_alg(*jwk, algorithm); !fit) {
    const auth::AuthError& e = fit.error();
    return std::unexpected(sso_error_from_auth_error(e));
  }
  std::optional<crypto::PublicKey> key;
  // `jwk` points into `jwks.keys`, so the subtraction gives its position: the third entry has
  // index 2 and pairs with built[2]. A pointer into a copy of the list would make this undefined.
  const std::size_t index = static_cast<std::size_t>(jwk - jwks.keys.data());
  if (built && index < built->size() && (*built)[index]) {
    key = (*built)[index];
  } else {
    // An empty slot also arrives here. Building the key again repeats the failure, and this time
    // its reason reaches the caller.
    auto made = jose::jwk_public_key(*jwk);
    if (!made)
      return std::unexpected(SsoError::token(
          fmt::format("failed to build decoding key from JWK '{}': {}", *header->kid, made.error().message)));
    key = std::move(*made);
  }
  auto fail = [](std::string_view why) {
    return std::unexpected(SsoError::token(fmt::format("ID token signature/claim verification failed: {}", why)));
  };
  // The payload comes out of the signature check itself, so the claims read next are the bytes
  // that were signed.
  auto payload = jose::verify_compact(jose::ensure_crypto_provider(), id_token, algorithm,
                                      jose::VerifyingKey::asymmetric(*key));
  if (!payload) return fail(payload.error().message);
  auto claims = read_verified_claims(*payload, config_);
  if (!claims) return fail(claims.error());
  return std::move(*claims);
}

// Takes the secret's raw bytes as the HMAC key and then applies the same claim checks as the key
// set path. verify_signature rules out an empty secret before it calls this.
std::expected<OidcIdTokenClaims, SsoError> OidcHandler::verify_with_client_secret(std::string_view id_token,
                                                                                 std::string_view secret,
                                                                                 jose::Algorithm algorithm) const {
  if (!jose::is_hmac(algorithm))
    return std::unexpected(SsoError::token(
        fmt::format("HMAC verification requires an HS* algorithm, got {}", jose::algorithm_name(algorithm))));
  auto fail = [](std::string_view why) {
    return std::unexpected(SsoError::token(fmt::format("ID token verification failed: {}", why)));
  };
  auto payload = jose::verify_compact(jose::ensure_crypto_provider(), id_token, algorithm,
                                      jose::VerifyingKey::hmac(crypto::as_bytes(secret)));
  if (!payload) return fail(payload.error().message);
  auto claims = read_verified_claims(*payload, config_);
  if (!claims) return fail(claims.error());
  return std::move(*claims);
}

// Chooses the way to verify from the token's own algorithm. `fetched` may be null; it is used only
// for an asymmetric token when no key set has been configured.
std::expected<OidcIdTokenClaims, SsoError> OidcHandler::verify_signature(std::string_view id_token,
                                                                        const KeySet* fetched) const {
  auto header = parse_id_token_header(id_token);
  if (!header) return std::unexpected(std::move(header.error()));
  const jose::Algorithm algorithm = header->algorithm;
  // verify_and_build_session has already made this check when it fetched keys, but verify_id_token
  // relies on it being made here.
  if (auto advertised = check_advertised_algorithm(algorithm); !advertised)
    return std::unexpected(std::move(advertised.error()));
  const std::string_view name = jose::algorithm_name(algorithm);
  // Refused here so that the message lists the supported algorithms, in place of the key set
  // path's text about HMAC and 'none'.
  if (algorithm == jose::Algorithm::EdDSA)
    return std::unexpected(SsoError::token(fmt::format(
        "ID token algorithm {} is not supported for verification (allow-listed: HS256/384/512, RS256/384/512, "
        "PS256/384/512, ES256/384; 'none' is rejected)",
        name)));
  if (jose::is_hmac(algorithm)) {
    // An empty HMAC key would let anyone mint tokens.
    if (!config_.client_secret || config_.client_secret->empty())
      return std::unexpected(SsoError::configuration("HS* ID token requires a configured client_secret"));
    return verify_with_client_secret(id_token, *config_.client_secret, algorithm);
  }
  // The configured set wins even when a fetched one is passed in. Its prebuilt keys go along so
  // that none has to be built again.
  if (jwks_) return verify_with_keys(id_token, jwks_->set, &jwks_->keys);
  if (!fetched)
    return std::unexpected(SsoError::configuration(fmt::format(
        "{} ID token requires the IdP JWKS; call set_oidc_jwks(jwks_json) with the IdP JWKS document", name)));
  return verify_with_keys(id_token, fetched->set, &fetched->keys);
}

// Makes no network request. An asymmetric token therefore needs set_jwks to have been called
// first, or it ends in a configuration error.
std::expected<OidcIdTokenClaims, SsoError> OidcHandler::verify_id_token(std::string_view id_token) const {
  return verify_signature(id_token, nullptr);
}

// Expects claims whose signature is already verified. It repeats the issuer, audience and expiry
// checks, adds the nonce and issued-at checks, and reports authentication errors where the earlier
// stage reports token errors.
std::expected<void, SsoError> OidcHandler::validate_claims(const OidcIdTokenClaims& claims,
                                                          std::optional<std::string_view> expected_nonce) const {
  // Without an expected nonce the claim is not looked at. With one, a token that lacks the claim
  // is refused just like one with a different value.
  if (expected_nonce) {
    if (!claims.nonce)
      return std::unexpected(SsoError::authentication(
          "ID token is missing the 'nonce' claim but a nonce was expected (OIDC replay defense); rejecting callback"));
    // Compared in constant time, so the time taken does not show how much of the nonce matched.
    if (!constant_time_text_equal(*claims.nonce, *expected_nonce))
      return std::unexpected(SsoError::authentication(
          "OIDC nonce mismatch: ID token nonce does not match the expected per-login nonce (possible id_token "
          "replay/injection); rejecting callback"));
  }
  if (config_.issuer && claims.iss != *config_.issuer)
    return std::unexpected(SsoError::authentication(
        fmt::format("ID token issuer mismatch: expected '{}', got '{}'", *config_.issuer, claims.iss)));
  if (!claims.aud.contains(config_.client_id))
    return std::unexpected(SsoError::authentication(
        fmt::format("ID token audience does not contain client_id '{}'", config_.client_id)));
  const std::int64_t now = now_secs();
  if (claims.exp < now - ID_TOKEN_CLOCK_SKEW_SECS)
    return std::unexpected(
        SsoError::authentication(fmt::format("ID token has expired (exp={}, now={})", claims.exp, now)));
  // A provider clock that runs slightly ahead is tolerated: with a leeway of S seconds, iat = now
  // + S passes and now + S + 1 is refused.
  if (claims.iat > now + ID_TOKEN_CLOCK_SKEW_SECS) {
    core::log_event(core::LogLevel::Warn, kOidcTarget, "ID token issued-at is in the future",
                    {{"iat", claims.iat}, {"now", now}});
    return std::unexpected(
        SsoError::authentication(fmt::format("ID token issued-at is in the future (iat={}, now={})", claims.iat, now)));
  }
  return {};
}

// Builds the map that attribute paths are resolved against. `aud`, `exp`, `iat`, `nonce` and
// `email_verified` are not copied, so a mapping that names one of them finds nothing.
ClaimMap OidcHandler::claims_to_attributes(const OidcIdTokenClaims& claims) const {
  ClaimMap map;
  map.insert("sub", core::Value(claims.sub));
  map.insert("iss", core::Value(claims.iss));
  for (auto [key, field] : {std::pair<std::string_view, const std::optional<std::string>*>{"email", &claims.email},
                            {"name", &claims.name},
                            {"given_name", &claims.given_name},
                            {"family_name", &claims.family_name}}) {
    if (*field) map.insert(key, core::Value(**field));
  }
  // No key here can clash with those inserted above, since read_verified_claims keeps the named
  // claims out of `extra`.
  for (const auto& [key, value] : claims.extra) map.insert(key, value);
  return map;
}

// Call this only after validate_claims has passed, since it makes no checks of its own. The user
// comes from the mapped claims and the tokens from the response.
SsoSession OidcHandler::build_session(const OidcIdTokenClaims& claims, SsoUser user,
                                      const OIDCTokenWire& response) const {
  const core::Timestamp now = core::Timestamp::now();
  SsoSession session;
  session.user = std::move(user);
  session.token = response.access_token;
  // Takes the token's nonce, and stays empty when the token has none.
  session.idp_session_id = claims.nonce;
  session.refresh_token = response.refresh_token;
  if (!response.id_token.empty()) session.id_token = response.id_token;
  // The access token's lifetime comes first and counts from now. Failing that, the ID token's
  // `exp` is used; it is already an absolute time, hence the zero base. Adding it to now would put
  // the expiry decades ahead.
  if (auto from_expires_in = expiry_from_expires_in(response.expires_in, now)) {
    session.expires_at = *from_expires_in;
  } else if (auto from_exp = expiry_from_expires_in(claims.exp, core::Timestamp{0, 0})) {
    session.expires_at = *from_exp;
  } else {
    // With neither value usable the session lasts one hour: at second 1000 it is set to end at
    // 4600.
    session.expires_at = core::Timestamp{now.secs + 3600, now.nanos};
  }
  return session;
}

// Moves the stored fetch time into the past, so a test can reach the end of the cache lifetime
// without waiting. An empty cache is left as it is.
void OidcHandler::age_jwks_cache_for_tests(std::chrono::seconds age) const {
  std::lock_guard lock(cache_->mutex);
  if (cache_->entry) cache_->entry->second -= age;
}

std::expected<std::shared_ptr<const auth::ParsedJwks>, SsoError> OidcHandler::fetched_jwks(
    std::chrono::milliseconds timeout) const {
  auto keys = fetched_key_set(timeout);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // This pointer aims at the inner set but shares ownership of the whole KeySet, so it stays valid
  // after the cache entry is replaced.
  return std::shared_ptr<const auth::ParsedJwks>(*keys, &(*keys)->set);
}

// Returns the cached keys while they are fresh and otherwise fetches, checks and stores a new set.
// The lock covers only the lookup and the store, so a slow provider does not block readers of the
// cache; callers that miss at the same time may each fetch.
std::expected<std::shared_ptr<const OidcHandler::KeySet>, SsoError> OidcHandler::fetched_key_set(
    std::chrono::milliseconds timeout) const {
  {
    std::lock_guard lock(cache_->mutex);
    if (cache_->entry) {
      const auto now = std::chrono::steady_clock::now();
      const auto fetched_at = cache_->entry->second;
      // The entry is fresh while its age is strictly below the lifetime: with T seconds, T - 1 is
      // served and T leads to a fetch. A fetch time later than now also counts as fresh.
      if (now < fetched_at || now - fetched_at < std::chrono::seconds(JWKS_CACHE_TTL_SECS))
        return cache_->entry->first;
    }
  }
  if (!discovery_) return std::unexpected(SsoError::configuration(std::string(kDiscoveryNotLoaded)));
  const std::string& uri = discovery_->jwks_uri;
  // One policy feeds both the URI check and the client's resolver, so the two can't disagree about
  // loopback addresses.
  const auto policy =
      seam_.allow_loopback ? netguard::PrivateAddressPolicy::AllowLoopback : netguard::PrivateAddressPolicy::RefusePrivate;
  // Has to come before the client connects, because the URI is taken from the provider's document.
  if (auto guarded = guard_jwks_uri(uri, seam_.allow_loopback, policy); !guarded)
    return std::unexpected(std::move(guarded.error()));
  auto client = jwks_http_client(timeout, policy, seam_.ca_file);
  if (!client) return std::unexpected(std::move(client.error()));
  core::log_event(core::LogLevel::Debug, kSsoTarget, "auto-fetching OIDC JWKS from discovery jwks_uri");

  CappedResponse response = send_capped(*client, http::Request::get(uri), MAX_JWKS_BODY_BYTES);
  const auto& head = response.head;
  const std::string& body = response.body;
  // The status is judged before the body, whatever the body's size.
  if (response.got_head && (response.status < 200 || response.status > 299))
    return std::unexpected(SsoError::provider_unavailable(
        fmt::format("JWKS fetch from '{}' returned HTTP {}", uri, response.status)));
  // Tested before `head`, so a transfer that was cut off at the cap is reported as too large and
  // not as a failed read.
  if (response.over_cap)
    return std::unexpected(
        SsoError::token(fmt::format("JWKS response body exceeds the {}-byte cap", MAX_JWKS_BODY_BYTES)));
  // If a head had arrived, the connection worked and the body broke off. If not,
  // describe_jwks_fetch_error words the failure to connect.
  if (!head) {
    if (response.got_head)
      return std::unexpected(SsoError::provider_unavailable(
          fmt::format("failed to read JWKS response body: {}", head.error().to_string())));
    return std::unexpected(SsoError::provider_unavailable(describe_jwks_fetch_error(uri, head.error())));
  }
  if (auto bad = utf8::describe_error(body))
    return std::unexpected(SsoError::token(fmt::format("JWKS response body is not valid UTF-8: {}", *bad)));
  auto parsed = auth::parse_jwks(body);
  if (!parsed) {
    const auth::AuthError& e = parsed.error();
    return std::unexpected(sso_error_from_auth_error(e));
  }
  // Keys are built before the set is stored, so each verification that uses the cache entry shares
  // them.
  auto keys = KeySet::build(std::move(*parsed));
  core::log_event(core::LogLevel::Debug, kSsoTarget, "auto-fetched OIDC JWKS (SSRF-guarded)",
                  {{"keys", static_cast<std::uint64_t>(keys->set.keys.size())}});
  {
    // Only a set that passed every step above gets here, so a failed fetch leaves the old entry in
    // place. The lifetime counts from the end of the fetch.
    std::lock_guard lock(cache_->mutex);
    cache_->entry.emplace(keys, std::chrono::steady_clock::now());
  }
  return keys;
}

// The steps must keep this order: verify the signature, validate the claims, map them to a user,
// build the session. The first failure ends the login, and no user is built from claims that have
// not passed.
std::expected<SsoSession, SsoError> OidcHandler::verify_and_build_session(
    const OIDCTokenWire& response, std::optional<std::string_view> expected_nonce,
    std::chrono::milliseconds timeout) const {
  // A lambda lets every early return below end up in `claims`, so that one test after it covers
  // all the paths.
  std::expected<OidcIdTokenClaims, SsoError> claims = [&]() -> std::expected<OidcIdTokenClaims, SsoError> {
    auto header = parse_id_token_header(response.id_token);
    if (!header) return std::unexpected(std::move(header.error()));
    // The fetch is needed only for an asymmetric token with no configured key set, and
    // only after the advertised-algorithm check has passed.
    if (!is_jwks_algorithm(header->algorithm) || jwks_) return verify_signature(response.id_token, nullptr);
    if (auto advertised = check_advertised_algorithm(header->algorithm); !advertised)
      return std::unexpected(std::move(advertised.error()));
    auto keys = fetched_key_set(timeout);
    if (!keys) return std::unexpected(std::move(keys.error()));
    // `keys` shares ownership of the set, so the raw pointer stays valid through this call even if
    // another thread replaces the cache entry.
    return verify_signature(response.id_token, keys->get());
  }();
  if (!claims) return std::unexpected(std::move(claims.error()));
  if (auto valid = validate_claims(*claims, expected_nonce); !valid) return std::unexpected(std::move(valid.error()));
  ClaimMap attributes = claims_to_attributes(*claims);
  // The context refers to the mapping inside `config_` and does not copy it; it is needed only
  // while map_user runs.
  auto user = map_user(MappingContext{config_.provider_name, config_.attribute_mapping}, attributes);
  if (!user) return std::unexpected(std::move(user.error()));
  return build_session(*claims, std::move(*user), response);
}

// Posts the form once and sorts the outcome by kind: an OAuth2 error from the provider is an
// authentication error, an unusable body a token error, and a failed request or other bad status
// means the provider is unavailable.
std::expected<OIDCTokenWire, SsoError> post_token_request(std::string_view token_endpoint,
                                                          const TokenRequestForm& form,
                                                          std::chrono::milliseconds timeout,
                                                          const std::string& ca_file) {
  http::ClientBuilder builder;
  // Redirects are off, so the form is not sent on to another address. The client's own body limit
  // is lifted because send_capped does the counting, which gives an oversized answer its own
  // message.
  builder.timeout(timeout).no_redirects().max_body_bytes(http::kUnlimited);
  if (!ca_file.empty()) builder.ca_file(ca_file);
  auto client = builder.build();
  if (!client)
    return std::unexpected(SsoError::provider_unavailable(
        fmt::format("failed to build token HTTP client: {}", client.error().to_string())));
  CappedResponse response = send_capped(
      *client,
      http::Request::post(std::string(token_endpoint), serialize_form(form), "application/x-www-form-urlencoded"),
      MAX_TOKEN_RESPONSE_BYTES);
  const auto& head = response.head;
  const std::string& body = response.body;
  // Here size is judged before status, the reverse of the key set fetch: an error answer needs its
  // whole body to be read for the OAuth2 details.
  if (response.over_cap)
    return std::unexpected(
        SsoError::token(fmt::format("token response body exceeds the {}-byte cap", MAX_TOKEN_RESPONSE_BYTES)));
  if (!head) {
    if (response.got_head)
      return std::unexpected(SsoError::provider_unavailable(
          fmt::format("failed to read token response body: {}", head.error().to_string())));
    return std::unexpected(SsoError::provider_unavailable(
        fmt::format("token request to '{}' failed: {}", token_endpoint, head.error().to_string())));
  }
  if (auto bad = utf8::describe_error(body))
    return std::unexpected(SsoError::token(fmt::format("token response body is not valid UTF-8: {}", *bad)));
  // Parsed before the status is known to be good, since success and error answers both carry JSON.
  // A parse failure matters only on success; otherwise the status is reported.
  auto json = core::read_json_value(body);
  if (head->status >= 200 && head->status <= 299) {
    if (!json)
      return std::unexpected(
          SsoError::token(fmt::format("failed to parse token response: {}", json.error().to_string())));
    auto wire = parse_token_response(*json);
    if (!wire) return std::unexpected(SsoError::token(fmt::format("failed to parse token response: {}", wire.error())));
    return std::move(*wire);
  }
  // A 400 with {"error":"invalid_grant"} becomes "token endpoint returned OAuth2 error
  // 'invalid_grant': no description".
  if (json) {
    if (const core::ValueMap* object = json->as_object()) {
      const core::Value* error = object->get("error");
      if (auto e = error ? error->as_str() : std::nullopt) {
        std::string_view description = "no description";
        if (const core::Value* d = object->get("error_description")) {
          if (auto s = d->as_str()) description = *s;
        }
        return std::unexpected(SsoError::authentication(
            fmt::format("token endpoint returned OAuth2 error '{}': {}", *e, description)));
      }
    }
  }
  // Reached when the body is not a JSON object or has no text under `error`, as with an HTML page
  // from a proxy.
  return std::unexpected(SsoError::provider_unavailable(
      fmt::format("token endpoint '{}' returned HTTP {}", token_endpoint, http::status_line_text(head->status))));
}

}  // namespace rudivir::enterprise::sso
