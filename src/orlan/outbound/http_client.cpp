/*
 * Sends HTTP requests through prebuilt transports that judge the destination of the first hop and
 * of redirects. Configuration steps that affect a transport store their setting and call rebuild,
 * which makes the http, https and proxy-free transports from one guarded builder and installs them
 * together or not at all. A request needs that installed set; it checks the URL, picks a transport
 * by scheme and proxy exemption, and repeats failed attempts while repeating is allowed. The steps
 * replace members that requests read without a lock, so finish configuring before other threads
 * send.
 */
#include "orlan/outbound/http_client.h"
#include "core/unicode_case.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "orlan/http.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::orlan {

namespace {

using Kind = HttpClientError::Kind;

constexpr std::string_view kUnguarded =
    "HTTP client could not be built with outbound SSRF guards (redirect policy + DNS resolver); refusing to egress";

HttpClientError error(Kind kind, std::string message = {}) { return {kind, std::move(message)}; }

// The list must already be lower-case, since only `host` is folded here; a mixed-case entry would
// never match.
bool in_list(const std::vector<std::string>& lowered, std::string_view host) {
  const std::string h = core::ascii_to_lower(host);
  return std::find(lowered.begin(), lowered.end(), h) != lowered.end();
}

// A time-out may have reached the server: only methods safe to repeat try again.
bool idempotent(std::string_view method) {
  // The comparison is exact and case-sensitive. POST and PATCH are absent, so their time-outs end
  // the request at once.
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

// The upper-case name wins, and a variable set to an empty string counts as unset, so the
// lower-case one is still tried.
std::string proxy_setting(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return {};
}

// NO_PROXY entries: a host, a domain (with or without a leading dot) covering its
// subdomains, or "*"; ports and address ranges are not read (such hosts go through the
// proxy, which is guarded all the same).
std::vector<std::string> no_proxy_entries(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is `<=` so that the piece after the last comma is read too. For "a,b" the pieces
  // start at 0 and 2, then start becomes 4 and the loop ends; an empty list makes one pass and
  // adds nothing.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = utf8::trim_white_space(list.substr(start, end - start));
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (!entry.empty()) out.push_back(core::ascii_to_lower(entry));
    start = end + 1;
  }
  return out;
}

// False sends the request through the configured proxy, which is also the result for a URL that
// does not parse or has no host.
bool bypasses_proxy(const std::vector<std::string>& entries, std::string_view url) {
  if (entries.empty()) return false;
  auto parsed = url::parse(url);
  if (!parsed || !parsed->host) return false;
  std::string host = core::ascii_to_lower(parsed->host->serialize());
  // IPv6 hosts lose their brackets so that they compare equal to a bare address in the list; the
  // next step drops trailing dots, so a fully qualified name matches as well.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (host.size() > 1 && host.back() == '.') host.pop_back();
  for (const std::string& e : entries) {
    if (e == "*" || host == e) return true;
    // The character before the suffix must be a dot. With entry "example.com", "api.example.com"
    // has one at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has 'd' at index 2 and
    // does not.
    if (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

bool header_value_kept(std::string_view value) {
  // Tab and printable ASCII pass. Bytes from 0x80 up fail whether char is signed (negative, below
  // 0x20) or unsigned (above 0x7E).
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::string HttpClientError::to_string() const {
  switch (kind) {
    case Kind::SsrfBlocked: return "SSRF blocked: " + message;
    case Kind::Timeout: return "request timed out";
    case Kind::Connection: return "connection error: " + message;
    case Kind::InvalidUrl: return "invalid URL: " + message;
  }
  return message;
}

GuardedHttpClient::GuardedHttpClient() { rebuild(); }

GuardedHttpClient& GuardedHttpClient::with_timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  rebuild();
  return *this;
}
// No rebuild is needed because request reads the count on each call. It counts repeats, not
// attempts: 3 allows up to four sends.
GuardedHttpClient& GuardedHttpClient::with_max_retries(std::uint32_t retries) {
  max_retries_ = retries;
  return *this;
}
GuardedHttpClient& GuardedHttpClient::with_first_hop_policy(netguard::PrivateAddressPolicy policy) {
  // Dropping the network set matters: rebuild and check_url prefer it whenever it is present, so
  // the new policy would otherwise have no effect. Of this step and with_first_hop_cidrs, the
  // later call wins.
  first_hop_policy_ = policy;
  first_hop_cidrs_.reset();
  rebuild();
  return *this;
}
GuardedHttpClient& GuardedHttpClient::with_first_hop_cidrs(netguard::FirstHop cidrs) {
  // The policy is read before the set is moved away. It is kept in step with the set because the
  // redirect rule in rebuild looks at the policy alone.
  first_hop_policy_ = cidrs.policy();
  first_hop_cidrs_ = std::move(cidrs);
  rebuild();
  return *this;
}
GuardedHttpClient& GuardedHttpClient::with_allowed_hosts(std::vector<std::string> hosts) {
  allowed_hosts_ = std::move(hosts);
  rebuild();
  return *this;
}
GuardedHttpClient& GuardedHttpClient::with_lookup(rudivir::http::Resolver lookup) {
  lookup_ = std::move(lookup);
  rebuild();
  return *this;
}
GuardedHttpClient& GuardedHttpClient::with_proxy(std::string url) {
  http_proxy_ = url;
  https_proxy_ = std::move(url);
  // Exemptions left from an earlier with_environment_proxies call would let some hosts go around
  // this proxy.
  no_proxy_.clear();
  rebuild();
  return *this;
}
GuardedHttpClient& GuardedHttpClient::with_environment_proxies() {
  const std::string all_proxy = proxy_setting("ALL_PROXY", "all_proxy");
  http_proxy_ = proxy_setting("HTTP_PROXY", "http_proxy");
  https_proxy_ = proxy_setting("HTTPS_PROXY", "https_proxy");
  // ALL_PROXY only fills a scheme that has no proxy of its own. With HTTP_PROXY=a and ALL_PROXY=b,
  // http goes through a and https through b.
  if (http_proxy_.empty()) http_proxy_ = all_proxy;
  if (https_proxy_.empty()) https_proxy_ = all_proxy;
  no_proxy_ = no_proxy_entries(proxy_setting("NO_PROXY", "no_proxy"));
  rebuild();
  return *this;
}

// Must run after any change to the policy, network set, allow-list, lookup, time-out or proxies,
// because the built transports hold the earlier values.
void GuardedHttpClient::rebuild() {
  netguard::GuardedClientBuilder guarded = first_hop_cidrs_
                                               ? netguard::first_hop_client_builder(*first_hop_cidrs_, lookup_)
                                               : netguard::policy_client_builder(first_hop_policy_, lookup_);
  if (allowed_hosts_) {
    std::vector<std::string> lowered;
    lowered.reserve(allowed_hosts_->size());
    for (const auto& h : *allowed_hosts_) lowered.push_back(core::ascii_to_lower(h));
    const auto policy = first_hop_policy_;
    // The rule owns a lower-cased copy of the list and a copy of the policy, so it does not depend
    // on this object's members after the build. A returned text refuses the hop; nullopt lets it
    // go on.
    guarded.builder.redirect_rule([lowered = std::move(lowered), policy](
                                      std::string_view target,
                                      std::span<const std::string> visited) -> std::optional<std::string> {
      if (auto verdict = netguard::classify_redirect(target, visited); verdict != netguard::RedirectVerdict::Pass)
        return std::string(netguard::redirect_reason(verdict));
      // A policy that admits private addresses on the first hop must not let a redirect carry that
      // permission elsewhere, so the hop also has to keep its destination.
      if (policy != netguard::PrivateAddressPolicy::RefusePrivate) {
        if (auto refused = netguard::redirect_keeps_destination(target, visited)) return refused;
      }
      auto parsed = url::parse(target);
      if (!parsed || !parsed->host || parsed->host->kind == url::HostKind::Empty)
        return std::string("redirect target has no host to check against the allowlist");
      if (!in_list(lowered, parsed->host->serialize()))
        return std::string(
            "a redirect to a host outside the configured allowlist is refused; the allowlist applies to every hop, "
            "not only the first");
      return std::nullopt;
    });
  }
  guarded.builder.timeout(timeout_);
  // The old transports go first, so a failed build leaves the client unguarded and refusing
  // requests instead of running with outdated settings.
  transport_.reset();
  https_transport_.reset();
  direct_transport_.reset();
  installed_guard_.reset();
  auto build = [&](const std::string& proxy) -> std::shared_ptr<const rudivir::http::Client> {
    // Each build works on a copy of the builder; a proxy set for one transport would otherwise
    // carry over into the next, including the direct one.
    rudivir::http::ClientBuilder builder = guarded.builder;
    if (!proxy.empty()) builder.proxy(proxy);
    auto built = builder.build();
    if (!built) return nullptr;
    return std::make_shared<const rudivir::http::Client>(std::move(*built));
  };
  auto plain = build(http_proxy_);
  auto secure = https_proxy_ == http_proxy_ ? plain : build(https_proxy_);
  // Whichever transport already has no proxy doubles as the direct one. A third is built only when
  // both schemes use proxies, as NO_PROXY hosts still need a way around them.
  auto direct = http_proxy_.empty() ? plain : https_proxy_.empty() ? secure : build({});
  if (!plain || !secure || !direct) return;
  transport_ = std::move(plain);
  https_transport_ = std::move(secure);
  direct_transport_ = std::move(direct);
  // Set last, because guarded() tests this pointer and request then dereferences the transports
  // without a null check.
  installed_guard_ = std::move(guarded.settings);
}

std::expected<void, HttpClientError> GuardedHttpClient::check_url(std::string_view url) const {
  // Runs on the raw text before parsing, so a metadata marker is reported as blocked even in a URL
  // that is otherwise malformed.
  if (netguard::names_cloud_metadata(url)) return std::unexpected(error(Kind::SsrfBlocked, "URL points to cloud metadata endpoint"));
  auto parsed = url::parse(url);
  if (!parsed) return std::unexpected(error(Kind::InvalidUrl, "malformed URL: " + std::string(parsed.error().name())));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(error(
        Kind::SsrfBlocked, fmt::format("unsupported URL scheme '{}': only http and https are allowed", parsed->scheme)));
  if (!parsed->host || parsed->host->kind == url::HostKind::Empty)
    return std::unexpected(error(Kind::InvalidUrl, "URL has no host"));
  const std::string host = parsed->host->serialize();
  const bool admitted = first_hop_cidrs_ ? netguard::first_hop_admits_host(*first_hop_cidrs_, host)
                                         : netguard::host_admitted_by_policy(first_hop_policy_, host);
  if (!admitted) return std::unexpected(error(Kind::SsrfBlocked, "URL points to private/loopback network"));
  // Only the host is compared, not the port. An allow-list that is set but empty refuses every
  // host, whereas an unset one adds no limit.
  if (allowed_hosts_) {
    const std::string lowered = core::ascii_to_lower(host);
    bool listed = std::any_of(allowed_hosts_->begin(), allowed_hosts_->end(),
                              [&](const std::string& h) { return core::ascii_to_lower(h) == lowered; });
    if (!listed)
      return std::unexpected(error(Kind::SsrfBlocked, fmt::format("host '{}' is not in the allowed hosts list", host)));
  }
  return {};
}

std::expected<HttpResponse, HttpClientError> GuardedHttpClient::request(std::string_view method, std::string_view url,
                                                                        const std::optional<HttpHeaderMap>& headers,
                                                                        const std::optional<std::string>& body,
                                                                        std::stop_token stop) const {
  if (!guarded()) return std::unexpected(error(Kind::SsrfBlocked, std::string(kUnguarded)));
  if (auto checked = check_url(url); !checked) return std::unexpected(std::move(checked.error()));
  if (!http::valid_method(method)) return std::unexpected(error(Kind::InvalidUrl, fmt::format("invalid HTTP method: {}", method)));

  rudivir::http::Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  if (headers)
    for (const auto& [name, value] : *headers) req.headers.push_back({name, value});
  // A present but empty string still counts as a body and gets the JSON content type; only nullopt
  // sends none.
  if (body) {
    req.headers.push_back({"content-type", "application/json"});
    req.body = *body;
  }

  HttpClientError last = error(Kind::Timeout);
  for (std::uint32_t attempt = 0; attempt <= max_retries_; ++attempt) {
    if (attempt > 0) {
      // 100 ms, 200 ms, 400 ms, ...; the shift stops growing long before it could overflow.
      const auto wait = std::chrono::milliseconds(100) * (std::uint64_t{1} << std::min<std::uint32_t>(attempt - 1, 20));
      std::this_thread::sleep_for(wait);
      // A stop seen after the wait returns the previous attempt's failure; there is no separate
      // kind for cancellation.
      if (stop.stop_requested()) return std::unexpected(last);
    }
    const bool secure = req.url.size() >= 6 && core::ascii_to_lower(std::string_view(req.url).substr(0, 6)) == "https:";
    const auto& transport = bypasses_proxy(no_proxy_, req.url) ? direct_transport_
                            : secure                              ? https_transport_
                                                                  : transport_;
    auto sent = transport->send(req, stop);
    if (!sent) {
      const rudivir::http::Error& e = sent.error();
      std::string chain = netguard::render_error_chain(e);
      // Guard refusals are recognised by these phrases in the rendered chain, so rewording them in
      // the guard needs the same change here. The test comes before the retry cases because a
      // refusal must be final and reported as SsrfBlocked.
      if (chain.find("redirect refused") != std::string::npos ||
          chain.find("private/blocked IP addresses") != std::string::npos)
        return std::unexpected(error(Kind::SsrfBlocked, std::move(chain)));
      if (e.kind == rudivir::http::ErrorKind::Timeout) {
        last = error(Kind::Timeout);
        if (!idempotent(method)) return std::unexpected(last);
        continue;
      }
      // Connection failures are repeated for every method, POST included, unlike time-outs. Other
      // transport errors fall through and end the request with the full chain as message.
      if (e.is_connect()) {
        last = error(Kind::Connection, "connection failed: " + e.message);
        continue;
      }
      return std::unexpected(error(Kind::Connection, std::move(chain)));
    }
    HttpResponse out;
    out.status = static_cast<std::uint16_t>(sent->status);
    for (const auto& h : sent->headers) {
      // A header with other bytes in its value is left out, while the rest of the response is
      // still delivered.
      if (!header_value_kept(h.value)) continue;
      // When a name repeats, ignoring case, the last kept value stays.
      out.headers.insert_or_assign(core::ascii_to_lower(h.name), h.value);
    }
    // Callers get valid UTF-8 text; ill-formed bytes are replaced, so a binary body does not come
    // through byte for byte.
    out.body = utf8::replace_ill_formed(sent->body);
    return out;
  }
  // Reached when every attempt timed out or failed to connect; the latest failure is the one
  // reported.
  return std::unexpected(last);
}

std::expected<HttpResponse, HttpClientError> GuardedHttpClient::get(std::string_view url) const {
  return request("GET", url, std::nullopt, std::nullopt);
}
std::expected<HttpResponse, HttpClientError> GuardedHttpClient::del(std::string_view url) const {
  return request("DELETE", url, std::nullopt, std::nullopt);
}
std::expected<HttpResponse, HttpClientError> GuardedHttpClient::post(std::string_view url, std::string body) const {
  return request("POST", url, std::nullopt, std::move(body));
}
std::expected<HttpResponse, HttpClientError> GuardedHttpClient::put(std::string_view url, std::string body) const {
  return request("PUT", url, std::nullopt, std::move(body));
}

}  // namespace rudivir::orlan
