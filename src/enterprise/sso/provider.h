// SSOProvider: one identity provider, one protocol (OIDC or SAML 2.0), configured once.
// It builds login and logout URLs, checks the CSRF state of a callback, turns callbacks
// into sessions and refreshes OIDC sessions. The application stores state, nonce and PKCE
// verifier between redirect and callback; a SAML provider itself remembers the request IDs
// it issued and the assertions it consumed, so a response is answered and used only once.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "auth/jwt.h"
#include "enterprise/sso/config.h"
#include "enterprise/sso/error.h"
#include "enterprise/sso/oidc.h"
#include "enterprise/sso/saml_handler.h"

namespace rudivir::enterprise::sso {

class SSOProvider {
 public:
  static std::expected<SSOProvider, SsoError> create(SsoConfig config);

  SsoProtocol protocol() const noexcept { return config_.protocol; }
  const std::string& provider_name() const noexcept { return config_.provider_name; }
  const SsoConfig& config() const noexcept { return config_; }
  const std::optional<OidcHandler>& oidc() const noexcept { return oidc_; }
  std::optional<OidcHandler>& oidc() noexcept { return oidc_; }

  // Both are ignored on a SAML provider.
  void set_oidc_discovery(OidcDiscovery discovery);
  void set_oidc_jwks(auth::ParsedJwks jwks);

  std::expected<std::string, SsoError> login_url_with_state(std::string_view state) const;
  // (URL, state)
  std::expected<std::pair<std::string, std::string>, SsoError> login_url_with_generated_state() const;
  std::expected<std::string, SsoError> login_url() const;
  std::expected<std::string, SsoError> login_url_with_state_and_nonce(std::string_view state,
                                                                      std::string_view nonce) const;
  // (URL, state, nonce)
  std::expected<std::tuple<std::string, std::string, std::string>, SsoError> login_url_with_generated_state_and_nonce()
      const;
  // (URL, state, code_verifier)
  std::expected<std::tuple<std::string, std::string, std::string>, SsoError> login_url_with_pkce() const;
  // (URL, state, code_verifier, nonce)
  std::expected<std::tuple<std::string, std::string, std::string, std::string>, SsoError>
  login_url_with_pkce_and_nonce() const;
  std::optional<std::string> logout_url(const SsoSession& session) const;
  std::expected<std::string, SsoError> saml_metadata() const;

  std::expected<void, SsoError> validate_callback_state(std::string_view callback_data,
                                                        std::string_view expected_state) const;
  std::expected<SsoSession, SsoError> handle_callback(std::string_view callback_data) const;
  std::expected<SsoSession, SsoError> handle_callback_with_state(std::string_view callback_data,
                                                                 std::string_view expected_state,
                                                                 std::optional<std::string_view> expected_nonce) const;
  std::expected<SsoSession, SsoError> handle_saml_callback(std::string_view callback_data) const;
  // Never uses the network: accepts only a pre-fetched token response.
  std::expected<SsoSession, SsoError> handle_oidc_callback(std::string_view callback_data,
                                                           std::optional<std::string_view> expected_nonce) const;
  // Never succeeds: a refresh needs the token endpoint.
  std::expected<SsoSession, SsoError> refresh_session(const SsoSession& session) const;
  bool validate_session(const SsoSession& session) const;

  // The networked paths. They block the calling thread on HTTP; callers run them off the
  // interpreter lock and off event-loop threads.
  std::expected<SsoSession, SsoError> handle_callback_async(std::chrono::milliseconds timeout,
                                                            std::string_view callback_data,
                                                            std::string_view expected_state,
                                                            std::optional<std::string_view> expected_nonce,
                                                            std::optional<std::string_view> code_verifier) const;
  std::expected<SsoSession, SsoError> refresh_session_async(std::chrono::milliseconds timeout,
                                                            const SsoSession& session) const;

  // Test seam: a CA file for the token endpoint's TLS.
  void set_token_ca_file_for_tests(std::string ca_file) { token_ca_file_ = std::move(ca_file); }

 private:
  explicit SSOProvider(SsoConfig config) : config_(std::move(config)) {}

  SsoConfig config_;
  std::optional<OidcHandler> oidc_;
  std::optional<SamlHandler> saml_;
  std::string token_ca_file_;
};

// The fourteen-line SP metadata document.
std::string sp_metadata_xml(const SsoConfig& config);

}  // namespace rudivir::enterprise::sso
