// The project's one HTTP client, a thin synchronous wrapper over libcurl.
//
// A Client is built once (ClientBuilder) and shared; send() blocks its thread
// until the response is complete, so async callers run it on a blocking pool.
// What the wrapper guarantees on every request:
//   - only http and https; proxies only when the caller configures one (the
//     *_proxy environment variables are ignored); through a proxy a host name
//     is still resolved by the configured Resolver first, and refused as a
//     direct request to it would be;
//   - each host name is resolved once by the configured Resolver, the answer
//     is pinned for libcurl, and a socket to any other address is vetoed, so a
//     DNS answer that changes between check and connect reaches nothing;
//   - address literals in URLs pass the configured AddressFilter;
//   - redirects are followed by the wrapper itself, one hop at a time, each
//     hop first judged by the RedirectRule;
//   - response bodies and headers are bounded; past the bound the request
//     fails with ErrorKind::TooLarge and no partial response.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.h"
#include "http/error.h"

namespace rudivir::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// First value of a header by name (ASCII case-insensitive).
std::optional<std::string_view> find_header(std::span<const Header> headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Overrides the client's total time-out for this request (redirects included).
  std::optional<std::chrono::milliseconds> timeout;

  static Request get(std::string url) { return Request{"GET", std::move(url), {}, {}, {}}; }
  static Request post(std::string url, std::string body, std::string content_type) {
    return Request{"POST", std::move(url), {{"Content-Type", std::move(content_type)}}, std::move(body), {}};
  }
};

// Status line and headers of the final response.
struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;
  // The URL that answered: the request's URL after the redirects followed.
  std::string url;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct Response : ResponseHead {
  std::string body;
};

// Decides whether to follow one redirect: `target` is the absolute URL of the
// Location, `visited` the URLs of this chain so far (the request's URL first,
// the URL that answered with this redirect last). Nothing means follow; a text
// refuses, and the request fails with "redirect refused: " + that text.
using RedirectRule =
    std::function<std::optional<std::string>(std::string_view target, std::span<const std::string> visited)>;

// Follows at most `max_redirects` redirects, refusing further ones with "too many redirects".
RedirectRule limited_redirects(std::size_t max_redirects);

// Receives a response as it arrives instead of collecting it. Redirect
// responses that are followed never reach it. Returning false stops the
// request with ErrorKind::Cancelled. The body limit still applies to the
// total streamed; long-lived streams set max_body_bytes to kUnlimited and no
// total time-out. Callbacks run on the thread that called send().
struct StreamHandler {
  std::function<bool(const ResponseHead& head)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
};

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Hooks (redirect rule, resolver, address filter) may be called from several
// threads at once when the client is shared.
struct ClientConfig {
  std::chrono::milliseconds connect_timeout{30'000};
  // Zero: no total time-out (for long-lived streams).
  std::chrono::milliseconds timeout{0};
  std::uint64_t max_body_bytes = 16u << 20;
  std::uint64_t max_header_bytes = 256u << 10;
  // Empty: redirects are not followed and the 3xx response is returned as is.
  RedirectRule redirect_rule = limited_redirects(10);
  // Empty: the system resolver.
  Resolver resolver;
  // Empty: every literal address is admitted.
  AddressFilter address_filter;
  // Empty: no proxy at all, whatever the environment says.
  std::string proxy;
  std::vector<Header> default_headers;
  std::string user_agent;
  // Extra CA bundle file for TLS verification; verification is always on.
  std::string ca_file;
  // Idle connections kept per origin (scheme, host, port). Unset: at most 16 idle
  // connections in all, whatever their origin.
  std::optional<std::size_t> max_idle_per_host;
  // Idle connections older than this are closed rather than reused. Unset: libcurl's age limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
};

class Client;

// Collects a client's settings; everything unset stays at ClientConfig's defaults.
class ClientBuilder {
 public:
  ClientBuilder() = default;

  ClientBuilder& connect_timeout(std::chrono::milliseconds value) { config_.connect_timeout = value; return *this; }
  ClientBuilder& timeout(std::chrono::milliseconds value) { config_.timeout = value; return *this; }
  ClientBuilder& max_body_bytes(std::uint64_t value) { config_.max_body_bytes = value; return *this; }
  ClientBuilder& max_header_bytes(std::uint64_t value) { config_.max_header_bytes = value; return *this; }
  ClientBuilder& redirect_rule(RedirectRule rule) { config_.redirect_rule = std::move(rule); return *this; }
  ClientBuilder& no_redirects() { config_.redirect_rule = nullptr; return *this; }
  ClientBuilder& resolver(Resolver value) { config_.resolver = std::move(value); return *this; }
  ClientBuilder& address_filter(AddressFilter value) { config_.address_filter = std::move(value); return *this; }
  ClientBuilder& proxy(std::string url) { config_.proxy = std::move(url); return *this; }
  ClientBuilder& default_header(std::string name, std::string value) {
    config_.default_headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  ClientBuilder& user_agent(std::string value) { config_.user_agent = std::move(value); return *this; }
  ClientBuilder& ca_file(std::string path) { config_.ca_file = std::move(path); return *this; }
  ClientBuilder& max_idle_per_host(std::size_t value) { config_.max_idle_per_host = value; return *this; }
  ClientBuilder& idle_timeout(std::chrono::milliseconds value) { config_.idle_timeout = value; return *this; }

  const ClientConfig& config() const noexcept { return config_; }
  ClientConfig& config() noexcept { return config_; }

  std::expected<Client, Error> build() const;

 private:
  ClientConfig config_;
};

// A built client; copies share one configuration and one pool of connections.
// Safe to use from many threads at once.
class Client {
 public:
  // Sends the request and collects the whole response.
  std::expected<Response, Error> send(const Request& request, std::stop_token stop = {}) const;
  // Sends the request and hands the response to `handler` as it arrives; the
  // returned head is the final response's.
  std::expected<ResponseHead, Error> send(const Request& request, const StreamHandler& handler,
                                          std::stop_token stop = {}) const;

  const ClientConfig& config() const noexcept;

  struct Shared;

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace rudivir::http
