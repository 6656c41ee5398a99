// WebSocket routes: a handler answers an upgrade request with websocket_upgrade(); the
// listener completes the handshake (permessage-deflate offered) and hands the open
// connection to the session function.
//
//   router.get("/ws", [](Request req) -> awaitable<Response> {
//     co_return websocket_upgrade(req, [](WebSocket ws) -> awaitable<void> {
//       while (auto msg = co_await ws.read()) co_await ws.send_text(**msg);
//     });
//   });
#pragma once

#include "orlan/http.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan::http {

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next text (or binary) message; nothing once the peer closed; an error text when the
  // connection broke.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read();
  // False when the connection is gone.
  boost::asio::awaitable<bool> send_text(std::string text);
  // Sends the texts in order, one uncompressed message each, in one socket write. The texts
  // must stay valid until it completes. False when the connection is gone or closing.
  boost::asio::awaitable<bool> send_texts(std::span<const std::string_view> texts);
  boost::asio::awaitable<void> close();
  // Closes from any thread without waiting (used to drop a connection that fell behind).
  void abort();

 private:
  std::shared_ptr<Impl> impl_;
};

using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocket)>;

// Carried by the response that accepts an upgrade.
struct WebSocketUpgrade {
  WebSocketSession session;
};

// The handshake answer for `request`: a 101 carrying the session, or 400 when the request is
// no WebSocket upgrade, 426 when its version is not 13.
Response websocket_upgrade(const Request& request, WebSocketSession session);

}  // namespace rudivir::orlan::http
