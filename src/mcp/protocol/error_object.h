// The JSON-RPC error object the MCP server writes for each McpError: the wire code,
// message and data of every kind (these messages are the wire forms, not the kinds'
// display texts).
//
//   mcp_error_to_jsonrpc_error(McpError::tool_execution_error("T"))
//     // {code -32000, "tool execution error: T"}
#pragma once

#include "mcp/error.h"
#include "mcp/protocol/jsonrpc.h"

namespace rudivir::mcp {

JsonRpcError mcp_error_to_jsonrpc_error(McpError error);

}  // namespace rudivir::mcp
