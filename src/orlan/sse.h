// Server-sent events: the frame encoding, user event-stream routes and the framework event
// stream over the platform event bus.
//
//   SseFrame{.event = "tick", .data = "1"}.encode()   // "event: tick\ndata: 1\n\n"
//   auto route = build_sse_route("/ticks", producer, 16);   // producer pushes frames to a sink
#pragma once

#include "orlan/events.h"
#include "orlan/orlan_error.h"
#include "orlan/router.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rudivir::orlan {

// How long an event stream stays silent before it sends a keep-alive comment.
inline constexpr std::chrono::milliseconds kEventStreamKeepAlive{15000};

struct SseFrame {
  std::optional<std::string> id;
  std::optional<std::string> event;
  std::optional<std::uint64_t> retry;
  std::optional<std::string> comment;
  std::string data;

  // id and event lose every CR and LF; comment and data are split into lines at CRLF, CR
  // and LF alike, so no value can start a field of its own.
  std::string encode() const;
  // The same, appended to `out`.
  void encode_to(std::string& out) const;
  // What SseFrame{.data = data}.encode() gives, appended to `out` without building the frame.
  static void encode_data(std::string& out, std::string_view data);
};

// A thread that posts the wake-ups of parked stream writers (and other posts to event loops)
// on behalf of producers whose own time is the bottleneck (one holding the interpreter
// lock): handing a wake over costs the producer a few stores, where posting to a loop asleep
// in its reactor costs it a system call. The thread starts with the first wake handed over,
// looks for more every few microseconds while wakes keep coming (sleeping in between, so it
// takes a small part of a core) and sleeps for good after a quiet moment; the destructor
// posts what is left and joins it.
class SseWakeRelay {
 public:
  SseWakeRelay();
  ~SseWakeRelay();
  SseWakeRelay(const SseWakeRelay&) = delete;
  SseWakeRelay& operator=(const SseWakeRelay&) = delete;

  // Posts `call` to `executor` from the relay's thread. The caller keeps the executor's
  // context alive until the call has run (a tracked executor does).
  void post(boost::asio::any_io_executor executor, std::move_only_function<void()> call);
  // Calls `run(arg)` on the relay's thread, soon; `arg` stays valid until then. For a post
  // whose operation is kept by the caller, so handing it over allocates nothing.
  void run_soon(void (*run)(void*), void* arg);

  struct State;
  State& state() const noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The producer's end of one event-stream response: a queue of `capacity` frames.
class SseSink {
 public:
  struct Queue;
  explicit SseSink(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  // Waits while the queue is full; false once the client is gone.
  boost::asio::awaitable<bool> send(SseFrame frame);
  // Queues the frame when there is room, without waiting; false leaves it as it was (the
  // queue is full, or closed: see closed()).
  bool try_send(SseFrame& frame);
  // Queues SseFrame{.data = data} when there is room, encoded straight into the queue; the
  // room left after it, or nothing when it was not queued (full, or closed).
  std::optional<std::size_t> try_send_data(std::string_view data);
  // Free slots now; 0 while full or once the client is gone.
  std::size_t room() const;
  // Waits while the queue is full, then says how many frames it has room for; 0 once the
  // client is gone. A sole producer that checks first never pulls more than the queue holds.
  boost::asio::awaitable<std::size_t> wait_room();
  bool closed() const;
  // From now on the wake-ups of this stream's writer are posted by `relay` rather than by
  // the producer's thread. Called by the producer before it sends.
  void relay_wakes(std::shared_ptr<SseWakeRelay> relay);
  // The producer is done: what is queued is still sent, then the stream ends. A producer
  // running elsewhere ends its stream at once this way, rather than once its coroutine's
  // end has been handed back to the connection's loop.
  void close();

  // For a route whose producer opens the stream (SseOpen::ByProducer), whose answer waits
  // for one of these: open() lets the event stream's 200 go out, with the frames queued by
  // then; refuse() sends `answer` in its place, with nothing of the stream, and ends the
  // stream. The first call decides; a producer that closes first has opened. With a relay
  // (relay_wakes), the route is told by the relay's thread.
  void open();
  void refuse(http::Response answer);
  // The same with the answer to_response() gives `error`, made (and its 5xx logged) by the
  // route, as a handler's failure is.
  void refuse(OrlanError error);

  // For a producer that is not a coroutine: told once, on the thread that freed room or
  // dropped the stream and with no lock held, after room_or_wait() armed it. It must stay
  // alive until then.
  struct RoomWaiter {
    void (*on_room)(RoomWaiter* self) = nullptr;
  };
  // The free slots now; 0 with `waiter` armed when the queue is full; nothing (and nothing
  // armed) once the client is gone. One waiter at most is armed at a time.
  std::optional<std::size_t> room_or_wait(RoomWaiter& waiter);

 private:
  std::shared_ptr<Queue> q_;
};

using SseProducer = std::function<boost::asio::awaitable<void>(http::Request, SseSink)>;

// When an event-stream route answers: at once, or once its producer has opened the stream
// or refused it (SseSink::open / refuse), so a producer that cannot start its stream
// answers with an error rather than with an empty stream.
enum class SseOpen : std::uint8_t { AtOnce, ByProducer };

// How long a route whose producer opens its stream waits for that decision before it answers
// 503 in its place; the producer then finds its stream closed.
inline constexpr std::chrono::milliseconds kSseOpenTimeout{10000};

// What a producer learns of its connection, in the request's extensions: the correlation id
// ("x-correlation-id", else "x-request-id", else a fresh UUID) and the "last-event-id" the
// client resumes from (the producer decides what to resend). Header values count only when
// they are visible ASCII or tabs.
struct SseContext {
  std::string correlation_id;
  std::optional<std::string> last_event_id;
};
SseContext sse_context(const http::Headers& headers);

// A GET route at `path` answering "text/event-stream" with the frames the producer sends, a
// keep-alive comment after `keep_alive` without a frame, and the open and end events of each
// connection. With SseOpen::ByProducer the answer waits for the producer's decision, at most
// `open_timeout` (then 503 {"error":"service unavailable"}); a client that closes its
// connection meanwhile closes the stream, so a producer not yet started never starts it.
// Errors: a capacity below 1.
std::expected<http::Router, std::string> build_sse_route(std::string_view path, SseProducer producer,
                                                         std::size_t capacity,
                                                         std::chrono::milliseconds keep_alive = kEventStreamKeepAlive,
                                                         SseOpen open = SseOpen::AtOnce,
                                                         std::chrono::milliseconds open_timeout = kSseOpenTimeout);

// GET "/events/stream": every event published on the bus after the client connected (only
// those of the `event_type` query parameter when given), one frame each named after the
// event's type and holding its JSON; a keep-alive comment after `keep_alive` of silence.
// 400 "Failed to deserialize query string..." for an undecodable query or a repeated
// `event_type`.
http::Router event_stream_router(std::shared_ptr<EventBus> bus,
                                 std::chrono::milliseconds keep_alive = kEventStreamKeepAlive);

}  // namespace rudivir::orlan
