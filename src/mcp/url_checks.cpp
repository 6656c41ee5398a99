/*
 * Judges the scheme and host of a URL, and builds the HTTP clients that carry the requests. The
 * client functions differ in the netguard builder they start from: those for MCP traffic share one
 * path that lifts the limits and wraps a build failure as a Transport error, while the OAuth one
 * keeps a body cap and returns plain text. The URL check and the client are separate calls, so a
 * caller has to give both the same policy. The last function merges two failures into one error.
 */
#include "mcp/url_checks.h"

#include <fmt/format.h>

#include "netguard/http_guard.h"
#include "redact/url_mask.h"

namespace rudivir::mcp {

namespace {

// The transports bound what they read themselves, and the caller's time-out bounds
// every exchange, so the client adds no limit of its own to either.
std::expected<http::Client, http::Error> build_unbounded(http::ClientBuilder builder) {
  builder.connect_timeout(std::chrono::milliseconds(0));
  builder.timeout(std::chrono::milliseconds(0));
  builder.max_body_bytes(http::kUnlimited);
  return builder.build();
}

// `what` only fills the error text: "guarded" gives "failed to build guarded client: ...". Masking
// runs on the finished text, so it also covers whatever the error chain quotes.
std::expected<http::Client, McpError> build_or(http::ClientBuilder builder, std::string_view what) {
  auto client = build_unbounded(std::move(builder));
  if (!client) {
    return std::unexpected(McpError::transport(redact::mask_url_credentials(
        fmt::format("failed to build {} client: {}", what, netguard::render_error_chain(client.error())))));
  }
  return std::move(*client);
}

}  // namespace

std::expected<url::Url, McpError> mcp_check_server_url(std::string_view text, PrivateAddressPolicy policy) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(McpError::transport(fmt::format("invalid URL: {}", parsed.error().name())));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected(McpError::transport(
        fmt::format("unsupported URL scheme '{}': only http and https are allowed", parsed->scheme)));
  }
  // This must come before the policy test, which dereferences the host.
  if (!parsed->host || parsed->host->kind == url::HostKind::Empty) {
    return std::unexpected(McpError::transport("URL has no host"));
  }
  // The policy judges the parsed host written out again, not the caller's own spelling of it.
  if (!netguard::host_admitted_by_policy(policy, parsed->host->serialize())) {
    if (policy == PrivateAddressPolicy::RefusePrivate) {
      return std::unexpected(McpError::transport("URL points to private network"));
    }
    return std::unexpected(McpError::transport(
        fmt::format("URL points to a private network address that first-hop policy {} does not admit (link-local, "
                    "CGNAT and cloud-metadata addresses are refused under every policy)",
                    netguard::policy_name(policy))));
  }
  return std::move(*parsed);
}

std::expected<http::Client, McpError> guarded_mcp_client() {
  return build_or(netguard::policy_client_builder(PrivateAddressPolicy::RefusePrivate).builder, "guarded");
}

// With RefusePrivate this builds from the same netguard builder call as guarded_mcp_client, and a
// failure reads the same for both.
std::expected<http::Client, McpError> policy_mcp_client(PrivateAddressPolicy policy) {
  return build_or(netguard::policy_client_builder(policy).builder, "guarded");
}

std::expected<http::Client, McpError> trusted_mcp_client() {
  return build_or(netguard::trusted_client_builder(), "trusted");
}

std::expected<http::Client, std::string> oauth_http_client(bool insecure_localhost) {
  http::ClientBuilder builder =
      insecure_localhost ? netguard::loopback_client_builder() : netguard::guarded_client_builder();
  // A token answer is small: a peer must not make the client buffer an unbounded body.
  // Each token request sets its own time-out.
  builder.connect_timeout(std::chrono::milliseconds(0));
  builder.timeout(std::chrono::milliseconds(0));
  builder.max_body_bytes(kOAuthBodyCap);
  auto client = builder.build();
  if (!client) {
    return std::unexpected(redact::mask_url_credentials(fmt::format(
        "failed to build SSRF-guarded HTTP client: {}", netguard::render_error_chain(client.error()))));
  }
  return std::move(*client);
}

McpError session_recovery_error(const McpError& request_error, const McpError& handshake_error,
                                std::uint16_t request_status) {
  // The handshake's status is read only when its error is of kind Http. For a request that got
  // 404, a handshake answered with 503 reports 503, while one that failed without a status reports
  // 404; the message carries both error texts either way.
  const bool handshake_has_status = handshake_error.kind() == McpErrorKind::Http;
  const std::string_view reason =
      handshake_has_status
          ? "the HANDSHAKE's, because that is the condition now blocking the caller"
          : "the ORIGINAL request's, because the replacement handshake failed without an HTTP status of its own to "
            "report";
  const std::uint16_t status = handshake_has_status ? handshake_error.status() : request_status;
  return McpError::http(status, redact::mask_url_credentials(fmt::format(
                                    "{}; the automatic session recovery that followed FAILED while re-running the "
                                    "handshake, so the session is still expired — the status reported here is {}: {}",
                                    request_error.message(), reason, handshake_error.message())));
}

}  // namespace rudivir::mcp
