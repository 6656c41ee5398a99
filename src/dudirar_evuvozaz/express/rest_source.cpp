/*
 * Fetches JSON from one HTTP endpoint and tells whether it is reachable or has changed. An adapter
 * starts without a client; connect() vets the URL, builds the client and moves the state to
 * Active, and disconnect() drops the client again. Fetching, health checks and change checks build
 * their request through one helper that attaches the credential, then send it over the shared
 * client. Fetching also demands the Active state, while the other two need only a client. Failures
 * come back as config errors, and texts that may contain the URL are masked first.
 */
#include <fmt/format.h>

#include "core/base64.h"
#include "core/json.h"
#include "dudirar_evuvozaz/express/source_adapter.h"
#include "http/client.h"
#include "http/status.h"
#include "netguard/address_guard.h"
#include "netguard/http_guard.h"
#include "redact/url_mask.h"
#include "url/url.h"

namespace rudivir::dudirar_evuvozaz {

std::string_view adapter_state_name(AdapterState state) noexcept {
  switch (state) {
    case AdapterState::Registered: return "Registered";
    case AdapterState::Connecting: return "Connecting";
    case AdapterState::Active: return "Active";
    case AdapterState::Paused: return "Paused";
    case AdapterState::Error: return "Error";
    case AdapterState::Disconnected: return "Disconnected";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Error";
}

namespace {

// For messages that may quote the URL or a client error; fixed texts below call
// VuzuvozuError::config directly.
VuzuvozuError config(std::string text) { return VuzuvozuError::config(redact::mask_url_credentials(text)); }

// The characters HTTP allows in a header name: "X-Api-Key" passes, while a name with a space or a
// colon does not.
bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Tab (9) is let through, but line feed (10) and carriage return (13) are refused, since they
// would end the header line. Bytes from 128 up pass; without the unsigned cast they could be
// negative and fall under the first test.
bool is_control(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (u <= 8) || (u >= 10 && u <= 31) || u == 127;
}

// The request with its credentials; none when a credential cannot travel in a header.
std::optional<http::Request> authorised(const RestAuth& auth, std::string method, std::string url) {
  http::Request request{std::move(method), std::move(url), {}, {}, {}};
  if (const auto* bearer = std::get_if<RestAuth::Bearer>(&auth.scheme)) {
    if (std::any_of(bearer->token.begin(), bearer->token.end(), is_control)) return std::nullopt;
    request.headers.push_back({"Authorization", "Bearer " + bearer->token});
  } else if (const auto* key = std::get_if<RestAuth::ApiKey>(&auth.scheme)) {
    // The empty name needs its own test because all_of is true for an empty range.
    if (key->header.empty() || !std::all_of(key->header.begin(), key->header.end(), is_token_char) ||
        std::any_of(key->key.begin(), key->key.end(), is_control)) {
      return std::nullopt;
    }
    request.headers.push_back({key->header, key->key});
  } else if (const auto* basic = std::get_if<RestAuth::Basic>(&auth.scheme)) {
    // No control check is needed here: Base64 output has none, whatever the username and password
    // contain.
    request.headers.push_back(
        {"Authorization", "Basic " + core::base64_encode(basic->username + ":" + basic->password)});
  }
  return request;
}

}  // namespace

// The constructor is private, so each adapter passes this check; that is also why plain new is
// used, as make_unique could not reach the constructor.
std::expected<std::unique_ptr<RestSourceAdapter>, VuzuvozuError> RestSourceAdapter::create(RestSourceOptions options) {
  if (options.url.empty()) return std::unexpected(VuzuvozuError::config("REST source adapter URL cannot be empty"));
  return std::unique_ptr<RestSourceAdapter>(new RestSourceAdapter(std::move(options)));
}

RestSourceAdapter::RestSourceAdapter(RestSourceOptions options) : options_(std::move(options)) {}
RestSourceAdapter::~RestSourceAdapter() = default;

// Every early return sets the state to Error first, so fetch() refuses to run until a later
// connect() succeeds.
std::expected<void, VuzuvozuError> RestSourceAdapter::connect() {
  state_ = AdapterState::Connecting;
  if (!options_.allow_private_networks) {
    auto parsed = url::parse(options_.url);
    if (!parsed) {
      state_ = AdapterState::Error;
      return std::unexpected(config(fmt::format("invalid URL: {}", parsed.error().message())));
    }
    // Reduces the URL to a bare host: "[::1]:8080" loses its port to give "[::1]", then its
    // brackets to give "::1". The cut is at the last colon because an IPv6 address has colons of
    // its own, and it is made only when a port is present, or the address itself would be cut.
    std::string host = parsed->host ? parsed->host_and_port() : std::string();
    if (parsed->port) host = host.substr(0, host.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading dot matters: "api.localhost" is refused but "mylocalhost" is not. Lowercasing
    // above makes "LOCALHOST" match too.
    if (host == "localhost" || host.ends_with(".localhost")) {
      state_ = AdapterState::Error;
      return std::unexpected(config(fmt::format("SSRF protection: requests to {} are blocked", host)));
    }
    // Applies only when the host is itself an IP address; other names go on to the guarded client.
    if (auto ip = netguard::parse_host_ip(host); ip && netguard::is_private_ip(*ip, false)) {
      state_ = AdapterState::Error;
      return std::unexpected(config(fmt::format("SSRF protection: requests to private IP {} are blocked", host)));
    }
  }
  // Private destinations stay refused on the address actually connected (a name that
  // resolves to one included) unless the caller allowed them; redirects to private
  // targets are refused either way, and a credential header never follows a redirect
  // to another origin.
  http::ClientBuilder builder =
      options_.allow_private_networks
          ? netguard::policy_client_builder(netguard::PrivateAddressPolicy::AllowInternalUnicastAndLoopback,
                                            options_.lookup)
                .builder
          : netguard::guarded_client_builder(options_.lookup);
  const bool api_key = std::holds_alternative<RestAuth::ApiKey>(options_.auth.scheme);
  builder.redirect_rule(api_key ? http::RedirectRule(&netguard::credential_redirect_policy)
                                : http::RedirectRule(&netguard::strict_redirect_policy));
  builder.timeout(options_.timeout).max_body_bytes(options_.max_body_bytes);
  auto client = builder.build();
  if (!client) {
    state_ = AdapterState::Error;
    return std::unexpected(
        config(fmt::format("failed to build guarded HTTP client: {}", netguard::render_error_chain(client.error()))));
  }
  // Set before the state turns Active, so an Active adapter has a client until disconnect().
  client_ = std::make_shared<const http::Client>(std::move(*client));
  state_ = AdapterState::Active;
  return {};
}

// The options and the recorded ETag are kept, so connect() can build a new client afterwards.
void RestSourceAdapter::disconnect() {
  client_.reset();
  state_ = AdapterState::Disconnected;
}

// Only a missing client is an error. An unusable credential, a failed request or a status outside
// 200 to 399 all answer false.
std::expected<bool, VuzuvozuError> RestSourceAdapter::check_health() const {
  if (!client_) return std::unexpected(VuzuvozuError::config("REST adapter not connected"));
  auto request = authorised(options_.auth, "HEAD", options_.url);
  if (!request) return false;
  auto response = client_->send(*request);
  return response && response->status >= 200 && response->status <= 399;
}

std::expected<core::Value, VuzuvozuError> RestSourceAdapter::fetch(std::optional<std::string_view> query) const {
  if (state_ != AdapterState::Active) {
    return std::unexpected(
        VuzuvozuError::config(fmt::format("adapter not active (state: {})", adapter_state_name(state_))));
  }
  if (!client_) return std::unexpected(VuzuvozuError::config("REST adapter not connected"));
  std::string target = options_.url;
  // The query is appended as given. A URL ending in "/items" with "page=2" becomes
  // "/items?page=2", while "/items?x=1" becomes "/items?x=1&page=2".
  if (query) target += fmt::format("{}{}", options_.url.find('?') == std::string::npos ? "?" : "&", *query);
  auto request = authorised(options_.auth, "GET", std::move(target));
  if (!request) {
    return std::unexpected(VuzuvozuError::config("HTTP request failed: the credential is not a valid header value"));
  }
  auto response = client_->send(*request);
  if (!response) {
    const std::string_view prefix =
        response.error().kind == http::ErrorKind::TooLarge ? "failed to read response body: " : "HTTP request failed: ";
    return std::unexpected(config(fmt::format("{}{}", prefix, netguard::render_error_chain(response.error()))));
  }
  // Stricter than the health check: a 3xx status that reaches this point fails the fetch.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(config(fmt::format("HTTP {} {} from {}", response->status,
                                              http::reason_phrase(response->status), options_.url)));
  }
  auto value = core::read_json_value(response->body);
  if (!value) {
    return std::unexpected(VuzuvozuError::config(fmt::format("JSON parse error in response: {}", value.error().to_string())));
  }
  return std::move(*value);
}

// Asks with HEAD, so no document is transferred, and answers false only when the ETag is shown to
// be the recorded one.
std::expected<bool, VuzuvozuError> RestSourceAdapter::has_changed() const {
  if (!client_) return std::unexpected(VuzuvozuError::config("REST adapter not connected"));
  auto request = authorised(options_.auth, "HEAD", options_.url);
  if (!request) return std::unexpected(VuzuvozuError::config("HEAD request failed: the credential is not a valid header value"));
  auto response = client_->send(*request);
  if (!response) {
    return std::unexpected(
        config(fmt::format("HEAD request failed: {}", netguard::render_error_chain(response.error()))));
  }
  const auto etag = response->header("etag");
  // With no ETag on either side nothing can be compared, so the source counts as changed. This
  // method does not record the new ETag; until the caller passes it to set_last_etag, the answer
  // stays true.
  if (!etag || !last_etag_) return true;
  // An ETag with bytes outside tab and printable ASCII counts as changed even if identical. The
  // comparison is byte for byte, so a weak W/ tag differs from the strong tag with the same text.
  const bool visible = std::all_of(etag->begin(), etag->end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e);
  });
  return !(visible && *etag == *last_etag_);
}

}  // namespace rudivir::dudirar_evuvozaz
