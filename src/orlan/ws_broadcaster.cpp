#include "orlan/ws_broadcaster.h"

#include "core/async/channel.h"
#include "core/log.h"
#include "core/uuid.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>

namespace rudivir::orlan {

namespace internal {
struct OutboundCore {
  std::mutex mu;
  std::deque<std::string> items;
  std::size_t pending_bytes = 0;
  bool senders_gone = false;
  bool overflowed = false;
  bool receiver_gone = false;
  std::shared_ptr<core::async::Channel<char>> wake = std::make_shared<core::async::Channel<char>>(1);

  void signal() { (void)wake->try_send('x'); }
};
}  // namespace internal

struct WsSender::Guard {
  explicit Guard(std::shared_ptr<internal::OutboundCore> c) : core(std::move(c)) {}
  ~Guard() {
    {
      std::lock_guard lock(core->mu);
      core->senders_gone = true;
    }
    core->signal();
  }
  std::shared_ptr<internal::OutboundCore> core;
};

WsSender::Push WsSender::push(std::string text) const {
  if (!guard_) return Push::Closed;
  auto& core = *guard_->core;
  {
    std::lock_guard lock(core.mu);
    if (core.receiver_gone || core.overflowed) return Push::Closed;
    if (core.pending_bytes + text.size() > kMaxPendingOutboundBytes) {
      core.overflowed = true;
      core.items.clear();
      core.pending_bytes = 0;
    } else {
      core.pending_bytes += text.size();
      core.items.push_back(std::move(text));
    }
  }
  core.signal();
  std::lock_guard lock(core.mu);
  return core.overflowed ? Push::Overflow : Push::Queued;
}

WsOutbound::~WsOutbound() {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  core_->receiver_gone = true;
}

namespace {
std::optional<std::vector<std::string>> take_pending(internal::OutboundCore& core) {
  std::lock_guard lock(core.mu);
  if (core.overflowed) return std::nullopt;
  if (!core.items.empty()) {
    std::vector<std::string> out(std::make_move_iterator(core.items.begin()), std::make_move_iterator(core.items.end()));
    core.items.clear();
    core.pending_bytes = 0;
    return out;
  }
  if (core.senders_gone) return std::nullopt;
  return std::vector<std::string>{};
}
}  // namespace

std::optional<std::vector<std::string>> WsOutbound::try_next() { return take_pending(*core_); }

std::shared_ptr<core::async::Channel<char>> WsOutbound::wake_channel() const { return core_->wake; }

boost::asio::awaitable<std::optional<std::vector<std::string>>> WsOutbound::wait_next() {
  auto core = core_;  // this object may move while suspended
  for (;;) {
    auto ready = take_pending(*core);
    if (!ready || !ready->empty()) co_return ready;
    auto woken = co_await core->wake->receive();
    if (!woken) co_return std::nullopt;
  }
}

std::pair<WsSender, WsOutbound> ws_outbound_queue() {
  auto core = std::make_shared<internal::OutboundCore>();
  WsSender s;
  s.guard_ = std::make_shared<WsSender::Guard>(core);
  return {std::move(s), WsOutbound(core)};
}

std::string WsSendError::message() const {
  return (kind == Kind::NotFound ? "connection_id not found in registry: " : "connection channel closed: ") +
         connection_id;
}

std::expected<WsBroadcaster, std::string> WsBroadcaster::create(std::size_t capacity) {
  if (capacity < 1) return std::unexpected("WebSocket broadcaster capacity must be at least 1");
  return WsBroadcaster(capacity);
}

void WsBroadcaster::register_connection(std::string_view connection_id, WsSender sender) const {
  std::optional<WsSender> replaced;  // dropped after the shard lock is released
  registry_->with_shard_exclusive(connection_id, [&](Registry::Map& map) {
    auto it = map.find(connection_id);
    if (it == map.end()) {
      map.emplace(std::string(connection_id), std::move(sender));
    } else {
      replaced = std::move(it->second);
      it->second = std::move(sender);
    }
  });
}

void WsBroadcaster::unregister_connection(std::string_view connection_id) const {
  std::optional<WsSender> removed;
  registry_->with_shard_exclusive(connection_id, [&](Registry::Map& map) {
    auto it = map.find(connection_id);
    if (it == map.end()) return;
    removed = std::move(it->second);
    map.erase(it);
  });
}

Broadcast<WsBroadcastMessage>::Receiver WsBroadcaster::subscribe() const { return channel_.subscribe(); }

Broadcast<WsBroadcastMessage>::Receiver WsBroadcaster::subscribe(std::shared_ptr<core::async::Channel<char>> wake) const {
  return channel_.subscribe(std::move(wake));
}

std::expected<void, WsSendError> WsBroadcaster::send_to(std::string_view connection_id, std::string_view content) const {
  WsSender::Push result = WsSender::Push::Closed;
  bool found = registry_->find_shared(connection_id, [&](const std::string&, const WsSender& s) {
    result = s.push(std::string(content));
  });
  if (!found) return std::unexpected(WsSendError{WsSendError::Kind::NotFound, std::string(connection_id)});
  if (result == WsSender::Push::Overflow) {
    RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_orlan::server",
                "WebSocket connection fell too far behind; closing it", {"connection_id", connection_id});
    unregister_connection(connection_id);
  }
  if (result != WsSender::Push::Queued)
    return std::unexpected(WsSendError{WsSendError::Kind::Closed, std::string(connection_id)});
  return {};
}

bool WsBroadcaster::has_connection(std::string_view connection_id) const { return registry_->contains(connection_id); }

std::size_t WsBroadcaster::connection_count() const { return registry_->size(); }

std::size_t WsBroadcaster::broadcast(std::string_view sender_id, std::string_view content) const {
  return channel_.send(WsBroadcastMessage{std::string(sender_id), std::string(content)});
}

namespace {

boost::asio::awaitable<void> read_loop(http::WebSocket ws, WsContext ctx, WsMessageHandler handler) {
  for (;;) {
    auto msg = co_await ws.read();
    if (!msg || !*msg) break;
    if (handler) {
      auto handled = handler(ctx, std::move(**msg));
      co_await std::move(handled);
    }
  }
  // The peer is gone: retire the push path, which ends the writer.
  ctx.broadcaster.unregister_connection(ctx.connection_id);
}

boost::asio::awaitable<void> connection(http::WebSocket ws, WsMessageHandler handler, std::shared_ptr<EventBus> events,
                                        WsBroadcaster hub) {
  auto id = core::Uuid::new_v4();
  if (!id) co_return;
  std::string connection_id = id->hyphenated();
  auto [sender, outbound] = ws_outbound_queue();
  hub.register_connection(connection_id, std::move(sender));
  auto wake = outbound.wake_channel();
  auto rx = hub.subscribe(wake);
  WsContext ctx{connection_id, hub, std::move(events)};
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, read_loop(ws, ctx, std::move(handler)), boost::asio::detached);

  // Pushed frames and broadcasts signal one wake channel; after each wake-up everything
  // ready goes out in one write. Broadcasts are taken a bounded number at a time so pushed
  // frames are not starved behind a long burst, and are shared with the other receivers,
  // never copied.
  constexpr int kBurst = 64;
  std::vector<std::shared_ptr<const WsBroadcastMessage>> shared;
  std::vector<std::string_view> frames;
  for (;;) {
    auto ready = outbound.try_next();
    if (!ready) break;  // unregistered, replaced or overflowed
    const std::vector<std::string> pushed = std::move(*ready);
    shared.clear();
    frames.assign(pushed.begin(), pushed.end());
    bool progressed = !pushed.empty(), closed = false;
    for (int i = 0; i < kBurst; ++i) {
      auto msg = rx.try_receive_shared();
      if (!msg) {
        if (msg.error().kind == BroadcastRecvError::Kind::Lagged) continue;
        closed = msg.error().kind == BroadcastRecvError::Kind::Closed;
        break;
      }
      progressed = true;
      if ((*msg)->sender_id == connection_id) continue;
      frames.push_back((*msg)->content);
      shared.push_back(std::move(*msg));
    }
    if (!frames.empty()) {
      auto sent = ws.send_texts(frames);
      if (!co_await std::move(sent)) break;
    }
    if (closed) break;
    if (progressed) continue;

    auto woken = co_await wake->receive();
    if (!woken) break;
  }
  hub.unregister_connection(connection_id);
  ws.abort();
}

}  // namespace

http::Router build_websocket_route(std::string_view path, WsMessageHandler handler, std::shared_ptr<EventBus> events,
                                   WsBroadcaster broadcaster) {
  http::Router r;
  r.get(path, [handler = std::move(handler), events = std::move(events),
               broadcaster](http::Request req) -> boost::asio::awaitable<http::Response> {
    co_return http::websocket_upgrade(req, [handler, events, broadcaster](http::WebSocket ws) {
      return connection(std::move(ws), handler, events, broadcaster);
    });
  });
  return r;
}

}  // namespace rudivir::orlan
