// Which URLs the MCP client side may send HTTP requests to, and which HTTP client
// carries them: mcp_check_server_url judges a caller's URL under a
// PrivateAddressPolicy; the client builders pair it with a guarded client (name
// resolution refusing private addresses, every redirect hop re-checked) or, for a
// URL the caller declared trusted, one that reaches private addresses but never
// link-local, CGNAT or cloud-metadata ones. None of these clients sets a
// time-out: the MCP client's per-request time-out bounds every exchange.
// Also the error reported when the MCP client's automatic session recovery fails.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/client.h"
#include "mcp/error.h"
#include "netguard/address_guard.h"
#include "url/url.h"

namespace rudivir::mcp {

using netguard::PrivateAddressPolicy;

// The parsed URL, or a Transport error: "invalid URL: <reason>", "unsupported URL
// scheme '<scheme>': only http and https are allowed", "URL has no host", "URL points
// to private network" (RefusePrivate) or "URL points to a private network address that
// first-hop policy <policy> does not admit (...)". Host names other than localhost
// names pass; the guarded client judges their resolved addresses when it connects.
std::expected<url::Url, McpError> mcp_check_server_url(std::string_view text, PrivateAddressPolicy policy);

// Resolution refuses private addresses; redirects refused when private, not
// http(s), downgraded to http or past the ninth. Build failure: Transport "failed to
// build guarded client: <error>".
std::expected<http::Client, McpError> guarded_mcp_client();
// Resolution admits what `policy` admits; for any policy but RefusePrivate a
// redirect must also keep the host and port the caller chose (and may then stay
// on an internal one).
std::expected<http::Client, McpError> policy_mcp_client(PrivateAddressPolicy policy);
// Resolution and connections admit every address but link-local, CGNAT and
// cloud-metadata ones; redirects to internal addresses are followed, to those
// refused, and the other redirect refusals stay. Build failure: "failed to build
// trusted client: <error>".
std::expected<http::Client, McpError> trusted_mcp_client();

// The OAuth client's HTTP client: with `insecure_localhost` the loopback-admitting
// guarded client whose redirects keep the first hop, otherwise the guarded client
// whose redirects may not leave the origin a credential header went to. The error
// is the masked text "failed to build SSRF-guarded HTTP client: <error>", for the
// OAuth client to wrap in its own error kind.
// Its bodies are capped at kOAuthBodyCap bytes.
std::expected<http::Client, std::string> oauth_http_client(bool insecure_localhost);
inline constexpr std::uint64_t kOAuthBodyCap = 1'048'576;

// The error reported when re-running the handshake after a 404 also failed: kind
// Http with the handshake's status when it has one, else `request_status`, and a
// message naming which failure the status belongs to. Masked.
McpError session_recovery_error(const McpError& request_error, const McpError& handshake_error,
                                std::uint16_t request_status);

}  // namespace rudivir::mcp
