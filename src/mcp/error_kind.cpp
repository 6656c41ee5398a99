/*
 * Maps an error kind to its category text in one switch, where paired kinds share a label and a
 * kind without its own case, such as JsonRpc, falls through to "other".
 */
#include "mcp/error_kind.h"

namespace rudivir::mcp {

std::string_view mcp_error_category(McpErrorKind kind) noexcept {
  switch (kind) {
    case McpErrorKind::Transport: return "transport";
    case McpErrorKind::ConnectionError: return "connection";
    case McpErrorKind::Protocol:
    case McpErrorKind::ProtocolError: return "protocol";
    case McpErrorKind::Http: return "http_status";
    case McpErrorKind::Timeout:
    case McpErrorKind::TimeoutDuration: return "timeout";
    default: return "other";
  }
}

}  // namespace rudivir::mcp
