// The platform's outbound HTTP client. Every request is checked before any connection:
// cloud-metadata markers, the http/https schemes, the first-hop destination policy (or
// network set) and an optional host allow-list. Names are resolved through the address
// guard, which refuses private answers at connect time, and every redirect hop is judged
// again (by the allow-list too). Connection failures, and time-outs of idempotent
// methods, are retried with exponential back-off; any response, 4xx and 5xx included,
// is a result.
//
// Proxies are used only when configured: with_proxy names one, with_environment_proxies
// reads HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (or their lower-case forms); the
// variables are otherwise ignored. Through a proxy the target name is still resolved by
// the guard first and refused when the policy refuses its addresses.
//
// Calls block the calling thread (run them on a blocking pool from asynchronous code).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/client.h"
#include "netguard/address_guard.h"
#include "netguard/http_guard.h"

namespace rudivir::orlan {

struct HttpResponse {
  std::uint16_t status = 0;
  std::unordered_map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpClientError {
  enum class Kind : std::uint8_t { SsrfBlocked, Timeout, Connection, InvalidUrl };
  Kind kind = Kind::Connection;
  std::string message;  // empty for Timeout

  // "SSRF blocked: ...", "request timed out", "connection error: ...", "invalid URL: ...".
  std::string to_string() const;
  friend bool operator==(const HttpClientError&, const HttpClientError&) = default;
};

using HttpHeaderMap = std::map<std::string, std::string>;

class GuardedHttpClient {
 public:
  GuardedHttpClient();

  // Configuration steps; each returns the client (the ones that change the transport
  // rebuild it).
  GuardedHttpClient& with_timeout(std::chrono::milliseconds timeout);
  GuardedHttpClient& with_max_retries(std::uint32_t retries);
  GuardedHttpClient& with_first_hop_policy(netguard::PrivateAddressPolicy policy);
  GuardedHttpClient& with_first_hop_cidrs(netguard::FirstHop cidrs);
  GuardedHttpClient& with_allowed_hosts(std::vector<std::string> hosts);
  // Tests: resolve names with this lookup (still filtered by the guard).
  GuardedHttpClient& with_lookup(rudivir::http::Resolver lookup);
  // Every request through this proxy (empty: none).
  GuardedHttpClient& with_proxy(std::string url);
  // The proxy environment variables as they are now, NO_PROXY included.
  GuardedHttpClient& with_environment_proxies();

  std::expected<HttpResponse, HttpClientError> request(std::string_view method, std::string_view url,
                                                       const std::optional<HttpHeaderMap>& headers,
                                                       const std::optional<std::string>& body,
                                                       std::stop_token stop = {}) const;
  std::expected<HttpResponse, HttpClientError> get(std::string_view url) const;
  std::expected<HttpResponse, HttpClientError> del(std::string_view url) const;
  std::expected<HttpResponse, HttpClientError> post(std::string_view url, std::string body) const;
  std::expected<HttpResponse, HttpClientError> put(std::string_view url, std::string body) const;

  // The URL check alone (run before every request).
  std::expected<void, HttpClientError> check_url(std::string_view url) const;

  bool guarded() const noexcept { return installed_guard_ != nullptr; }
  netguard::PrivateAddressPolicy first_hop_policy() const noexcept { return first_hop_policy_; }
  const std::optional<netguard::FirstHop>& first_hop_cidrs() const noexcept { return first_hop_cidrs_; }
  // What the transport actually enforces; nothing when it could not be built.
  const std::shared_ptr<const netguard::GuardSettings>& installed_guard() const noexcept { return installed_guard_; }
  const std::optional<std::vector<std::string>>& allowed_hosts() const noexcept { return allowed_hosts_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  std::uint32_t max_retries() const noexcept { return max_retries_; }

 private:
  void rebuild();

  std::optional<std::vector<std::string>> allowed_hosts_;
  std::chrono::milliseconds timeout_{30000};
  std::optional<netguard::FirstHop> first_hop_cidrs_;
  // One transport per scheme: the same object unless the two schemes have different proxies.
  std::shared_ptr<const rudivir::http::Client> transport_;
  std::shared_ptr<const rudivir::http::Client> https_transport_;
  std::shared_ptr<const netguard::GuardSettings> installed_guard_;
  std::uint32_t max_retries_ = 3;
  netguard::PrivateAddressPolicy first_hop_policy_ = netguard::PrivateAddressPolicy::RefusePrivate;
  rudivir::http::Resolver lookup_;
  std::string http_proxy_;
  std::string https_proxy_;
  // Lower-cased NO_PROXY entries, leading dots removed; "*" stands for every host.
  std::vector<std::string> no_proxy_;
  std::shared_ptr<const rudivir::http::Client> direct_transport_;
};

}  // namespace rudivir::orlan
