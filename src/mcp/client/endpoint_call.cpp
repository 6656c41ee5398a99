/*
 * Opens a transport from an endpoint text and makes one tool call over it. The scheme alone picks
 * the transport: a stdio text is split into a command with arguments and spawned, a web URL
 * becomes an HTTP transport, and other text fails before a session exists. The coroutine then runs
 * the handshake and after it the tool call, and a failing step ends it with that step's error.
 */
#include "mcp/client/endpoint_call.h"

#include <string>
#include <utility>
#include <vector>

#include "mcp/client/session.h"
#include "mcp/transport/stdio.h"

namespace rudivir::mcp {

namespace {

std::expected<McpTransport, McpError> open_transport(std::string_view endpoint) {
  std::string_view rest;
  bool stdio = false;
  if (endpoint.starts_with("stdio://")) {
    rest = endpoint.substr(8);
    stdio = true;
  } else if (endpoint.starts_with("stdio:")) {
    rest = endpoint.substr(6);
    stdio = true;
  }
  if (stdio) {
    std::vector<std::string> pieces;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      if (!piece.empty()) pieces.emplace_back(piece);
      // With no slash left, the piece was the whole remainder, so the rest must become empty to
      // end the loop; npos + 1 would wrap to 0 and yield the same piece forever.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (pieces.empty()) {
      return std::unexpected(McpError::connection_error("invalid stdio endpoint: " + std::string(endpoint)));
    }
    const std::vector<std::string> args(pieces.begin() + 1, pieces.end());
    auto spawned = StdioTransport::spawn(pieces.front(), args);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return McpTransport(std::move(*spawned));
  }
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    auto http = HttpTransport::with_policy(endpoint, PrivateAddressPolicy::AllowInternalUnicastAndLoopback);
    if (!http) return std::unexpected(std::move(http.error()));
    return McpTransport(std::move(*http));
  }
  return std::unexpected(McpError::connection_error("unsupported MCP service endpoint scheme: " + std::string(endpoint)));
}

}  // namespace

boost::asio::awaitable<std::expected<core::Value, McpError>> call_tool_at_endpoint(std::uint64_t timeout_seconds,
                                                                                   core::Value arguments,
                                                                                   std::string endpoint,
                                                                                   std::string tool_name) {
  auto transport = open_transport(endpoint);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  McpClientSession session(std::move(*transport), RequestTimeout::from_seconds(timeout_seconds));
  auto shaking = session.initialize();
  auto info = co_await std::move(shaking);
  if (!info) co_return std::unexpected(std::move(info.error()));
  auto calling = session.call_tool(std::move(tool_name), core::JsonText::of(arguments));
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(std::move(called.error()));
  auto value = core::read_json_value(called->text());
  if (!value) co_return std::unexpected(McpError::serialization_error(value.error().to_string()));
  co_return std::move(*value);
}

}  // namespace rudivir::mcp
