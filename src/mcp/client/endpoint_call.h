// A one-shot MCP tool call for callers that know a service only by its endpoint text:
// open a fresh transport from the endpoint, run the handshake, call one tool, release
// everything. Nothing is shared between calls.
//
// Endpoints: "stdio://cmd/arg..." or "stdio:cmd/arg..." (split at every "/", empty
// pieces dropped; the command is checked against the default launcher allowlist), or an
// "http://" / "https://" server URL (admitted under AllowInternalUnicastAndLoopback).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/value.h"
#include "mcp/error.h"

namespace rudivir::mcp {

// `timeout_seconds` bounds each request of the call. Errors: ConnectionError "invalid
// stdio endpoint: <endpoint>" / "unsupported MCP service endpoint scheme: <endpoint>",
// the launcher's and transports' own errors, the handshake's, Timeout, and the tool
// errors as McpClientSession::call_tool maps them.
boost::asio::awaitable<std::expected<core::Value, McpError>> call_tool_at_endpoint(std::uint64_t timeout_seconds,
                                                                                   core::Value arguments,
                                                                                   std::string endpoint,
                                                                                   std::string tool_name);

}  // namespace rudivir::mcp
