// OAuth2Client: obtains access tokens for MCP servers that require OAuth 2.1. It builds
// the authorization URL of the authorization-code flow with PKCE (S256) and a random
// state, redeems the returned code at the token endpoint, refreshes tokens, and keeps
// tokens in a cache by a caller-chosen key.
//
//   auto client = OAuth2Client::create(config);                  // endpoints checked
//   auto request = build_authorization_request(config);           // send the user to
//                                                                 // request->authorization_url
//   verify_state(request->state, state_from_callback);            // StateMismatch when forged
//   auto token = co_await client->redeem_authorization_code(code, request->verifier);
//
// Token requests go through the SSRF-guarded OAuth HTTP client (plain http only to a
// loopback host, and only with allow_insecure_localhost), each bounded by a time-out;
// the reply body is read up to 1 MiB. Error texts carrying an HTTP client error are
// masked of URL credentials. Nothing compares issuers here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.h"
#include "http/client.h"
#include "mcp/url_checks.h"

namespace rudivir::mcp {

enum class OAuth2ErrorKind : std::uint8_t {
  InvalidEndpoint,    // "invalid endpoint: {}"
  InsecureScheme,     // "insecure endpoint scheme: HTTPS required (...)"
  MissingField,       // "missing required field: {}"
  TokenEndpoint,      // "token endpoint rejected request: {}"
  StateMismatch,      // "state parameter mismatch — possible CSRF / replay"
  TransportError,     // "transport error: {}"
  MalformedResponse,  // "malformed token response: {}"
  IssuerMismatch,
  IssuerMissing,
  IssuerUnexpected,
};

struct OAuth2Error {
  OAuth2ErrorKind kind = OAuth2ErrorKind::TransportError;
  // The text inside the kind's template (empty for the kinds without one).
  std::string detail;

  std::string message() const;
  friend bool operator==(const OAuth2Error&, const OAuth2Error&) = default;
};

struct OAuth2Config {
  std::string client_id;
  std::string token_endpoint;
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> redirect_uri;
  // Confidential clients only; public clients rely on PKCE.
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  // Admits plain http to a loopback host (for tests against local servers).
  bool allow_insecure_localhost = false;
};

// The caller keeps the verifier and the state for the callback. The verifier's storage
// is wiped when the record is released.
struct OAuth2AuthRequest {
  std::string authorization_url;
  std::string verifier;
  std::string state;

  OAuth2AuthRequest() = default;
  OAuth2AuthRequest(const OAuth2AuthRequest&) = default;
  OAuth2AuthRequest(OAuth2AuthRequest&&) noexcept = default;
  OAuth2AuthRequest& operator=(const OAuth2AuthRequest&) = default;
  OAuth2AuthRequest& operator=(OAuth2AuthRequest&&) noexcept = default;
  ~OAuth2AuthRequest();
};

struct OAuth2Token {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;
  // Whole UNIX seconds: the time of the answer plus expires_in, saturating.
  std::uint64_t expires_at = 0;

  friend bool operator==(const OAuth2Token&, const OAuth2Token&) = default;
};

// The most bytes read of a token endpoint's answer.
inline constexpr std::uint64_t kTokenResponseCap = kOAuthBodyCap;
inline constexpr std::chrono::milliseconds kTokenRequestTimeout{30'000};

// Plain http only with `allow_insecure_localhost` and a loopback host; https must pass
// the server-URL check under RefusePrivate.
std::expected<void, OAuth2Error> validate_oauth_endpoint(std::string_view endpoint, bool allow_insecure_localhost);

// Fresh PKCE verifier, S256 challenge and state for each call.
std::expected<OAuth2AuthRequest, OAuth2Error> build_authorization_request(const OAuth2Config& config);

// The S256 challenge of a verifier: base64url (no padding) of its SHA-256.
std::string pkce_challenge(std::string_view verifier);

// Compares the state the callback carried with the one recorded (in constant time).
std::expected<void, OAuth2Error> verify_state(std::string_view expected, std::string_view received);

class OAuth2Client {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, OAuth2Error>>;
  using FormPairs = std::vector<std::pair<std::string, std::string>>;

  // Checks the token endpoint and, when given, the authorization endpoint; builds the
  // OAuth HTTP client.
  static std::expected<OAuth2Client, OAuth2Error> create(OAuth2Config config);

  const OAuth2Config& config() const noexcept;

  Result<OAuth2Token> redeem_authorization_code(std::string code, std::string verifier) const;
  Result<OAuth2Token> refresh_token(std::string refresh_token) const;
  // POSTs the pairs, form-urlencoded in their order, to the token endpoint.
  Result<OAuth2Token> post_token_request(FormPairs pairs) const;

  boost::asio::awaitable<std::optional<OAuth2Token>> cached_token(std::string key) const;
  boost::asio::awaitable<void> cache_token(std::string key, OAuth2Token token) const;
  boost::asio::awaitable<void> forget_token(std::string key) const;
  // The cached token when it is valid for more than another 60 seconds; otherwise it is
  // refreshed (keeping the old refresh token when the answer has none) and cached again.
  // MissingField "cached token (call redeem_authorization_code first)" for an empty key,
  // "refresh_token (cached access_token expired and no refresh available)" for an
  // expired token without one; a failed refresh leaves the cache as it was.
  Result<OAuth2Token> get_valid_token(std::string key) const;
  // Revokes a token at `revocation_endpoint` (checked like the token endpoint), bounded by
  // the request time-out and body cap; the cache is not touched. A status outside 2xx is
  // TokenEndpoint "revocation status <n>".
  Result<void> revoke_token(std::string revocation_endpoint, std::string token, std::string token_type_hint) const;

  // The time-out of each token request (30 s unless changed).
  void set_token_request_timeout(std::chrono::milliseconds timeout);

  struct State;

 private:
  explicit OAuth2Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace rudivir::mcp
