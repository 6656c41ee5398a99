/*
 * Routes an outgoing message, and the buffers that long messages reuse, to whichever transport the
 * variant holds. The overload without a class works one out for stdio and HTTP and passes on to
 * the overload that takes one, which picks the transport's send. The buffer functions make the
 * same choice, with nothing to keep for SSE.
 */
#include "mcp/transport/send_dispatch.h"

#include <utility>

#include "mcp/protocol/jsonrpc.h"
#include "mcp/transport/stdio.h"

namespace rudivir::mcp {
namespace {

// A member coroutine of the stdio transport holds only its `this` until it first runs,
// so the pending send keeps the transport alive itself.
PendingSend send_over_stdio(std::shared_ptr<StdioTransport> transport, std::string message,
                            JsonRpcMessageClass message_class) {
  co_return co_await transport->send(std::move(message), std::move(message_class));
}

}  // namespace

PendingSend mcp_send_dispatch(const McpTransport& transport, std::string message) {
  std::string text = std::move(message);
  // Tested before classifying, since the SSE send classifies the text itself and the message would
  // otherwise be read twice.
  if (const auto* sse = std::get_if<SseTransport>(&transport)) {
    return sse->send(std::move(text));  // posts to the server's message endpoint
  }
  // A statement of its own, because the text must be read before the call below moves it away.
  JsonRpcMessageClass message_class = classify_jsonrpc_message(text);
  return mcp_send_dispatch(transport, std::move(text), std::move(message_class));
}

PendingSend mcp_send_dispatch(const McpTransport& transport, std::string message, JsonRpcMessageClass message_class) {
  std::string text = std::move(message);
  if (const auto* sse = std::get_if<SseTransport>(&transport)) return sse->send(std::move(text));
  if (const auto* http = std::get_if<HttpTransport>(&transport)) {
    return http->send(std::move(text), std::move(message_class));
  }
  // With SSE and HTTP ruled out, the variant holds the stdio pointer; std::get would throw for
  // another alternative.
  return send_over_stdio(std::get<std::shared_ptr<StdioTransport>>(transport), std::move(text),
                         std::move(message_class));
}

std::string mcp_take_buffer(const McpTransport& transport, std::size_t bytes) {
  if (const auto* stdio = std::get_if<std::shared_ptr<StdioTransport>>(&transport)) return (*stdio)->take_buffer(bytes);
  if (const auto* http = std::get_if<HttpTransport>(&transport)) return http->take_buffer(bytes);
  return {};
}

// With SSE the buffer is simply freed on return.
void mcp_recycle_buffer(const McpTransport& transport, std::string buffer) {
  if (const auto* stdio = std::get_if<std::shared_ptr<StdioTransport>>(&transport)) {
    (*stdio)->recycle_buffer(std::move(buffer));
  } else if (const auto* http = std::get_if<HttpTransport>(&transport)) {
    http->recycle_buffer(std::move(buffer));
  }
}

}  // namespace rudivir::mcp
