// SseTransport: the MCP client transport that POSTs every message to the server's
// message endpoint (the base URL without trailing "/", then "/message") and reads the
// reply from that POST's own response, as an event stream or, when the response holds
// no `message` event, as a plain body. No session id, no protocol-version header, no
// resumption. Built with the same URL check and clients as the HTTP transport; copies
// share the client; sends are independent. Every error text is masked of URL
// credentials.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "mcp/error.h"
#include "mcp/protocol/jsonrpc.h"

namespace rudivir::mcp {

class SseTransport {
 public:
  // Base URL checked under RefusePrivate; guarded client.
  static std::expected<SseTransport, McpError> guarded(std::string_view base_url);
  // Base URL checked under AllowInternalUnicastAndLoopback; trusted client.
  static std::expected<SseTransport, McpError> trusted(std::string_view base_url);

  // Sends one serialized JSON-RPC message and returns the reply text (empty for a
  // message that awaits no reply).
  boost::asio::awaitable<std::expected<std::string, McpError>> send(std::string message,
                                                                    JsonRpcMessageClass message_class) const;
  // As above, classifying the message itself.
  boost::asio::awaitable<std::expected<std::string, McpError>> send(std::string message) const;

  // Where every message is posted.
  const std::string& message_url() const noexcept;

  struct State;

 private:
  explicit SseTransport(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace rudivir::mcp
