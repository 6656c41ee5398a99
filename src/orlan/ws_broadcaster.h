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

#include "core/sharded_map.h"
#include "orlan/broadcast.h"
#include "orlan/events.h"
#include "orlan/router.h"
#include "orlan/websocket.h"

#include <cstdint>
#include <expected>
#include <functional>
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

// The receiving end.
class WsOutbound {
 public:
  WsOutbound(WsOutbound&&) noexcept = default;
  ~WsOutbound();
  // The next pending frames; nothing once every sending end is gone (or the queue overflowed).
  boost::asio::awaitable<std::optional<std::vector<std::string>>> wait_next();
  // The same without waiting: the pending frames (empty when none are pending), or nothing
  // once every sending end is gone (or the queue overflowed).
  std::optional<std::vector<std::string>> try_next();
  // The one-token channel signalled whenever frames arrive or the senders go; a broadcast
  // receiver subscribed with it wakes the same waiter.
  std::shared_ptr<core::async::Channel<char>> wake_channel() const;

 private:
  friend std::pair<WsSender, WsOutbound> ws_outbound_queue();
  explicit WsOutbound(std::shared_ptr<internal::OutboundCore> core) : core_(std::move(core)) {}
  std::shared_ptr<internal::OutboundCore> core_;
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

}  // namespace rudivir::orlan
