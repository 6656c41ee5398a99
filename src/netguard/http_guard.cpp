/*
 * Builds HTTP clients whose connections and redirects are held to a guard policy. guarded_builder
 * puts one shared GuardSettings behind both a resolver that drops refused DNS answers and a filter
 * that judges single addresses, then adds a redirect rule. The redirect rules start from
 * classify_redirect, which works on URL text and looks up no names, so an ordinary name that
 * passes there is left to the resolver. A rule returns nothing to let the redirect through, or the
 * reason for refusing it.
 */
#include "netguard/http_guard.h"

#include <algorithm>
#include <utility>

#include "url/url.h"

namespace rudivir::netguard {

namespace {

// The list of visited URLs starts with the originating request, so nine redirects can pass; the
// tenth arrives with ten URLs in the list and is refused.
constexpr std::size_t kMaxVisited = 9;
constexpr std::size_t kMaxRenderedCauses = 16;

std::optional<url::Url> parse_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The explicit port, else 80 for http and 443 for https.
std::optional<std::uint16_t> effective_port(const url::Url& u) {
  if (u.port) return u.port;
  if (u.scheme == "http") return 80;
  if (u.scheme == "https") return 443;
  // Other schemes have no default here, so two such URLs without a port compare as equal.
  return std::nullopt;
}

bool same_host(const url::Url& a, const url::Url& b) {
  if (!a.host || !b.host) return !a.host && !b.host;
  return *a.host == *b.host;
}

std::shared_ptr<const GuardSettings> make_settings(PrivateAddressPolicy policy, std::optional<FirstHop> first_hop) {
  auto settings = std::make_shared<GuardSettings>();
  settings->policy = policy;
  settings->first_hop = std::move(first_hop);
  return settings;
}

http::ClientBuilder guarded_builder(const std::shared_ptr<const GuardSettings>& settings, http::Resolver lookup,
                                    http::RedirectRule rule) {
  GuardedResolver resolver(settings, std::move(lookup));
  http::ClientBuilder builder;
  // Both callables own what they need, a copy of the resolver and a share of the settings, so they
  // stay valid after the local resolver is gone.
  builder.resolver(resolver.as_resolver());
  builder.address_filter(resolver.literal_filter());
  builder.redirect_rule(std::move(rule));
  return builder;
}

http::RedirectRule rule_for(PrivateAddressPolicy policy) {
  if (policy == PrivateAddressPolicy::RefusePrivate) return strict_redirect_policy;
  return relaxed_redirect_policy;
}

}  // namespace

// The trusted flag replaces policy and first_hop altogether. Otherwise the policy is asked before
// the ranges, because a range can be wider than the policy: fd00::/8 contains fd00:ec2::254, which
// only the policy check turns away.
bool GuardSettings::admits(const IpAddress& address) const noexcept {
  if (trusted) return !ip_refused_under_every_policy(address);
  if (!ip_admitted_by_policy(policy, address)) return false;
  return !first_hop || first_hop_admits_ip(*first_hop, address);
}

GuardedResolver::GuardedResolver(std::shared_ptr<const GuardSettings> settings, http::Resolver lookup)
    : settings_(std::move(settings)), lookup_(std::move(lookup)) {}

std::expected<std::vector<http::IpAddr>, http::ResolveError> GuardedResolver::resolve(std::string_view host) const {
  auto found = lookup_ ? lookup_(host) : http::system_resolve(host);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<http::IpAddr> kept;
  kept.reserve(found->size());
  for (const http::IpAddr& address : *found) {
    if (settings_->admits(address)) kept.push_back(address);
  }
  if (kept.empty()) {
    return std::unexpected(http::ResolveError{
        http::ResolveErrorKind::PermissionDenied,
        "DNS resolution for '" + std::string(host) + "' returned only private/blocked IP addresses"});
  }
  return kept;
}

http::Resolver GuardedResolver::as_resolver() const {
  return [self = *this](std::string_view host) { return self.resolve(host); };
}

http::AddressFilter GuardedResolver::literal_filter() const {
  return [settings = settings_](const http::IpAddr& address) -> std::optional<std::string> {
    if (settings->admits(address)) return std::nullopt;
    return "IP address " + address.to_string() + " is a private/blocked address";
  };
}

std::string_view redirect_reason(RedirectVerdict verdict) noexcept {
  switch (verdict) {
    case RedirectVerdict::TooManyRedirects: return "too many redirects";
    case RedirectVerdict::BadScheme: return "target scheme is not http or https";
    case RedirectVerdict::Downgrade: return "target downgrades the connection from https to http";
    case RedirectVerdict::PrivateTarget: return "target is a private network address";
    case RedirectVerdict::Pass: return "";
  }
  return "";
}

// The first failing test decides the verdict. PrivateTarget comes last, so it implies that the
// redirect limit, scheme and downgrade tests have passed; the rules below that let private targets
// through rely on this order.
RedirectVerdict classify_redirect(std::string_view target, std::span<const std::string> visited) {
  if (visited.size() > kMaxVisited) return RedirectVerdict::TooManyRedirects;
  auto parsed = parse_url(target);
  // Text that is no URL has no http(s) scheme either.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return RedirectVerdict::BadScheme;
  if (parsed->scheme == "http") {
    // Looks at the whole chain and not just the last hop: once any visited URL was https, an http
    // target is a downgrade.
    bool from_https = std::any_of(visited.begin(), visited.end(), [](const std::string& v) {
      auto u = parse_url(v);
      return u && u->scheme == "https";
    });
    if (from_https) return RedirectVerdict::Downgrade;
  }
  if (!parsed->host || parsed->host->kind == url::HostKind::Empty) return RedirectVerdict::BadScheme;
  if (is_private_host(parsed->host->serialize())) return RedirectVerdict::PrivateTarget;
  return RedirectVerdict::Pass;
}

// Compares with the last URL visited, by host and effective port. Going from http to https on
// default ports changes 80 to 443 and counts as leaving, unlike in redirect_keeps_destination.
bool redirect_leaves_origin(std::string_view target, std::span<const std::string> visited) {
  if (visited.empty()) return false;
  auto to = parse_url(target);
  auto from = parse_url(visited.back());
  // What cannot be compared is treated as leaving.
  if (!to || !from) return true;
  return !same_host(*to, *from) || effective_port(*to) != effective_port(*from);
}

// Returns nothing when the destination is kept and a refusal text when it is not. The comparison
// is with the first URL, so a chain cannot drift away step by step.
std::optional<std::string> redirect_keeps_destination(std::string_view target, std::span<const std::string> visited) {
  if (visited.empty()) return std::string("redirect with no originating request cannot be checked");
  auto to = parse_url(target);
  auto first = parse_url(visited.front());
  if (to && first && same_host(*to, *first)) {
    auto to_port = effective_port(*to);
    auto first_port = effective_port(*first);
    if (to_port == first_port) return std::nullopt;
    // The one port change allowed is the upgrade from http on 80 to https on 443; http on 8080 to
    // https on 443 is refused.
    if (first->scheme == "http" && first_port == 80 && to->scheme == "https" && to_port == 443) return std::nullopt;
  }
  return std::string(
      "a redirect to a different host or port is refused under a relaxed first-hop policy; the policy admits only "
      "the destination the caller chose");
}

std::optional<std::string> strict_redirect_policy(std::string_view target, std::span<const std::string> visited) {
  RedirectVerdict verdict = classify_redirect(target, visited);
  if (verdict == RedirectVerdict::Pass) return std::nullopt;
  return std::string(redirect_reason(verdict));
}

std::optional<std::string> trusted_redirect_policy(std::string_view target, std::span<const std::string> visited) {
  RedirectVerdict verdict = classify_redirect(target, visited);
  if (verdict == RedirectVerdict::PrivateTarget) {
    // Names are judged on their answers at connect time; an address here.
    auto to = parse_url(target);
    auto address = to && to->host ? parse_host_ip(to->host->serialize()) : std::nullopt;
    if (address && ip_refused_under_every_policy(*address)) return std::string(redirect_reason(verdict));
    return std::nullopt;
  }
  if (verdict == RedirectVerdict::Pass) return std::nullopt;
  return std::string(redirect_reason(verdict));
}

// The verdict comes before the origin test, so a private target on another host is reported as
// private, not as leaving the origin.
std::optional<std::string> credential_redirect_policy(std::string_view target, std::span<const std::string> visited) {
  RedirectVerdict verdict = classify_redirect(target, visited);
  if (verdict != RedirectVerdict::Pass) return std::string(redirect_reason(verdict));
  if (redirect_leaves_origin(target, visited)) {
    return std::string("target leaves the origin the credential header was sent to");
  }
  return std::nullopt;
}

// Public targets are bound to the first destination too, so a redirect to another public host is
// refused. In the test below, ! on the result means that there was no refusal text.
std::optional<std::string> relaxed_redirect_policy(std::string_view target, std::span<const std::string> visited) {
  RedirectVerdict verdict = classify_redirect(target, visited);
  // The destination the caller chose was admitted already (a loopback or internal
  // one, under these policies), so staying on it is no new reach.
  if (verdict == RedirectVerdict::PrivateTarget && !redirect_keeps_destination(target, visited)) return std::nullopt;
  if (verdict != RedirectVerdict::Pass) return std::string(redirect_reason(verdict));
  return redirect_keeps_destination(target, visited);
}

// Keeps the redirect limit, scheme and downgrade tests, and lets a target through whether or not
// it is private.
std::optional<std::string> metadata_redirect_policy(std::string_view target, std::span<const std::string> visited) {
  RedirectVerdict verdict = classify_redirect(target, visited);
  if (verdict == RedirectVerdict::Pass || verdict == RedirectVerdict::PrivateTarget) return std::nullopt;
  return std::string(redirect_reason(verdict));
}

std::optional<std::string> guard_redirect_policy_allow_private(std::string_view target,
                                                               std::span<const std::string> visited) {
  return metadata_redirect_policy(target, visited);
}

// With this rule a redirect must stay on the host and port of the URL just before it, even when
// the new target is public.
http::ClientBuilder guarded_client_builder(http::Resolver lookup) {
  return guarded_builder(make_settings(PrivateAddressPolicy::RefusePrivate, std::nullopt), std::move(lookup),
                         credential_redirect_policy);
}

// Sets the redirect rule alone; the resolver and address filter stay at the builder's own
// defaults, unlike in the functions that use guarded_builder.
http::ClientBuilder netguard_client_builder() {
  http::ClientBuilder builder;
  builder.redirect_rule(credential_redirect_policy);
  return builder;
}

http::ClientBuilder loopback_client_builder(http::Resolver lookup) {
  return guarded_builder(make_settings(PrivateAddressPolicy::AllowLoopback, std::nullopt), std::move(lookup),
                         relaxed_redirect_policy);
}

GuardedClientBuilder policy_client_builder(PrivateAddressPolicy policy, http::Resolver lookup) {
  auto settings = make_settings(policy, std::nullopt);
  return {guarded_builder(settings, std::move(lookup), rule_for(policy)), settings};
}

GuardedClientBuilder first_hop_client_builder(FirstHop first_hop, http::Resolver lookup) {
  // Taken before first_hop is moved from. FirstHop::create cannot succeed with RefusePrivate, so
  // rule_for picks the relaxed rule here.
  PrivateAddressPolicy policy = first_hop.policy();
  auto settings = make_settings(policy, std::move(first_hop));
  return {guarded_builder(settings, std::move(lookup), rule_for(policy)), settings};
}

http::ClientBuilder trusted_client_builder(http::Resolver lookup) {
  auto settings = std::make_shared<GuardSettings>();
  // With this flag set, admits returns before it reads policy or first_hop, so both are left at
  // their defaults.
  settings->trusted = true;
  return guarded_builder(settings, std::move(lookup), trusted_redirect_policy);
}

std::string render_error_chain(std::string_view message, std::span<const std::string> causes) {
  std::string out(message);
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // With 17 or more causes, the first 16 are printed and a closing ellipsis stands for the rest.
    if (i == kMaxRenderedCauses) {
      out += ": ...";
      break;
    }
    out += ": ";
    out += causes[i];
  }
  return out;
}

std::string render_error_chain(const http::Error& error) { return render_error_chain(error.message, error.causes); }

}  // namespace rudivir::netguard
