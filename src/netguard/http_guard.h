// Guarded HTTP clients: a resolver that drops every resolved address the
// caller's policy does not admit, the redirect rules that decide hop by hop
// whether a redirect may be followed, the six client builders that combine
// them, and the rendering of an error with its chain of causes.
//
// Builders return an http::ClientBuilder with everything but the resolver,
// the literal-address filter and the redirect rule at the client's defaults;
// callers add time-outs and headers and build. The wrapper resolves a name
// once, pins the admitted addresses and vetoes a socket to any other, so a
// changed DNS answer cannot reach a refused address.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.h"
#include "http/client.h"
#include "http/error.h"
#include "netguard/address_guard.h"

namespace rudivir::netguard {

// The configuration of one resolver; immutable and shared.
struct GuardSettings {
  std::optional<FirstHop> first_hop;
  PrivateAddressPolicy policy = PrivateAddressPolicy::RefusePrivate;
  // The trusted client's setting: every address but those refused under every
  // policy; `policy` and `first_hop` are then not consulted.
  bool trusted = false;

  // ip_admitted_by_policy, and first_hop_admits_ip when a first hop is set.
  bool admits(const IpAddress& address) const noexcept;
};

// Resolves names with an unfiltered lookup (the system resolver unless one is
// injected) and keeps only the admitted addresses, in the lookup's order.
class GuardedResolver {
 public:
  explicit GuardedResolver(std::shared_ptr<const GuardSettings> settings, http::Resolver lookup = {});

  // The admitted addresses; the lookup's own error unchanged; or, when none is
  // admitted, a PermissionDenied error "DNS resolution for '<name>' returned
  // only private/blocked IP addresses".
  std::expected<std::vector<http::IpAddr>, http::ResolveError> resolve(std::string_view host) const;

  // This resolver in the form the HTTP client installs.
  http::Resolver as_resolver() const;
  // Judges address literals of URLs by the same settings.
  http::AddressFilter literal_filter() const;

  const std::shared_ptr<const GuardSettings>& settings() const noexcept { return settings_; }

 private:
  std::shared_ptr<const GuardSettings> settings_;
  http::Resolver lookup_;
};

enum class RedirectVerdict : std::uint8_t { TooManyRedirects, BadScheme, Downgrade, PrivateTarget, Pass };

// "too many redirects", ...; empty for Pass.
std::string_view redirect_reason(RedirectVerdict verdict) noexcept;

// `target` is the redirect's absolute URL, `visited` the URLs of the chain so
// far (the initial request first, the URL that answered with this redirect
// last). Hosts are judged after WHATWG normalisation.
RedirectVerdict classify_redirect(std::string_view target, std::span<const std::string> visited);
bool redirect_leaves_origin(std::string_view target, std::span<const std::string> visited);
// Nothing: follow; otherwise the refusal reason.
std::optional<std::string> redirect_keeps_destination(std::string_view target, std::span<const std::string> visited);

// The four redirect rules, in http::RedirectRule form: nothing to follow, or
// the reason (the client fails with "redirect refused: " + reason). Trusted
// follows private targets except addresses refused under every policy; relaxed
// follows a private target only on the destination the caller chose.
std::optional<std::string> strict_redirect_policy(std::string_view target, std::span<const std::string> visited);
std::optional<std::string> trusted_redirect_policy(std::string_view target, std::span<const std::string> visited);
std::optional<std::string> credential_redirect_policy(std::string_view target, std::span<const std::string> visited);
std::optional<std::string> relaxed_redirect_policy(std::string_view target, std::span<const std::string> visited);
// For clients that reach link-local services on purpose (cloud metadata servers): refuses
// too many redirects, a scheme other than http(s) and a downgrade from https to http with
// the guard's texts, and follows private and link-local targets with no origin check.
std::optional<std::string> metadata_redirect_policy(std::string_view target, std::span<const std::string> visited);
// The same rule under the name the managed-identity clients use.
std::optional<std::string> guard_redirect_policy_allow_private(std::string_view target,
                                                               std::span<const std::string> visited);

// A builder together with the settings its resolver holds (the same object).
struct GuardedClientBuilder {
  http::ClientBuilder builder;
  std::shared_ptr<const GuardSettings> settings;
};

// `lookup` replaces the system resolver under the guard's filter (tests).
http::ClientBuilder guarded_client_builder(http::Resolver lookup = {});
http::ClientBuilder netguard_client_builder();
http::ClientBuilder loopback_client_builder(http::Resolver lookup = {});
GuardedClientBuilder policy_client_builder(PrivateAddressPolicy policy, http::Resolver lookup = {});
GuardedClientBuilder first_hop_client_builder(FirstHop first_hop, http::Resolver lookup = {});
// Reaches private destinations, but never link-local, CGNAT or cloud-metadata
// addresses: neither as a literal, nor a redirect target, nor a name's answer.
http::ClientBuilder trusted_client_builder(http::Resolver lookup = {});

// The message, then ": " and each cause, at most sixteen; ": ..." when more follow.
std::string render_error_chain(std::string_view message, std::span<const std::string> causes);
std::string render_error_chain(const http::Error& error);

}  // namespace rudivir::netguard
