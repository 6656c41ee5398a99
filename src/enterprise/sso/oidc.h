// The OpenID Connect side of single sign-on: authorization and logout URLs, callback and
// token-response reading, ID-token verification (signature, then claims), the mapping of
// verified claims to a session, and the token endpoint's code and refresh grants.
//
// Verification is fail-closed: an asymmetric token is checked against the key set the
// application configured, else against one fetched from the discovery document's jwks_uri
// through the SSRF-guarded client and cached for JWKS_CACHE_TTL_SECS.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/jwt.h"
#include "core/timestamp.h"
#include "core/value.h"
#include "jose/algorithm.h"
#include "enterprise/sso/config.h"
#include "enterprise/sso/error.h"
#include "enterprise/sso/mapping.h"

namespace rudivir::enterprise::sso {

inline constexpr std::int64_t JWKS_CACHE_TTL_SECS = 300;
inline constexpr std::size_t MAX_JWKS_BODY_BYTES = 1'048'576;
inline constexpr std::int64_t ID_TOKEN_CLOCK_SKEW_SECS = 60;
inline constexpr std::size_t MAX_TOKEN_RESPONSE_BYTES = 1'048'576;

inline constexpr std::string_view kDiscoveryNotLoaded =
    "OIDC discovery document not loaded; call set_discovery() or fetch_discovery()";

struct OidcDiscovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> id_token_signing_alg_values_supported;
  std::optional<std::string> userinfo_endpoint;
  std::optional<std::string> end_session_endpoint;
};

struct OIDCTokenWire {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> scope;
  std::string id_token;
};

// One text or a list of texts.
struct OIDCAudience {
  std::vector<std::string> values;
  bool single = true;
  bool contains(std::string_view client_id) const noexcept;
};

struct OidcIdTokenClaims {
  std::string iss;
  std::string sub;
  OIDCAudience aud;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::optional<std::string> nonce;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<bool> email_verified;
  core::ValueMap extra;
};

struct OidcCode {
  std::string code;
  std::optional<std::string> state;
};
using OidcCallback = std::variant<OidcCode, OIDCTokenWire>;

// Ordered (name, value) pairs of an application/x-www-form-urlencoded body.
using TokenRequestForm = std::vector<std::pair<std::string, std::string>>;
// The WHATWG form serialisation: alphanumerics and *-._ kept, space as +, the rest %XX.
std::string serialize_form(const TokenRequestForm& form);

std::expected<OIDCTokenWire, std::string> parse_token_response(const core::Value& json);

// The Token kind: a key-set error's bare message, any other error's full text.
SsoError sso_error_from_auth_error(const auth::AuthError& error);

// Test-only transport settings of the key-set fetch (a private-address policy and a CA
// file); production code never sets them, so the fetch is https to public hosts only.
struct JwksFetchSeam {
  bool allow_loopback = false;
  std::string ca_file;
};

class OidcHandler {
 public:
  explicit OidcHandler(SsoConfig config);

  const SsoConfig& config() const noexcept { return config_; }
  const std::optional<OidcDiscovery>& discovery() const noexcept { return discovery_; }
  void set_discovery(OidcDiscovery discovery) { discovery_ = std::move(discovery); }
  void set_jwks(auth::ParsedJwks jwks);
  std::shared_ptr<const auth::ParsedJwks> jwks() const noexcept {
    return jwks_ ? std::shared_ptr<const auth::ParsedJwks>(jwks_, &jwks_->set) : nullptr;
  }

  std::expected<std::string, SsoError> authorization_url(std::string_view state) const;
  std::expected<std::string, SsoError> authorization_url_with_pkce(std::string_view state,
                                                                   std::string_view challenge) const;
  std::expected<std::string, SsoError> authorization_url_with_nonce(std::string_view state,
                                                                    std::string_view nonce) const;
  std::expected<std::string, SsoError> authorization_url_with_pkce_and_nonce(std::string_view state,
                                                                             std::string_view challenge,
                                                                             std::string_view nonce) const;
  // Nothing when the discovery document has no end_session_endpoint.
  std::expected<std::optional<std::string>, SsoError> logout_url(std::string_view id_token_hint) const;

  static std::expected<OidcCallback, SsoError> parse_callback(std::string_view data);

  // The synchronous check: never fetches keys.
  std::expected<OidcIdTokenClaims, SsoError> verify_id_token(std::string_view id_token) const;
  std::expected<void, SsoError> check_advertised_algorithm(crypto::jose::Algorithm algorithm) const;
  std::expected<OidcIdTokenClaims, SsoError> verify_with_jwks(std::string_view id_token,
                                                              const auth::ParsedJwks& jwks) const;
  std::expected<OidcIdTokenClaims, SsoError> verify_with_client_secret(std::string_view id_token,
                                                                       std::string_view secret,
                                                                       crypto::jose::Algorithm algorithm) const;
  std::expected<void, SsoError> validate_claims(const OidcIdTokenClaims& claims,
                                                std::optional<std::string_view> expected_nonce) const;
  ClaimMap claims_to_attributes(const OidcIdTokenClaims& claims) const;
  SsoSession build_session(const OidcIdTokenClaims& claims, SsoUser user, const OIDCTokenWire& response) const;

  // Verifies the response's ID token (fetching the key set when none is configured), checks
  // the claims, maps the user and builds the session. Blocks the calling thread for the
  // fetch; the binding runs it off the interpreter lock.
  std::expected<SsoSession, SsoError> verify_and_build_session(const OIDCTokenWire& response,
                                                               std::optional<std::string_view> expected_nonce,
                                                               std::chrono::milliseconds timeout) const;

  // The key set fetched from jwks_uri, served from the cache while it is fresh.
  std::expected<std::shared_ptr<const auth::ParsedJwks>, SsoError> fetched_jwks(
      std::chrono::milliseconds timeout) const;

  // A key set with the verification key of each entry built once (building an EC key
  // validates its point, which costs more than the signature check).
  struct KeySet {
    auth::ParsedJwks set;
    std::vector<std::optional<crypto::PublicKey>> keys;
    static std::shared_ptr<const KeySet> build(auth::ParsedJwks set);
  };

  void set_fetch_seam_for_tests(JwksFetchSeam seam) { seam_ = std::move(seam); }
  // Moves the cached key set's fetch time back by `age` (tests of the cache lifetime).
  void age_jwks_cache_for_tests(std::chrono::seconds age) const;

 private:
  struct JwksCache {
    std::mutex mutex;
    std::optional<std::pair<std::shared_ptr<const KeySet>, std::chrono::steady_clock::time_point>> entry;
  };

  std::expected<std::shared_ptr<const KeySet>, SsoError> fetched_key_set(std::chrono::milliseconds timeout) const;
  std::expected<OidcIdTokenClaims, SsoError> verify_signature(std::string_view id_token,
                                                              const KeySet* fetched) const;
  std::expected<OidcIdTokenClaims, SsoError> verify_with_keys(std::string_view id_token,
                                                              const auth::ParsedJwks& jwks,
                                                              const std::vector<std::optional<crypto::PublicKey>>* built)
      const;

  SsoConfig config_;
  std::optional<OidcDiscovery> discovery_;
  std::shared_ptr<const KeySet> jwks_;
  std::shared_ptr<JwksCache> cache_ = std::make_shared<JwksCache>();
  JwksFetchSeam seam_;
};

// POSTs the form to the token endpoint (no address guard: the application chose the
// endpoint; no redirects) and reads the token response.
std::expected<OIDCTokenWire, SsoError> post_token_request(std::string_view token_endpoint,
                                                          const TokenRequestForm& form,
                                                          std::chrono::milliseconds timeout,
                                                          const std::string& ca_file = {});

}  // namespace rudivir::enterprise::sso
