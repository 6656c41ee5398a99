// The kinds of the MCP client and server error, in their declaration order, and the
// category names the client's log events carry for a failed send of the
// `notifications/initialized` notification.
#pragma once

#include <cstdint>
#include <string_view>

namespace rudivir::mcp {

// Declaration order is part of the contract: the categories rely on positions 0 to 11.
enum class McpErrorKind : std::uint8_t {
  Transport,                        // "MCP transport error: "
  ConnectionError,                  // "MCP connection error: "
  Protocol,                         // "MCP protocol error: "
  ProtocolError,                    // "MCP protocol error: "
  Http,                             // "MCP HTTP error: status="
  Serialization,                    // "MCP serialization error: "
  SerializationError,               // "MCP serialization error: "
  JsonRpc,                          // "MCP JSON-RPC error: code="
  ToolNotFound,                     // "MCP tool not found: "
  ToolExecutionError,               // "MCP tool execution error: "
  Timeout,                          // "MCP operation timed out after <n>ms"
  TimeoutDuration,                  // "MCP operation timed out after <duration>"
  NotConnected,                     // "MCP client is not connected"
  RequestCancelled,
  SchemaValidation,
  ElicitationTimeout,
  TransportRebound,
  UnsupportedProtocolVersion,
  MissingRequiredClientCapability,
  ResourceNotFound,
};

// "transport", "connection", "protocol", "http_status", "timeout" or "other".
std::string_view mcp_error_category(McpErrorKind kind) noexcept;

}  // namespace rudivir::mcp
