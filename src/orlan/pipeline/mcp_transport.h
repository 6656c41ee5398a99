// The names the MCP server's transport setting accepts.
#pragma once

#include "orlan/orlan_error.h"

#include <cstdint>
#include <expected>
#include <string_view>

namespace rudivir::orlan::pipeline {

enum class McpTransportKind : std::uint8_t { Stdio, Sse, Http };

// "stdio", "sse" or "http" in any case; anything else is an invalid-input error naming the
// lower-cased text in double quotes.
std::expected<McpTransportKind, OrlanError> parse_mcp_transport(std::string_view name);

}  // namespace rudivir::orlan::pipeline
