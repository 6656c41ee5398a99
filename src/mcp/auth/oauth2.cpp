/*
 * Runs the client side of the OAuth 2.1 authorization-code flow with PKCE, plus refresh,
 * revocation and a token cache. A configuration passes the endpoint checks in create, and the
 * resulting client is a handle on one State that its copies and its running coroutines share. The
 * code and refresh grants both become ordered form pairs that go through post_token_request to
 * post_token, which sends them with send_form and turns the outcome into a token or an
 * OAuth2Error. A redeemed token is not cached: the caller stores it with cache_token, after which
 * get_valid_token can refresh and re-store it.
 */
#include "mcp/auth/oauth2.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/base64url.h"
#include "core/json.h"
#include "core/log.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "crypto/wipe.h"
#include "mcp/protocol/records.h"
#include "mcp/transport/internal/http_exchange.h"
#include "mcp/url_checks.h"
#include "netguard/address_guard.h"
#include "netguard/http_guard.h"
#include "redact/url_mask.h"
#include "url/form_urlencoded.h"
#include "url/url.h"

namespace rudivir::mcp {

namespace {

constexpr std::string_view kTarget = "rudivir_mcp::auth::oauth2";
constexpr std::size_t kRandomBytes = 32;

OAuth2Error error(OAuth2ErrorKind kind, std::string detail = {}) { return OAuth2Error{kind, std::move(detail)}; }
std::string mask(std::string_view text) { return redact::mask_url_credentials(text); }

// Keeps the order of the pairs and sends a repeated name twice. Each pair writes at least its "=",
// so a non-empty buffer reliably means that a separator is due. For example, {"scope", "a b"}
// becomes scope=a+b.
std::string form_encode(const OAuth2Client::FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    url::append_form_urlencoded(out, name);
    out.push_back('=');
    url::append_form_urlencoded(out, value);
  }
  return out;
}

// Gives the space-separated form that the scope parameter takes: {"read", "write"} becomes "read
// write". The escaping is left to form_encode.
std::string joined_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& scope : scopes) {
    if (!out.empty()) out.push_back(' ');
    out += scope;
  }
  return out;
}

// 32 fresh random bytes, base64url without padding: 43 characters.
std::expected<std::string, OAuth2Error> random_token() {
  std::array<std::uint8_t, kRandomBytes> bytes{};
  if (auto filled = crypto::random_bytes(bytes); !filled) {
    return std::unexpected(error(OAuth2ErrorKind::TransportError, "the random source failed"));
  }
  std::string out = core::base64url_encode(bytes);
  // The encoded text is now the copy that counts, so the raw bytes are cleared before the stack
  // slot is reused.
  crypto::secure_wipe(bytes.data(), bytes.size());
  return out;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Compares before adding, because an unsigned sum would wrap to a small number. With b = 60 and a
// ten below the maximum, the result is the maximum, so a huge lifetime reads as far in the future
// and not as long expired.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string OAuth2Error::message() const {
  switch (kind) {
    case OAuth2ErrorKind::InvalidEndpoint: return "invalid endpoint: " + detail;
    case OAuth2ErrorKind::InsecureScheme:
      return "insecure endpoint scheme: HTTPS required (set allow_insecure_localhost=true for tests)";
    case OAuth2ErrorKind::MissingField: return "missing required field: " + detail;
    case OAuth2ErrorKind::TokenEndpoint: return "token endpoint rejected request: " + detail;
    case OAuth2ErrorKind::StateMismatch: return "state parameter mismatch — possible CSRF / replay";
    case OAuth2ErrorKind::TransportError: return "transport error: " + detail;
    case OAuth2ErrorKind::MalformedResponse: return "malformed token response: " + detail;
    case OAuth2ErrorKind::IssuerMismatch: return "authorization response issuer did not match the recorded issuer";
    case OAuth2ErrorKind::IssuerMissing:
      return "authorization server advertises `iss` support but the response carried none";
    case OAuth2ErrorKind::IssuerUnexpected:
      return "authorization response carried `iss` but no issuer was recorded for this transaction";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a kind added without a text.
  return {};
}

// Each copy of the record wipes its own verifier. The state is left alone because it travels in
// the authorization URL anyway, while the verifier appears there only as its hash.
OAuth2AuthRequest::~OAuth2AuthRequest() { crypto::secure_wipe(verifier); }

// The scheme picks the rule: https goes on to the server-URL check, and http passes only with the
// flag set and a loopback host. Everything else, including other schemes and http to a remote
// host, ends as InsecureScheme.
std::expected<void, OAuth2Error> validate_oauth_endpoint(std::string_view endpoint, bool allow_insecure_localhost) {
  auto parsed = url::parse(endpoint);
  if (!parsed) {
    return std::unexpected(error(OAuth2ErrorKind::InvalidEndpoint, fmt::format("parse error: {}", parsed.error().name())));
  }
  if (parsed->scheme == "https") {
    if (auto checked = mcp_check_server_url(endpoint, PrivateAddressPolicy::RefusePrivate); !checked) {
      return std::unexpected(error(OAuth2ErrorKind::InvalidEndpoint, checked.error().message()));
    }
    return {};
  }
  if (parsed->scheme == "http" && allow_insecure_localhost && parsed->host &&
      netguard::is_loopback_host(parsed->host->serialize())) {
    return {};
  }
  return std::unexpected(error(OAuth2ErrorKind::InsecureScheme));
}

// Hashes the verifier's text as sent, not the random bytes behind it, since the server repeats the
// hash over the code_verifier it receives. The 32-byte digest encodes to 43 characters.
std::string pkce_challenge(std::string_view verifier) { return core::base64url_encode(crypto::sha256(verifier)); }

std::expected<OAuth2AuthRequest, OAuth2Error> build_authorization_request(const OAuth2Config& config) {
  if (!config.authorization_endpoint) return std::unexpected(error(OAuth2ErrorKind::MissingField, "authorization_endpoint"));
  if (!config.redirect_uri) return std::unexpected(error(OAuth2ErrorKind::MissingField, "redirect_uri"));
  OAuth2AuthRequest request;
  auto verifier = random_token();
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  request.verifier = std::move(*verifier);
  // A moved-from string has an unspecified value, so whatever characters the move left behind are
  // cleared.
  crypto::secure_wipe(*verifier);
  auto state = random_token();
  if (!state) return std::unexpected(std::move(state.error()));
  request.state = std::move(*state);

  // Parsed here in order to edit the query. The scheme and address rules are applied in
  // OAuth2Client::create, not in this function.
  auto endpoint = url::parse(*config.authorization_endpoint);
  if (!endpoint) {
    return std::unexpected(
        error(OAuth2ErrorKind::InvalidEndpoint, fmt::format("authorization_endpoint: {}", endpoint.error().name())));
  }
  OAuth2Client::FormPairs pairs = {{"response_type", "code"},
                                   {"client_id", config.client_id},
                                   {"redirect_uri", *config.redirect_uri},
                                   {"state", request.state},
                                   {"code_challenge", pkce_challenge(request.verifier)},
                                   {"code_challenge_method", "S256"}};
  if (!config.scopes.empty()) pairs.emplace_back("scope", joined_scopes(config.scopes));
  // A query already in the configured endpoint is kept and the new pairs follow it: "tenant=a"
  // becomes "tenant=a&response_type=code&...". Replacing it would lose parameters that the server
  // needs for routing.
  std::string query = endpoint->query.value_or("");
  if (!query.empty()) query.push_back('&');
  query += form_encode(pairs);
  endpoint->query = std::move(query);
  request.authorization_url = endpoint->href();
  return request;
}

// Folds the differences of all compared bytes into one value and leaves no loop early, so the time
// taken does not tell where the first mismatch lies. Unequal lengths start the value at 1, which
// no later OR can clear, so a matching prefix still fails.
std::expected<void, OAuth2Error> verify_state(std::string_view expected, std::string_view received) {
  unsigned char difference = expected.size() == received.size() ? 0 : 1;
  const std::size_t n = std::min(expected.size(), received.size());
  for (std::size_t i = 0; i < n; ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ received[i]);
  }
  if (difference != 0) return std::unexpected(error(OAuth2ErrorKind::StateMismatch));
  return {};
}

// Shared by the copies of a client and by its coroutines, so a token cached through one copy is
// seen by the others. The cache is read and written only with cache_mutex held.
struct OAuth2Client::State {
  OAuth2Config config;
  http::Client client;
  std::chrono::milliseconds timeout = kTokenRequestTimeout;
  mutable core::async::AsyncMutex cache_mutex;
  mutable std::map<std::string, OAuth2Token, std::less<>> cache;

  State(OAuth2Config c, http::Client h) : config(std::move(c)), client(std::move(h)) {}
};

std::expected<OAuth2Client, OAuth2Error> OAuth2Client::create(OAuth2Config config) {
  if (auto ok = validate_oauth_endpoint(config.token_endpoint, config.allow_insecure_localhost); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (config.authorization_endpoint) {
    if (auto ok = validate_oauth_endpoint(*config.authorization_endpoint, config.allow_insecure_localhost); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // The same flag governs the endpoint checks and the HTTP client, so both apply one rule to plain
  // http. The configuration can be moved into the State only after this last use.
  auto client = oauth_http_client(config.allow_insecure_localhost);
  if (!client) return std::unexpected(error(OAuth2ErrorKind::TransportError, std::move(client.error())));
  return OAuth2Client(std::make_shared<State>(std::move(config), std::move(*client)));
}

const OAuth2Config& OAuth2Client::config() const noexcept { return state_->config; }

// Acts on every copy of the client, since the State is shared. send_form reads the value when a
// request starts, so one already running keeps its old limit. The field has no lock: set it before
// requests run in parallel.
void OAuth2Client::set_token_request_timeout(std::chrono::milliseconds timeout) { state_->timeout = timeout; }

// Not a coroutine itself: the redirect URI is checked and the pairs are built at the call, and the
// request starts when the result is awaited. The redirect_uri must be the one used in the
// authorization request, which holds as long as both come from the same configuration.
OAuth2Client::Result<OAuth2Token> OAuth2Client::redeem_authorization_code(std::string code, std::string verifier) const {
  const OAuth2Config& config = state_->config;
  if (!config.redirect_uri) {
    crypto::secure_wipe(verifier);
    // Wraps the early error in an awaitable so that callers handle one result type. The error is a
    // parameter and not a capture because parameters are stored in the coroutine frame, whereas
    // the temporary lambda is gone before the awaitable runs.
    return [](OAuth2Error e) -> Result<OAuth2Token> { co_return std::unexpected(std::move(e)); }(
               error(OAuth2ErrorKind::MissingField, "redirect_uri"));
  }
  FormPairs pairs = {{"grant_type", "authorization_code"},
                     {"code", std::move(code)},
                     {"redirect_uri", *config.redirect_uri},
                     {"client_id", config.client_id},
                     {"code_verifier", std::move(verifier)}};
  if (config.client_secret) pairs.emplace_back("client_secret", *config.client_secret);
  return post_token_request(std::move(pairs));
}

OAuth2Client::Result<OAuth2Token> OAuth2Client::refresh_token(std::string refresh_token) const {
  const OAuth2Config& config = state_->config;
  FormPairs pairs = {{"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)}, {"client_id", config.client_id}};
  if (!config.scopes.empty()) pairs.emplace_back("scope", joined_scopes(config.scopes));
  if (config.client_secret) pairs.emplace_back("client_secret", *config.client_secret);
  return post_token_request(std::move(pairs));
}

namespace {

// What one token request brought back.
struct TokenExchange {
  // Set only when over_cap is not, so a reader can treat the two as separate outcomes. A status of
  // 0 means that no response head was handed over.
  std::optional<http::Error> failure;
  int status = 0;
  std::string body;
  bool over_cap = false;
};

// POSTs the pairs form-urlencoded to `url` (wiped once written), bounded by the client's
// request time-out and the body cap; the exchange, or a transport error when the request
// could not run at all.
boost::asio::awaitable<std::expected<std::shared_ptr<TokenExchange>, OAuth2Error>> send_form(
    std::shared_ptr<OAuth2Client::State> state, std::string url, OAuth2Client::FormPairs pairs) {
  http::Request request = http::Request::post(url, form_encode(pairs), "application/x-www-form-urlencoded");
  for (auto& [name, value] : pairs) crypto::secure_wipe(value);
  request.timeout = state->timeout;
  auto exchange = std::make_shared<TokenExchange>();
  // Held by shared pointer so that the callable owns what it uses while this coroutine can still
  // reach the request body afterwards to wipe it.
  auto shared_request = std::make_shared<http::Request>(std::move(request));
  auto pending = internal::run_exchange([state, exchange, shared_request](std::stop_token stop) {
    http::StreamHandler handler;
    handler.on_head = [&](const http::ResponseHead& head) {
      exchange->status = head.status;
      return true;
    };
    handler.on_data = [&](std::string_view chunk) {
      // A chunk that would cross the cap is dropped whole. With ten bytes of room left, a chunk of
      // ten is kept and one of eleven stops the read.
      if (exchange->body.size() + chunk.size() > kTokenResponseCap) {
        exchange->over_cap = true;
        return false;
      }
      exchange->body.append(chunk);
      return true;
    };
    auto head = state->client.send(*shared_request, handler, stop);
    // Stopping in on_data makes the send fail too, so the flag is tested before a failure is
    // recorded. Otherwise an oversized answer would look like a broken connection.
    if (!head && head.error().kind == http::ErrorKind::TooLarge) exchange->over_cap = true;
    if (!head && !exchange->over_cap) exchange->failure = std::move(head.error());
  });
  auto ran = co_await std::move(pending);
  // The encoded body carries the code, verifier, refresh token or client secret. Wiping comes
  // before the check of the outcome so that it happens on failure as well.
  crypto::secure_wipe(shared_request->body);
  if (!ran) co_return std::unexpected(error(OAuth2ErrorKind::TransportError, mask(ran.error().message())));
  co_return exchange;
}

boost::asio::awaitable<std::expected<OAuth2Token, OAuth2Error>> post_token(std::shared_ptr<OAuth2Client::State> state,
                                                                           OAuth2Client::FormPairs pairs) {
  // Views a string inside pairs, so it may be used only until pairs is handed to send_form, which
  // wipes the values.
  std::string_view grant_type;
  for (const auto& [name, value] : pairs) {
    if (name == "grant_type") grant_type = value;
  }
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "OAuth2Client: posting token request",
              {"client_id", state->config.client_id}, {"grant_type", grant_type});

  auto sending = send_form(state, state->config.token_endpoint, std::move(pairs));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::shared_ptr<TokenExchange> exchange = std::move(*sent);

  // A declared length past the cap is refused before the head is handed over.
  const bool success = (exchange->status >= 200 && exchange->status <= 299) || (exchange->status == 0 && exchange->over_cap);
  // Comes before the status checks because a refused redirect can arrive with a status such as
  // 302, which would otherwise be reported as a refusal by the token endpoint.
  if (exchange->failure && (exchange->status == 0 || exchange->failure->kind == http::ErrorKind::RedirectRefused)) {
    // No answer: the refused redirect names its reason through the whole chain.
    const http::Error& failure = *exchange->failure;
    const std::string text =
        failure.kind == http::ErrorKind::RedirectRefused ? netguard::render_error_chain(failure) : failure.message;
    co_return std::unexpected(error(OAuth2ErrorKind::TransportError, mask(text)));
  }
  // A 2xx answer that is too long, cut off or unparsable is MalformedResponse. Other statuses are
  // TokenEndpoint even when the body failed, so a 500 that breaks off gives "status=500
  // oauth_error=unknown_error".
  if (success) {
    if (exchange->over_cap) {
      co_return std::unexpected(error(OAuth2ErrorKind::MalformedResponse,
                                      fmt::format("token response exceeds {} bytes", kTokenResponseCap)));
    }
    if (exchange->failure) {
      co_return std::unexpected(error(OAuth2ErrorKind::MalformedResponse, mask(exchange->failure->message)));
    }
    auto wire = OAuth2TokenWire::from_json(exchange->body);
    // The raw JSON holds the tokens, so it is cleared as soon as it is parsed, before the branch
    // that returns on a parse error.
    crypto::secure_wipe(exchange->body);
    if (!wire) co_return std::unexpected(error(OAuth2ErrorKind::MalformedResponse, mask(wire.error().to_string())));
    OAuth2Token token{std::move(wire->access_token), std::move(wire->token_type), wire->expires_in,
                      std::move(wire->refresh_token), std::move(wire->scope), std::move(wire->id_token), 0};
    // Turns the relative lifetime into a point on the local clock: an answer at second 1000 with
    // expires_in 3600 gives 4600. A lifetime of 0 makes the token due for refresh at once.
    token.expires_at = saturating_add(unix_now(), token.expires_in);
    co_return token;
  }
  // A refusal: only the OAuth error code of a readable body is reported.
  std::string code = "unknown_error";
  if (!exchange->failure && !exchange->over_cap) {
    if (auto body = core::read_json_value(exchange->body); body && body->is_object()) {
      if (const core::Value* e = body->object_unchecked().get("error"); e != nullptr && e->is_string()) {
        code = std::string(*e->as_str());
      }
    }
  }
  co_return std::unexpected(
      error(OAuth2ErrorKind::TokenEndpoint, fmt::format("status={} oauth_error={}", exchange->status, code)));
}

}  // namespace

OAuth2Client::Result<OAuth2Token> OAuth2Client::post_token_request(FormPairs pairs) const {
  return post_token(state_, std::move(pairs));
}

// Returns a copy, expired or not; judging the expiry is left to valid_token. A failed lock reads
// as a miss. Asio awaitables start when awaited, so the client must still exist at that point;
// from then on the local pointer keeps the State alive, and the guard, declared after it, is
// released first.
boost::asio::awaitable<std::optional<OAuth2Token>> OAuth2Client::cached_token(std::string key) const {
  auto state = state_;
  auto guard = co_await state->cache_mutex.lock();
  if (!guard) co_return std::nullopt;
  auto found = state->cache.find(key);
  if (found == state->cache.end()) co_return std::nullopt;
  co_return found->second;
}

// Replaces an entry under the same key. If the lock is not obtained the token is dropped without a
// report, and a later lookup simply misses.
boost::asio::awaitable<void> OAuth2Client::cache_token(std::string key, OAuth2Token token) const {
  auto state = state_;
  auto guard = co_await state->cache_mutex.lock();
  if (!guard) co_return;
  state->cache.insert_or_assign(std::move(key), std::move(token));
}

// Drops the local copy only; the server learns of nothing unless revoke_token is called. An absent
// key is no error.
boost::asio::awaitable<void> OAuth2Client::forget_token(std::string key) const {
  auto state = state_;
  auto guard = co_await state->cache_mutex.lock();
  if (!guard) co_return;
  state->cache.erase(key);
}

namespace {

// Margin so that a token does not run out on its way to the server. At second 1000 a token
// expiring at 1061 is still returned, while one expiring at 1060 is refreshed.
constexpr std::uint64_t kExpirySkewSecs = 60;

// Takes the client by value so that the frame keeps the shared State alive across the awaits. The
// cache lock is held only inside the lookup and the store, not during the network request.
boost::asio::awaitable<std::expected<OAuth2Token, OAuth2Error>> valid_token(OAuth2Client client, std::string key) {
  auto looking = client.cached_token(key);
  std::optional<OAuth2Token> cached = co_await std::move(looking);
  if (!cached) co_return std::unexpected(error(OAuth2ErrorKind::MissingField, "cached token (call redeem_authorization_code first)"));
  if (saturating_add(unix_now(), kExpirySkewSecs) < cached->expires_at) co_return std::move(*cached);
  if (!cached->refresh_token) {
    co_return std::unexpected(
        error(OAuth2ErrorKind::MissingField, "refresh_token (cached access_token expired and no refresh available)"));
  }
  // Passes a copy, because the old refresh token is still needed below when the answer brings
  // none.
  auto refreshing = client.refresh_token(*cached->refresh_token);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  // A server that rotates nothing keeps the old refresh token valid.
  if (!refreshed->refresh_token) refreshed->refresh_token = std::move(cached->refresh_token);
  // Stored only after the old refresh token has been carried over. Storing earlier would leave an
  // entry without one, and the next expiry would end in MissingField.
  auto storing = client.cache_token(std::move(key), *refreshed);
  co_await std::move(storing);
  co_return std::move(*refreshed);
}

// Judges by the status alone: a 2xx is success whatever the body holds. Failures without an answer
// and refused redirects become TransportError, as in post_token.
boost::asio::awaitable<std::expected<void, OAuth2Error>> revoke(std::shared_ptr<OAuth2Client::State> state,
                                                                std::string endpoint, OAuth2Client::FormPairs pairs) {
  auto sending = send_form(state, std::move(endpoint), std::move(pairs));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const TokenExchange& exchange = **sent;
  if (exchange.status >= 200 && exchange.status <= 299) co_return std::expected<void, OAuth2Error>{};
  if (exchange.failure && (exchange.status == 0 || exchange.failure->kind == http::ErrorKind::RedirectRefused)) {
    const http::Error& failure = *exchange.failure;
    const std::string text =
        failure.kind == http::ErrorKind::RedirectRefused ? netguard::render_error_chain(failure) : failure.message;
    co_return std::unexpected(error(OAuth2ErrorKind::TransportError, mask(text)));
  }
  co_return std::unexpected(error(OAuth2ErrorKind::TokenEndpoint, fmt::format("revocation status {}", exchange.status)));
}

}  // namespace

OAuth2Client::Result<OAuth2Token> OAuth2Client::get_valid_token(std::string key) const {
  return valid_token(*this, std::move(key));
}

OAuth2Client::Result<void> OAuth2Client::revoke_token(std::string revocation_endpoint, std::string token,
                                                      std::string token_type_hint) const {
  const OAuth2Config& config = state_->config;
  // The endpoint comes with the call and not from the configuration, so create has not checked it
  // and it is checked here each time.
  if (auto ok = validate_oauth_endpoint(revocation_endpoint, config.allow_insecure_localhost); !ok) {
    crypto::secure_wipe(token);
    return [](OAuth2Error e) -> Result<void> { co_return std::unexpected(std::move(e)); }(std::move(ok.error()));
  }
  FormPairs pairs = {{"token", std::move(token)}, {"token_type_hint", std::move(token_type_hint)}, {"client_id", config.client_id}};
  if (config.client_secret) pairs.emplace_back("client_secret", *config.client_secret);
  return revoke(state_, std::move(revocation_endpoint), std::move(pairs));
}

}  // namespace rudivir::mcp
