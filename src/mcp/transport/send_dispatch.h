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
#include "mcp/protocol/jsonrpc.h"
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
// The same for a message whose class the caller knows (it wrote it): the text is not
// read again to find it. The SSE transport takes no class.
PendingSend mcp_send_dispatch(const McpTransport& transport, std::string message, JsonRpcMessageClass message_class);

// Buffers of long messages kept by the stdio and HTTP transports across calls (see
// StdioTransport::take_buffer); the SSE transport keeps none.
std::string mcp_take_buffer(const McpTransport& transport, std::size_t bytes);
void mcp_recycle_buffer(const McpTransport& transport, std::string buffer);

}  // namespace rudivir::mcp
