// The fan-out hub of one WebSocket route: a registry of live connections, each with its own
// outbound queue, and one broadcast channel every connection of the route listens to.
//
//   auto hub = WsBroadcaster::create(256).value();
//   hub.send_to("conn-1", "hi");        // WsSendError NotFound / Closed
//   hub.broadcast("conn-1", "to all");  // receivers reached; the sender's own task skips it
//
// Pushing never blocks. A connection whose pending frames pass 8 MiB is unregistered, which
// closes its queue, and its route closes the socket.
#pragma once

#include "auth/jwt.h"
#include "core/sharded_map.h"
#include "orlan/broadcast.h"
#include "orlan/events.h"
#include "orlan/router.h"
#include "orlan/websocket.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rudivir::orlan {

inline constexpr std::size_t kMaxPendingOutboundBytes = 8u << 20;

struct WsBroadcastMessage {
  std::string sender_id;
  std::string content;
};
using WsMessage = WsBroadcastMessage;

struct WsSendError {
  enum class Kind : std::uint8_t { NotFound, Closed };
  Kind kind;
  std::string connection_id;
  // "connection_id not found in registry: {}" / "connection channel closed: {}".
  std::string message() const;
};

namespace internal {
struct OutboundCore;
}

// A sending end of a connection's outbound queue; copies share it, and the queue closes when
// the last copy is gone.
class WsSender {
 public:
  enum class Push : std::uint8_t { Queued, Closed, Overflow };
  Push push(std::string text) const;

 private:
  friend std::pair<WsSender, class WsOutbound> ws_outbound_queue();
  struct Guard;
  std::shared_ptr<Guard> guard_;
};

// The receiving end; with attach_broadcasts also the connection's broadcast subscription,
// whose messages of other connections come out after the queued texts.
class WsOutbound {
 public:
  WsOutbound(WsOutbound&&) noexcept = default;
  WsOutbound& operator=(WsOutbound&&) noexcept = default;
  ~WsOutbound();
  // The next non-empty frame list; nothing once every sending end is gone (or the queue
  // overflowed). Broadcasts lost to a lag are passed over; a closed ring is no longer waited for.
  boost::asio::awaitable<std::optional<std::vector<std::string>>> wait_next();
  // Takes the route's broadcasts as well, skipping those sent as `connection_id`. The
  // receiver must signal wake_channel().
  void attach_broadcasts(Broadcast<WsBroadcastMessage>::Receiver receiver, std::string connection_id);
  // Everything ready now, queued texts first, without waiting: the frames (maybe none), or
  // nothing once the queue is closed and empty.
  std::optional<std::vector<std::string>> drain();
  // The same without waiting: the pending frames (empty when none are pending), or nothing
  // once every sending end is gone (or the queue overflowed).
  std::optional<std::vector<std::string>> try_next();
  // Nothing is queued and the queue is open: a frame written now straight to the socket
  // lands after everything pushed before.
  bool idle() const;
  // The one-token channel signalled whenever frames arrive or the senders go; a broadcast
  // receiver subscribed with it wakes the same waiter.
  std::shared_ptr<core::async::Channel<char>> wake_channel() const;

 private:
  friend std::pair<WsSender, WsOutbound> ws_outbound_queue();
  struct Broadcasts;
  explicit WsOutbound(std::shared_ptr<internal::OutboundCore> core) : core_(std::move(core)) {}
  std::shared_ptr<internal::OutboundCore> core_;
  std::shared_ptr<Broadcasts> broadcasts_;
};

std::pair<WsSender, WsOutbound> ws_outbound_queue();

class WsBroadcaster {
 public:
  // Errors: a capacity below 1.
  static std::expected<WsBroadcaster, std::string> create(std::size_t capacity);

  // A cheap shared handle: every clone works on the same registry and channel.
  void register_connection(std::string_view connection_id, WsSender sender) const;
  void unregister_connection(std::string_view connection_id) const;
  Broadcast<WsBroadcastMessage>::Receiver subscribe() const;
  // A receiver that signals `wake` (see WsOutbound::wake_channel).
  Broadcast<WsBroadcastMessage>::Receiver subscribe(std::shared_ptr<core::async::Channel<char>> wake) const;
  std::expected<void, WsSendError> send_to(std::string_view connection_id, std::string_view content) const;
  bool has_connection(std::string_view connection_id) const;
  std::size_t connection_count() const;
  std::size_t broadcast(std::string_view sender_id, std::string_view content) const;

 private:
  using Registry = core::ShardedMap<std::string, WsSender>;
  WsBroadcaster(std::size_t capacity) : channel_(capacity), registry_(std::make_shared<Registry>()) {}
  mutable Broadcast<WsBroadcastMessage> channel_;
  std::shared_ptr<Registry> registry_;
};

// What the upgrade request said: three headers by name, and every header (lower-case name,
// the first value, values of visible ASCII or tabs only); and the claims the authentication
// layers verified for it, when a JWT layer ran.
struct WsConnectInfo {
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::optional<std::string> user_agent;
  std::map<std::string, std::string> headers;
  std::optional<auth::JwtClaims> claims;

  static WsConnectInfo from_headers(const http::Headers& headers);
};

// The callbacks of one route, shared by all its connections; each is optional. A returned
// text is the welcome (on_connect) or the reply (on_message); on_disconnect gets
// "disconnected".
struct WsHandlers {
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string connection_id, WsConnectInfo info)>
      on_connect;
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string connection_id, std::string message)>
      on_message;
  std::function<boost::asio::awaitable<void>(std::string connection_id, std::string status)> on_disconnect;
};

// A WebSocket route's connection model for callers that own the socket themselves (the ASGI
// bridge): the same registry and broadcasts as native connections, frames handed back.
class WsSession {
 public:
  struct Opened;
  // Registers the connection, subscribes it (before on_connect, so broadcasts made while
  // on_connect runs are kept), runs on_connect; the welcome list is its text then whatever
  // is already pending.
  static boost::asio::awaitable<Opened> connect(std::string connection_id, std::shared_ptr<const WsHandlers> handlers,
                                                WsBroadcaster broadcaster, WsConnectInfo info);
  // The reply of on_message as the only frame, or none.
  boost::asio::awaitable<std::vector<std::string>> receive(std::string text) const;
  // Runs on_disconnect, then removes the connection, which ends a waiting wait_next.
  boost::asio::awaitable<void> disconnect() const;
  const std::string& connection_id() const noexcept { return connection_id_; }

 private:
  WsSession(std::string id, std::shared_ptr<const WsHandlers> handlers, WsBroadcaster broadcaster);
  std::string connection_id_;
  std::shared_ptr<const WsHandlers> handlers_;
  WsBroadcaster broadcaster_;
};

// What a connection's message handler sees.
struct WsContext {
  std::string connection_id;
  WsBroadcaster broadcaster;
  std::shared_ptr<EventBus> events;  // may be null
};
using WsMessageHandler = std::function<boost::asio::awaitable<void>(const WsContext&, std::string message)>;

// The router of one WebSocket route: each connection gets a fresh id and an outbound queue
// registered in `broadcaster`, forwards broadcasts of other connections, drains its queue and
// hands every inbound message to `handler`; it unregisters on disconnect.
http::Router build_websocket_route(std::string_view path, WsMessageHandler handler, std::shared_ptr<EventBus> events,
                                   WsBroadcaster broadcaster);
// The route of the callback model: welcome first, replies in order, broadcasts of other
// connections, on_disconnect once the connection ends, then the connection is removed.
// Its upgrade answer also carries a WsRouteOpening, for callers that own the socket.
http::Router build_websocket_route(std::string_view path, std::shared_ptr<const WsHandlers> handlers,
                                   WsBroadcaster broadcaster);

// What a callback-model route's upgrade answer carries beside the session: the route the
// router chose and the connect info it captured behind the application's layers. The ASGI
// bridge opens its WsSession from it, so its connections pass the same router and layers.
struct WsRouteOpening {
  std::shared_ptr<const WsHandlers> handlers;
  WsBroadcaster broadcaster;
  WsConnectInfo info;
};

struct WsSession::Opened {
  WsSession session;
  WsOutbound outbound;
  std::vector<std::string> welcome;
};

}  // namespace rudivir::orlan
