/*
 * Restricts where a JWK Set may be fetched from, in stages: the URI is checked before a fetch, the
 * client is built with an address policy and a rule that refuses redirects, and a failed fetch is
 * turned into a message. The functions share no state, so a caller has to pass the same policy to
 * the check and to the client.
 */
#include "enterprise/sso/jwks_guard.h"
#include "core/unicode_case.h"

#include <fmt/format.h>

#include "netguard/http_guard.h"
#include "url/url.h"

namespace rudivir::enterprise::sso {

namespace {

constexpr std::string_view kRefused = "refused by the SSRF guard";

}  // namespace

std::expected<void, SsoError> guard_jwks_uri(std::string_view uri, bool allow_http,
                                             netguard::PrivateAddressPolicy policy) {
  const std::string lower = core::ascii_to_lower(uri);
  // Searched in the raw text before parsing, so a URI that would not parse is still refused for
  // its marker. The lower-cased copy serves only this search; parsing uses the URI as given.
  for (std::string_view marker : netguard::kCloudMetadataMarkers) {
    if (lower.find(marker) != std::string::npos) {
      return std::unexpected(SsoError::configuration(fmt::format(
          "refusing JWKS auto-fetch: jwks_uri '{}' contains '{}', a cloud-metadata endpoint marker, and is {} (the "
          "marker is refused anywhere in the URI, not only in the host)",
          uri, marker, kRefused)));
    }
  }
  auto parsed = url::parse(uri);
  if (!parsed)
    return std::unexpected(
        SsoError::configuration(fmt::format("refusing JWKS auto-fetch: invalid jwks_uri: {}", parsed.error().message())));
  // Plain http passes only with allow_http; other schemes, such as ftp, are refused whatever the
  // flag.
  if (parsed->scheme != "https" && !(allow_http && parsed->scheme == "http"))
    return std::unexpected(SsoError::configuration(fmt::format(
        "refusing JWKS auto-fetch: jwks_uri scheme '{}' is not allowed (HTTPS required)", parsed->scheme)));
  if (!parsed->host || parsed->host->kind == url::HostKind::Empty)
    return std::unexpected(SsoError::configuration("refusing JWKS auto-fetch: jwks_uri has no host"));
  const std::string host = parsed->host->serialize();
  if (!netguard::host_admitted_by_policy(policy, host)) {
    // The refusal is already decided; the branches only pick its wording.
    std::string_view reason;
    if (parsed->host->kind == url::HostKind::IPv4 || parsed->host->kind == url::HostKind::IPv6)
      reason = "is a non-public IP address (internal, loopback, link-local, cloud-metadata, multicast or otherwise reserved)";
    else if (netguard::is_internal_hostname(host))
      reason = "is a loopback name (`localhost` / `*.localhost`, with or without a trailing dot)";
    else
      reason = "is a non-public host name";
    return std::unexpected(SsoError::configuration(
        fmt::format("refusing JWKS auto-fetch: jwks_uri host '{}' {}, and is {}", host, reason, kRefused)));
  }
  return {};
}

// Returns a text on both paths, never nullopt, so a hop that classify_redirect would pass is
// refused too. The verdict only selects the wording.
std::optional<std::string> jwks_redirect_refusal(std::string_view target, std::span<const std::string> visited) {
  netguard::RedirectVerdict verdict = netguard::classify_redirect(target, visited);
  if (verdict == netguard::RedirectVerdict::Pass)
    return std::string("a JWKS fetch follows no redirects (the JWK Set is a trust root)");
  return std::string(netguard::redirect_reason(verdict));
}

std::expected<http::Client, SsoError> jwks_http_client(std::chrono::milliseconds timeout,
                                                       netguard::PrivateAddressPolicy policy,
                                                       const std::string& ca_file) {
  netguard::GuardedClientBuilder guarded = netguard::policy_client_builder(policy);
  guarded.builder.timeout(timeout).redirect_rule(jwks_redirect_refusal);
  // An empty ca_file leaves the builder's own certificate setting untouched.
  if (!ca_file.empty()) guarded.builder.ca_file(ca_file);
  auto client = guarded.builder.build();
  if (!client)
    return std::unexpected(SsoError::provider_unavailable(
        fmt::format("failed to build JWKS HTTP client: {}", client.error().to_string())));
  return std::move(*client);
}

std::string describe_jwks_fetch_error(std::string_view uri, const http::Error& error) {
  const std::string chain = netguard::render_error_chain(error);
  std::string suffix;
  if (!error.causes.empty()) {
    const std::string& innermost = error.causes.back();
    // The last cause is added only when the message does not already contain it, so that it is not
    // said twice.
    if (error.message.find(innermost) == std::string::npos) suffix = fmt::format(" (cause: {})", innermost);
  }
  // The case is recognised by phrases in the rendered chain, so rewording them where they are
  // produced would send these failures to the general text at the end. The address phrase is
  // tested first and wins if both occur.
  if (chain.find("private/blocked IP addresses") != std::string::npos)
    return fmt::format("JWKS fetch from '{}' {}: its host resolved only to non-public addresses{}", uri, kRefused,
                       suffix);
  if (chain.find("redirect refused") != std::string::npos)
    return fmt::format(
        "JWKS fetch from '{}' refused: the endpoint answered with a redirect, and a JWKS fetch follows no "
        "redirects{}",
        uri, suffix);
  return fmt::format("JWKS fetch from '{}' failed: {}{}", uri, error.message, suffix);
}

}  // namespace rudivir::enterprise::sso
