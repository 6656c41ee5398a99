/*
 * Carries text to WebSocket connections over two paths: a byte-bounded queue per connection,
 * filled through the registry by id, and a shared broadcast ring that receivers filter by sender.
 * Both signal one wake channel, so a single writer coroutine drains whatever is ready and sleeps
 * when neither has anything. The registry holds the sender; dropping its last copy retires the
 * queue, which is how unregistering ends a writer. Routes run a reader and a writer per socket,
 * while WsSession and WsOutbound offer the same life cycle to a caller that moves the text itself.
 */
#include "orlan/ws_broadcaster.h"

#include "core/async/channel.h"
#include "core/log.h"
#include "core/uuid.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace rudivir::orlan {

namespace internal {
// State shared by the sending and receiving halves. `mu` guards the items, the byte count and the
// three flags. The flags go from false to true and are not reset, so a retired queue stays
// retired.
struct OutboundCore {
  std::mutex mu;
  std::deque<std::string> items;
  std::size_t pending_bytes = 0;
  bool senders_gone = false;
  bool overflowed = false;
  bool receiver_gone = false;
  std::shared_ptr<core::async::Channel<char>> wake = std::make_shared<core::async::Channel<char>>(1);

  // A full channel is fine to ignore: one waiting token is enough, because the receiver drains the
  // whole queue after a wake-up, not one item per token.
  void signal() { (void)wake->try_send('x'); }
};
}  // namespace internal

// Copies of a WsSender share one Guard, so its destructor runs when the last copy goes and marks
// the queue as having no senders.
struct WsSender::Guard {
  explicit Guard(std::shared_ptr<internal::OutboundCore> c) : core(std::move(c)) {}
  ~Guard() {
    {
      std::lock_guard lock(core->mu);
      core->senders_gone = true;
    }
    // Wakes a receiver that may be asleep on an empty queue; otherwise it would not notice that
    // the senders are gone. It runs after the lock is released, so the woken side need not wait
    // for it.
    core->signal();
  }
  std::shared_ptr<internal::OutboundCore> core;
};

WsSender::Push WsSender::push(std::string text) const {
  // A WsSender without a guard belongs to no queue and reports Closed.
  if (!guard_) return Push::Closed;
  auto& core = *guard_->core;
  {
    std::lock_guard lock(core.mu);
    if (core.receiver_gone || core.overflowed) return Push::Closed;
    // Reaching the limit exactly is accepted; one byte more overflows. An overflow drops the new
    // text and the whole backlog, and later pushes return Closed.
    if (core.pending_bytes + text.size() > kMaxPendingOutboundBytes) {
      core.overflowed = true;
      core.items.clear();
      core.pending_bytes = 0;
    } else {
      // The size is added before the move below, which may leave `text` empty.
      core.pending_bytes += text.size();
      core.items.push_back(std::move(text));
    }
  }
  core.signal();
  // Read again under the lock because another thread may have overflowed the queue since the first
  // block. This text was then discarded with the rest, so Queued would be untrue.
  std::lock_guard lock(core.mu);
  return core.overflowed ? Push::Overflow : Push::Queued;
}

WsOutbound::~WsOutbound() {
  // A null core, as a move leaves behind, has no queue to mark.
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  core_->receiver_gone = true;
}

namespace {
// Takes the whole backlog at once and has three answers: nullopt when the queue is retired, an
// empty vector when nothing is waiting yet, otherwise the texts in push order. Callers must not
// treat empty as the end.
std::optional<std::vector<std::string>> take_pending(internal::OutboundCore& core) {
  std::lock_guard lock(core.mu);
  if (core.overflowed) return std::nullopt;
  // Tested before senders_gone, so texts queued before the last sender went are still delivered;
  // the call after that reports the end.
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

// True when the queue is empty and still live. A retired queue is not idle, which sends
// handler_reader down the registry path, where the lookup fails and ends it.
bool WsOutbound::idle() const {
  std::lock_guard lock(core_->mu);
  return core_->items.empty() && !core_->overflowed && !core_->senders_gone && !core_->receiver_gone;
}

struct WsOutbound::Broadcasts {
  Broadcasts(Broadcast<WsBroadcastMessage>::Receiver r, std::string id) : rx(std::move(r)), connection_id(std::move(id)) {}
  Broadcast<WsBroadcastMessage>::Receiver rx;
  std::string connection_id;
  bool ring_closed = false;

  // Every broadcast already in the ring: own ones dropped, lags passed over.
  void take(std::vector<std::string>& out) {
    while (!ring_closed) {
      auto msg = rx.try_receive_shared();
      if (!msg) {
        // A lag means the ring overwrote messages this receiver had not read; the next call
        // resumes with what is still there.
        if (msg.error().kind == BroadcastRecvError::Kind::Lagged) continue;
        // Remembered so that a closed ring is not polled again. Pushed texts keep flowing through
        // wait_next after that.
        ring_closed = msg.error().kind == BroadcastRecvError::Kind::Closed;
        return;
      }
      if ((*msg)->sender_id != connection_id) out.push_back((*msg)->content);
    }
  }
};

// wait_next sleeps on this queue's own wake channel, so the receiver should be subscribed with
// wake_channel(), as WsSession::connect does, or a broadcast would not wake it.
void WsOutbound::attach_broadcasts(Broadcast<WsBroadcastMessage>::Receiver receiver, std::string connection_id) {
  broadcasts_ = std::make_shared<Broadcasts>(std::move(receiver), std::move(connection_id));
}

// Does not wait. Pushed texts come first, then broadcasts; a retired queue returns nullopt without
// looking at the ring.
std::optional<std::vector<std::string>> WsOutbound::drain() {
  auto ready = take_pending(*core_);
  if (!ready) return ready;
  if (broadcasts_) broadcasts_->take(*ready);
  return ready;
}

std::shared_ptr<core::async::Channel<char>> WsOutbound::wake_channel() const { return core_->wake; }

// Loops until there is text or the queue is retired. A wake-up can yield nothing, for instance
// when the sole new broadcast was this connection's own, and then it sleeps again.
boost::asio::awaitable<std::optional<std::vector<std::string>>> WsOutbound::wait_next() {
  auto core = core_;  // this object may move while suspended
  auto broadcasts = broadcasts_;
  for (;;) {
    auto ready = take_pending(*core);
    if (!ready) co_return ready;
    if (broadcasts) broadcasts->take(*ready);
    if (!ready->empty()) co_return ready;
    // A token sent between the drain above and this wait stays in the channel, so the wait returns
    // at once and no text is left behind.
    auto waiting = core->wake->receive();
    auto woken = co_await std::move(waiting);
    if (!woken) co_return std::nullopt;
  }
}

// Both halves share one core. The caller must move the sender on, usually into the registry, and
// keep no copy, or unregistering will not retire the queue.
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

// Registering an id again replaces its sender. The old one then goes out of scope, which retires
// the earlier queue and ends its writer.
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
  // Holds the sender past the callback, so the Guard destructor, which takes the queue's mutex and
  // signals, runs outside the registry call. An unknown id is a no-op, so repeated calls are
  // harmless.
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

// Pushes one copy of the text from inside the registry lookup. NotFound means no such id; Closed
// covers both a retired queue and an overflow.
std::expected<void, WsSendError> WsBroadcaster::send_to(std::string_view connection_id, std::string_view content) const {
  WsSender::Push result = WsSender::Push::Closed;
  bool found = registry_->find_shared(connection_id, [&](const std::string&, const WsSender& s) {
    result = s.push(std::string(content));
  });
  if (!found) return std::unexpected(WsSendError{WsSendError::Kind::NotFound, std::string(connection_id)});
  if (result == WsSender::Push::Overflow) {
    RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_orlan::server",
                "WebSocket connection fell too far behind; closing it", {"connection_id", connection_id});
    // Done after the lookup has returned, since this needs the shard exclusively. Later sends to
    // the id then report NotFound unless it is registered again.
    unregister_connection(connection_id);
  }
  if (result != WsSender::Push::Queued)
    return std::unexpected(WsSendError{WsSendError::Kind::Closed, std::string(connection_id)});
  return {};
}

bool WsBroadcaster::has_connection(std::string_view connection_id) const { return registry_->contains(connection_id); }

std::size_t WsBroadcaster::connection_count() const { return registry_->size(); }

// The sender's own connection is not skipped here: the message goes into the ring once and
// receivers drop those whose sender_id is their own.
std::size_t WsBroadcaster::broadcast(std::string_view sender_id, std::string_view content) const {
  return channel_.send(WsBroadcastMessage{std::string(sender_id), std::string(content)});
}

namespace {

// The writing half of a connection. Pushed frames and broadcasts signal one wake channel;
// after each wake-up everything ready goes out in one write. Broadcasts are taken a bounded
// number at a time so pushed frames are not starved behind a long burst, and are shared
// with the other receivers, never copied. Ends when the push path is retired, the
// broadcast closes, a write fails, or `stop` (when given) is set.
boost::asio::awaitable<void> write_loop(http::WebSocket& ws, WsOutbound& outbound,
                                        Broadcast<WsBroadcastMessage>::Receiver& rx,
                                        const std::shared_ptr<core::async::Channel<char>>& wake,
                                        const std::string& connection_id, const std::atomic<bool>* stop) {
  constexpr int kBurst = 64;
  std::vector<std::shared_ptr<const WsBroadcastMessage>> shared;
  std::vector<std::string_view> frames;
  while (stop == nullptr || !stop->load()) {
    auto ready = outbound.try_next();
    if (!ready) break;  // unregistered, replaced or overflowed
    // Must outlive the send below, because `frames` holds views into these strings. `shared` does
    // the same for broadcast contents.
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
      // Set for own messages too. After 64 of them there is nothing to write, yet the ring may
      // hold more, so the loop must go round again and not sleep.
      progressed = true;
      if ((*msg)->sender_id == connection_id) continue;
      frames.push_back((*msg)->content);
      shared.push_back(std::move(*msg));
    }
    if (!frames.empty()) {
      auto sent = ws.send_texts(frames);
      if (!co_await std::move(sent)) break;
    }
    // Tested after the write, so messages taken before the ring closed still go out.
    if (closed) break;
    if (progressed) continue;
    // Reached when neither path produced anything. A signal raised since those checks is still in
    // the channel and ends the wait at once.
    auto waiting = wake->receive();
    auto woken = co_await std::move(waiting);
    if (!woken) break;
  }
}

boost::asio::awaitable<void> read_loop(http::WebSocket ws, WsContext ctx, WsMessageHandler handler) {
  for (;;) {
    auto msg = co_await ws.read();
    // The outer test catches a broken connection, the inner one a peer that closed; both end the
    // reader.
    if (!msg || !*msg) break;
    if (handler) {
      auto handled = handler(ctx, std::move(**msg));
      co_await std::move(handled);
    }
  }
  // The peer is gone: retire the push path, which ends the writer.
  ctx.broadcaster.unregister_connection(ctx.connection_id);
}

// Runs the reader as a separate coroutine and the writer in this one. The registry gets the
// connection's sender, so whichever side unregisters the id retires the queue and lets write_loop
// return.
boost::asio::awaitable<void> connection(http::WebSocket ws, WsMessageHandler handler, std::shared_ptr<EventBus> events,
                                        WsBroadcaster hub) {
  auto id = core::Uuid::new_v4();
  // Nothing is registered yet, so there is nothing to undo.
  if (!id) co_return;
  std::string connection_id = id->hyphenated();
  auto [sender, outbound] = ws_outbound_queue();
  hub.register_connection(connection_id, std::move(sender));
  auto wake = outbound.wake_channel();
  auto rx = hub.subscribe(wake);
  WsContext ctx{connection_id, hub, std::move(events)};
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, read_loop(ws, ctx, std::move(handler)), boost::asio::detached);

  auto writing = write_loop(ws, outbound, rx, wake, connection_id, nullptr);
  co_await std::move(writing);
  hub.unregister_connection(connection_id);
  // Makes the reader's pending read fail when the writer ended first, so the detached coroutine
  // can finish.
  ws.abort();
}

// What the reader tells the writer and the connection task.
struct ConnectionEnd {
  std::atomic<bool> reader_done{false};
  // Capacity one lets the reader post its end before the connection task waits for it; the token
  // is kept until then.
  std::shared_ptr<core::async::Channel<int>> done = std::make_shared<core::async::Channel<int>>(1);
};

// `outbound` is a plain pointer into handler_connection's frame. It stays valid because that
// coroutine waits on `done` before it returns, and this one posts `done` last.
boost::asio::awaitable<void> handler_reader(http::WebSocket ws, std::string id, std::shared_ptr<const WsHandlers> handlers,
                                            WsBroadcaster hub, std::shared_ptr<ConnectionEnd> end,
                                            std::shared_ptr<core::async::Channel<char>> wake, const WsOutbound* outbound) {
  for (;;) {
    auto reading = ws.read();
    auto msg = co_await std::move(reading);
    if (!msg || !*msg) break;
    if (!handlers->on_message) continue;
    // One message at a time: the next is read once this one's reply is queued.
    auto handling = handlers->on_message(id, std::move(**msg));
    auto reply = co_await std::move(handling);
    if (!reply) continue;
    // With nothing queued for the writer the reply goes out from here, in order behind
    // whatever the writer is sending: no copy, no lookup, no hand-over to the writer. A
    // connection no longer registered has no sender left, so it is not idle.
    if (outbound->idle()) {
      const std::string_view text = *reply;
      auto sent = ws.send_texts(std::span<const std::string_view>(&text, 1));
      if (!co_await std::move(sent)) break;
      continue;
    }
    if (!hub.send_to(id, *reply)) break;
  }
  // The flag must be set before the wake-up, or the writer could wake, find it still false and go
  // back to sleep.
  end->reader_done.store(true);
  (void)wake->try_send('x');
  (void)end->done->try_send(1);
}

// Order matters: register, run on_connect, subscribe, start the reader, write until one half ends,
// abort, wait for the reader, then on_disconnect. on_message therefore does not overlap the other
// two callbacks for a connection.
boost::asio::awaitable<void> handler_connection(http::WebSocket ws, std::shared_ptr<const WsHandlers> handlers,
                                                WsBroadcaster hub, WsConnectInfo info) {
  auto uuid = core::Uuid::new_v4();
  if (!uuid) co_return;
  const std::string id = uuid->hyphenated();
  auto [sender, outbound] = ws_outbound_queue();
  hub.register_connection(id, std::move(sender));
  if (handlers->on_connect) {
    auto connecting = handlers->on_connect(id, std::move(info));
    auto welcome = co_await std::move(connecting);
    // Queued, not written: the writer has not started. Texts that others pushed to this id during
    // on_connect are ahead of it.
    if (welcome) (void)hub.send_to(id, *welcome);
  }
  // Subscribed only now: broadcasts made while on_connect ran are not this connection's.
  auto wake = outbound.wake_channel();
  auto rx = hub.subscribe(wake);
  auto end = std::make_shared<ConnectionEnd>();
  auto ex = co_await boost::asio::this_coro::executor;
  // The reader ends before the writer lets go of the queue: the connection waits for it below.
  boost::asio::co_spawn(ex, handler_reader(ws, id, handlers, hub, end, wake, &outbound), boost::asio::detached);

  auto writing = write_loop(ws, outbound, rx, wake, id, &end->reader_done);
  co_await std::move(writing);
  // Whichever half ended first, the other goes too: the reader sees the socket fail.
  ws.abort();
  // Waits until the reader is done with `outbound` and no message handler is still running.
  auto finishing = end->done->receive();
  (void)co_await std::move(finishing);
  if (handlers->on_disconnect) {
    auto leaving = handlers->on_disconnect(id, "disconnected");
    co_await std::move(leaving);
  }
  hub.unregister_connection(id);
}

bool visible_text(std::string_view v) {
  for (char c : v) {
    // The cast matters where char is signed: byte 0xE9 would be negative, and as unsigned it is
    // plainly above 0x7E. Tab is the one control character let through.
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return false;
  }
  return true;
}

}  // namespace

// Keeps headers with printable ASCII values, under lower-case names, so "User-Agent" is found as
// "user-agent". Others are skipped, and origin, host and user_agent stay empty when their header
// is absent.
WsConnectInfo WsConnectInfo::from_headers(const http::Headers& headers) {
  WsConnectInfo info;
  for (const auto& [name, value] : headers) {
    if (!visible_text(value)) continue;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // try_emplace keeps the first value for a name; later duplicates, including those that differ
    // just in case, are ignored.
    info.headers.try_emplace(std::move(lower), value);
  }
  auto pick = [&](const char* name) -> std::optional<std::string> {
    auto it = info.headers.find(name);
    return it == info.headers.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  info.origin = pick("origin");
  info.host = pick("host");
  info.user_agent = pick("user-agent");
  return info;
}

http::Router build_websocket_route(std::string_view path, std::shared_ptr<const WsHandlers> handlers,
                                   WsBroadcaster broadcaster) {
  http::Router r;
  r.get(path, [handlers = std::move(handlers), broadcaster](http::Request req) -> boost::asio::awaitable<http::Response> {
    // Captured before the handshake completes: the session sees no request. The session and
    // the answer share the one record.
    auto opening = std::make_shared<WsRouteOpening>(
        WsRouteOpening{handlers, broadcaster, WsConnectInfo::from_headers(req.headers)});
    if (const auto* claims = req.extensions.get<auth::JwtClaims>()) opening->info.claims = *claims;
    http::Response answer = http::websocket_upgrade(req, [opening](http::WebSocket ws) {
      return handler_connection(std::move(ws), opening->handlers, opening->broadcaster, opening->info);
    });
    // Attached to accepted upgrades alone; a refused handshake returns without the record.
    if (answer.status == 101) answer.extensions.insert_shared(std::move(opening));
    co_return answer;
  });
  return r;
}

WsSession::WsSession(std::string id, std::shared_ptr<const WsHandlers> handlers, WsBroadcaster broadcaster)
    : connection_id_(std::move(id)), handlers_(std::move(handlers)), broadcaster_(std::move(broadcaster)) {}

// Opens a connection without a socket: the caller gets the session, the receiving half and the
// texts to send first. It subscribes before on_connect, unlike the socket route, so broadcasts
// made while that callback runs are included.
boost::asio::awaitable<WsSession::Opened> WsSession::connect(std::string connection_id,
                                                             std::shared_ptr<const WsHandlers> handlers,
                                                             WsBroadcaster broadcaster, WsConnectInfo info) {
  auto [sender, outbound] = ws_outbound_queue();
  broadcaster.register_connection(connection_id, std::move(sender));
  outbound.attach_broadcasts(broadcaster.subscribe(outbound.wake_channel()), connection_id);
  std::vector<std::string> welcome;
  if (handlers && handlers->on_connect) {
    auto connecting = handlers->on_connect(connection_id, std::move(info));
    auto text = co_await std::move(connecting);
    if (text) welcome.push_back(std::move(*text));
  }
  // The on_connect text is already first; texts pushed meanwhile follow, then broadcasts. If the
  // queue was retired in the meantime, the welcome holds just that text.
  if (auto pending = outbound.drain()) {
    for (auto& t : *pending) welcome.push_back(std::move(t));
  }
  co_return Opened{WsSession(std::move(connection_id), std::move(handlers), std::move(broadcaster)), std::move(outbound),
                   std::move(welcome)};
}

// Hands the reply back to the caller and does not queue it, so the result has at most one text.
// The session must outlive the awaitable, which reads its members.
boost::asio::awaitable<std::vector<std::string>> WsSession::receive(std::string text) const {
  std::vector<std::string> out;
  if (!handlers_ || !handlers_->on_message) co_return out;
  auto handling = handlers_->on_message(connection_id_, std::move(text));
  auto reply = co_await std::move(handling);
  if (reply) out.push_back(std::move(*reply));
  co_return out;
}

// on_disconnect runs first, while the id may still be registered; unregistering then retires the
// queue and ends a pending wait_next.
boost::asio::awaitable<void> WsSession::disconnect() const {
  if (handlers_ && handlers_->on_disconnect) {
    auto leaving = handlers_->on_disconnect(connection_id_, "disconnected");
    co_await std::move(leaving);
  }
  broadcaster_.unregister_connection(connection_id_);
}

http::Router build_websocket_route(std::string_view path, WsMessageHandler handler, std::shared_ptr<EventBus> events,
                                   WsBroadcaster broadcaster) {
  http::Router r;
  r.get(path, [handler = std::move(handler), events = std::move(events),
               broadcaster](http::Request req) -> boost::asio::awaitable<http::Response> {
    // The session lambda is not a coroutine itself: it passes its captures by value to connection,
    // whose frame keeps its own copies after the request is gone.
    co_return http::websocket_upgrade(req, [handler, events, broadcaster](http::WebSocket ws) {
      return connection(std::move(ws), handler, events, broadcaster);
    });
  });
  return r;
}

}  // namespace rudivir::orlan
