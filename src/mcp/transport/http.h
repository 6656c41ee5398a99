// HttpTransport: the client side of MCP over streamable HTTP. Each message goes out
// as the body of one POST to the server's endpoint; the reply comes back as a JSON
// body or on an event stream of that POST's response. Across messages the transport
// keeps the server's session id and the negotiated protocol version and sends both
// back as headers; a reply stream that breaks before the reply arrived is resumed
// with GET requests carrying the last event id seen.
//
// Built only through the checked constructors below (URL check plus guarded or
// trusted client). Copies share one state; up to kMaxHttpInFlight sends run at once,
// each on its own exchange, and further sends wait for a place.
// Every error text is masked of URL credentials.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "mcp/error.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/url_checks.h"

namespace rudivir::mcp {

inline constexpr std::size_t kMaxHttpInFlight = 256;

class HttpTransport {
 public:
  // URL checked under RefusePrivate; guarded client; the URL kept in normalized form.
  static std::expected<HttpTransport, McpError> guarded(std::string_view url);
  // URL checked under AllowInternalUnicastAndLoopback; trusted client; the URL kept
  // exactly as given.
  static std::expected<HttpTransport, McpError> trusted(std::string_view url);
  // URL checked under `policy`; the guarded client built for that policy; the URL
  // kept in normalized form.
  static std::expected<HttpTransport, McpError> with_policy(std::string_view url, PrivateAddressPolicy policy);

  // Sends one serialized JSON-RPC message and returns the reply text (empty for a
  // message that awaits no reply). The class comes from classify_jsonrpc_message.
  boost::asio::awaitable<std::expected<std::string, McpError>> send(std::string message,
                                                                    JsonRpcMessageClass message_class) const;
  // As above, classifying the message itself.
  boost::asio::awaitable<std::expected<std::string, McpError>> send(std::string message) const;

  // Buffers of long messages kept across sends (as StdioTransport's are): an empty text
  // whose capacity holds `bytes` when a spare one is kept (else an empty string), and the
  // hand-back of a buffer done with (a reply once read). Each send hands its request's
  // buffer back once the request is out, and reads a reply of announced size into one.
  std::string take_buffer(std::size_t bytes) const;
  void recycle_buffer(std::string buffer) const;

  std::optional<std::string> session_id() const;
  void clear_session_id() const;
  std::optional<std::string> protocol_version() const;
  const std::string& url() const noexcept;

  struct State;

 private:
  explicit HttpTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace rudivir::mcp
