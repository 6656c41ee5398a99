// The MCP client's transport, one of three kinds, and the hand-over of an outgoing
// message to it. The pending send is an awaitable that owns everything it needs: the
// message text (copied), its JSON-RPC class and a share of the transport, so the
// caller's handle may go away before the send is awaited.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/error.h"
#include "mcp/transport/http.h"
#include "mcp/transport/sse.h"

namespace rudivir::mcp {

class StdioTransport;

using McpTransport = std::variant<std::shared_ptr<StdioTransport>, HttpTransport, SseTransport>;

// The reply text (empty for a notification or a response) or the transport's error.
using PendingSend = boost::asio::awaitable<std::expected<std::string, McpError>>;

// Nothing is written until the result is awaited. The send owns `message` (a caller done
// with its text moves it in).
PendingSend mcp_send_dispatch(const McpTransport& transport, std::string message);

}  // namespace rudivir::mcp
