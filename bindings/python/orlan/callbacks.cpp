#include "callbacks.h"
#include "auth_classes.h"
#include "platform_threads.h"

#include "core/spin_pause.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/async/internal/thread_name.h"
#include "core/log.h"
#include "orlan/orlan_error.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "_rudivir::orlan";

void warn(std::string_view message, std::string error) {
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget, message, {"error", std::move(error)});
}

std::string error_text(py::error_already_set& e) { return e.what(); }

// ---- server-sent events -----------------------------------------------------------------

// What a connection gets in place of its event stream when the factory fails: the server's
// own failure, answered and logged with its detail by the route, as a handler's is.
orlan::OrlanError sse_open_failure(std::string detail) { return orlan::OrlanError::internal(std::move(detail)); }

// The iterator of one connection, or the answer to send instead when the factory raised or
// gave something that is not iterable. Runs on the SSE call queue, with the lock held.
std::expected<std::shared_ptr<PyRef>, orlan::OrlanError> open_sse_iterator(const PyRef& factory,
                                                                              const orlan::SseContext& context) {
  py::object result;
  try {
    py::dict ctx;
    ctx["correlation_id"] = to_py_str(context.correlation_id);
    ctx["last_event_id"] = context.last_event_id ? py::object(to_py_str(*context.last_event_id)) : py::object(py::none());
    result = py::handle(factory.get())(ctx);
  } catch (py::error_already_set& e) {
    return std::unexpected(sse_open_failure("SSE stream_factory raised: " + render_python_error(e.value())));
  }
  PyObject* iterator = PyObject_GetIter(result.ptr());
  if (iterator == nullptr) {
    py::error_already_set e;
    return std::unexpected(
        sse_open_failure("SSE stream_factory result is not iterable: " + render_python_error(e.value())));
  }
  return std::make_shared<PyRef>(PyRef::steal(iterator));
}

// A dict item as a frame.
orlan::SseFrame sse_frame_of_dict(py::handle item) {
  if (!PyDict_Check(item.ptr())) {
    throw_python(PyExc_TypeError, "SSE generator must yield a str or a dict with a 'data' key");
  }
  orlan::SseFrame frame;
  py::dict dict = py::reinterpret_borrow<py::dict>(item);
  if (!dict.contains("data")) throw_python(PyExc_ValueError, "SSE event dict must contain a 'data' string key");
  frame.data = argument("data", [&] { return extract_string(dict["data"]); });
  if (dict.contains("event")) frame.event = argument("event", [&] { return extract_string(dict["event"]); });
  if (dict.contains("id")) frame.id = argument("id", [&] { return extract_string(dict["id"]); });
  if (dict.contains("retry")) frame.retry = argument("retry", [&] { return extract_u64(dict["retry"]); });
  return frame;
}

// What one pull did with the stream.
struct Pulled {
  enum class Kind : std::uint8_t { Queued, Refused, End, Raised, Unmappable } kind = Kind::End;
  std::size_t room = 0;                 // Queued: the room left
  std::optional<orlan::SseFrame> held;  // Refused: the frame the queue did not take
  std::string error;                    // Raised, Unmappable: the Python error, rendered
  std::string what;                     // the same as the warnings give it
};

// Pulls the next item and queues its frame. A str, the common item, is encoded from the
// interpreter's own UTF-8 text straight into the queue. The interpreter lock is held.
Pulled pull_sse_item(PyObject* iterator, orlan::SseSink& sink) {
  PyObject* item = PyIter_Next(iterator);
  if (item == nullptr) {
    if (PyErr_Occurred() != nullptr) {
      py::error_already_set e;
      return Pulled{Pulled::Kind::Raised, 0, std::nullopt, render_python_error(e.value()), error_text(e)};
    }
    return {};
  }
  py::object held = py::reinterpret_steal<py::object>(item);
  try {
    if (PyUnicode_Check(item)) {
      const std::string_view text = extract_str(held);
      if (auto room = sink.try_send_data(text)) return Pulled{Pulled::Kind::Queued, *room, std::nullopt};
      return Pulled{Pulled::Kind::Refused, 0, orlan::SseFrame{.data = std::string(text)}};
    }
    orlan::SseFrame frame = sse_frame_of_dict(held);
    if (sink.try_send(frame)) return Pulled{Pulled::Kind::Queued, sink.room(), std::nullopt};
    return Pulled{Pulled::Kind::Refused, 0, std::move(frame)};
  } catch (py::error_already_set& e) {
    return Pulled{Pulled::Kind::Unmappable, 0, std::nullopt, render_python_error(e.value()), error_text(e)};
  }
}

// A failed pull after the first event ends the stream with a warning; the stream's 200 is out.
void warn_failed_pull(const Pulled& step) {
  if (step.kind == Pulled::Kind::Raised) warn("SSE generator raised during iteration", step.what);
  if (step.kind == Pulled::Kind::Unmappable) warn("SSE generator yielded an unmappable item", step.what);
}

constexpr std::size_t kItemsPerTurn = 64;

// The drain of one stream, a task of the SSE call queue: each turn pulls the generator item
// after item, under the one hold of the interpreter lock its worker has, while the stream has
// room. A full stream arms the drain as its room waiter, and the writer that takes the frames
// queues the next turn itself: no coroutine, post or allocation per refill. A stream whose
// client keeps up goes to the back of the queue every kItemsPerTurn items, so the other
// streams' drains take their turns. The drain holds itself while it is queued or armed.
class SseDrain final : public PyCallQueue::Task, public orlan::SseSink::RoomWaiter {
 public:
  SseDrain(std::shared_ptr<PyRef> factory, std::shared_ptr<CallPool> pools, orlan::SseContext context,
           orlan::SseSink sink, std::move_only_function<void()> done)
      : factory_(std::move(factory)), pools_(std::move(pools)), context_(std::move(context)), sink_(std::move(sink)),
        done_(std::move(done)) {
    fire = &SseDrain::fire_turn;
    on_room = &SseDrain::room_freed;
    sink_.relay_wakes(pools_->sse_wakes);
  }

  static void start(std::shared_ptr<SseDrain> drain) {
    SseDrain& d = *drain;
    d.self_ = std::move(drain);
    d.pools_->sse.submit(d);
  }

 private:
  // Runs a turn, or, when the queue ends with it unrun, drops the drain (its producer's
  // coroutine with it).
  static void fire_turn(PyCallQueue::Task* task, bool run) {
    auto* d = static_cast<SseDrain*>(task);
    std::shared_ptr<SseDrain> keep = std::move(d->self_);
    if (run) {
      d->turn(keep);
    } else if (!d->opened_) {
      d->sink_.refuse(sse_open_failure("the Python call queue ended before the stream opened"));
    }
  }

  // The writer took frames, or the stream went: the next turn queues. Called with no lock held.
  static void room_freed(orlan::SseSink::RoomWaiter* waiter) {
    auto* d = static_cast<SseDrain*>(waiter);
    d->pools_->sse.submit(*d);
  }

  void turn(std::shared_ptr<SseDrain>& keep) {
    // Once finalisation has begun nothing may call into Python: the stream ends.
    auto gil = GilAcquire::try_acquire();
    if (!gil) {
      if (!opened_) sink_.refuse(sse_open_failure("the Python interpreter is shutting down"));
      return finish();
    }
    std::size_t pulled = 0;
    if (!opened_) {
      opened_ = true;
      // A client gone (or a route that stopped waiting) before this turn: the factory is not
      // called.
      if (sink_.closed()) return finish();
      auto opened = open_sse_iterator(*factory_, context_);
      if (!opened) {
        sink_.refuse(std::move(opened.error()));
        return finish();
      }
      iterator_ = std::move(*opened);
      // A route that stopped waiting meanwhile (its bound, or its client gone) wants no item.
      if (sink_.closed()) return finish();
      // The first item decides how the stream opens, in this same turn: a generator whose
      // body fails before its first event is the server's failure, not an empty stream. The
      // head then goes out with that event.
      Pulled first = pull_sse_item(iterator_->get(), sink_);
      ++pulled;
      if (first.kind == Pulled::Kind::Raised || first.kind == Pulled::Kind::Unmappable) {
        sink_.refuse(sse_open_failure((first.kind == Pulled::Kind::Raised
                                           ? "SSE generator raised before its first event: "
                                           : "SSE generator's first item cannot be sent: ") +
                                      first.error));
        return finish();
      }
      sink_.open();
      if (first.kind == Pulled::Kind::End) return finish();
      room_ = first.room;
      if (first.kind == Pulled::Kind::Refused) {
        if (sink_.closed()) return finish();
        held_ = std::move(first.held);
      }
    }
    for (;;) {
      if (room_ == 0 || held_) {
        // Held by the drain while armed: the writer may queue the next turn at once, and
        // nothing here is touched once it is armed.
        self_ = std::move(keep);
        auto room = sink_.room_or_wait(*this);
        if (room && *room == 0) return;
        keep = std::move(self_);
        if (!room) return finish();
        room_ = *room;
        if (held_) {
          if (!sink_.try_send(*held_)) return finish();
          held_.reset();
          room_ = sink_.room();
          continue;
        }
      }
      if (pulled == kItemsPerTurn) {
        self_ = std::move(keep);
        pools_->sse.submit(*this);
        return;
      }
      Pulled step = pull_sse_item(iterator_->get(), sink_);
      ++pulled;
      if (step.kind != Pulled::Kind::Queued && step.kind != Pulled::Kind::Refused) {
        warn_failed_pull(step);
        return finish();
      }
      room_ = step.room;
      if (step.kind == Pulled::Kind::Refused) {
        if (sink_.closed()) return finish();
        held_ = std::move(step.held);
      }
    }
  }

  // The stream ends now, from here: its writer need not wait for the producer's coroutine
  // to learn it. Dropping the generator's last reference closes it, here, under the lock.
  void finish() {
    sink_.close();
    if (iterator_) iterator_->reset();
    iterator_.reset();
    if (done_) std::exchange(done_, nullptr)();
  }

  std::shared_ptr<PyRef> factory_;
  std::shared_ptr<CallPool> pools_;
  orlan::SseContext context_;
  orlan::SseSink sink_;
  std::move_only_function<void()> done_;
  std::shared_ptr<PyRef> iterator_;
  std::optional<orlan::SseFrame> held_;
  std::size_t room_ = 0;
  bool opened_ = false;
  std::shared_ptr<SseDrain> self_;
};

asio::awaitable<void> drain_sse(std::shared_ptr<PyRef> factory, std::shared_ptr<CallPool> pools,
                                orlan::http::Request request, orlan::SseSink sink) {
  orlan::SseContext context;
  if (auto* given = request.extensions.get<orlan::SseContext>()) context = *given;
  // Resumed on its own loop once the drain has ended; the loop counts the drain as work
  // meanwhile, so it stays to hear of its end. The post is the relay's: the drain ends on the
  // thread that holds the interpreter lock.
  auto start = [&](auto handler) {
    auto loop = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto done = [handler = std::move(handler), loop = std::move(loop), relay = pools->sse_wakes]() mutable {
      relay->post(loop, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    };
    SseDrain::start(std::make_shared<SseDrain>(std::move(factory), std::move(pools), std::move(context),
                                               std::move(sink), std::move(done)));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start), asio::use_awaitable);
}

// ---- WebSocket --------------------------------------------------------------------------

// A str result is the text; anything else (None included) gives none.
std::optional<std::string> text_result(py::handle result) {
  if (!PyUnicode_Check(result.ptr())) return std::nullopt;
  try {
    return extract_string(result);
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

// A callback that hands back the very str it was given answers with `text` itself: it was
// decoded strictly, so encoding it again gives the same bytes.
std::optional<std::string> call_ws_text(const PyRef& callback, std::string_view failure, const std::string& id,
                                        std::string& text) {
  auto gil = GilAcquire::try_acquire();
  if (!gil) return std::nullopt;
  try {
    py::str given = to_py_str(text);
    py::object result = py::handle(callback.get())(to_py_str(id), given);
    if (result.ptr() == given.ptr()) return std::move(text);
    return text_result(result);
  } catch (py::error_already_set& e) {
    warn(failure, error_text(e));
    return std::nullopt;
  }
}

std::optional<std::string> call_ws_connect(const PyRef& callback, const std::string& id,
                                           const orlan::WsConnectInfo& info) {
  auto gil = GilAcquire::try_acquire();
  if (!gil) return std::nullopt;
  py::dict dict;
  try {
    auto optional_text = [](const std::optional<std::string>& v) {
      return v ? py::object(to_py_str(*v)) : py::object(py::none());
    };
    dict["origin"] = optional_text(info.origin);
    dict["host"] = optional_text(info.host);
    dict["user_agent"] = optional_text(info.user_agent);
    py::dict headers;
    for (const auto& [name, value] : info.headers) headers[to_py_str(name)] = to_py_str(value);
    dict["headers"] = headers;
    dict["claims"] = info.claims ? jwt_claims_object(*info.claims) : py::object(py::none());
  } catch (py::error_already_set& e) {
    warn("WebSocket on_connect: failed to build info dict", error_text(e));
    return std::nullopt;
  }
  try {
    return text_result(py::handle(callback.get())(to_py_str(id), dict));
  } catch (py::error_already_set& e) {
    warn("WebSocket on_connect handler raised an exception", error_text(e));
    return std::nullopt;
  }
}

asio::awaitable<std::optional<std::string>> ws_connect_step(std::shared_ptr<PyRef> callback,
                                                            std::shared_ptr<CallPool> pools, std::string id,
                                                            orlan::WsConnectInfo info) {
  co_return co_await pools->queue.run<std::optional<std::string>>([&] { return call_ws_connect(*callback, id, info); });
}

asio::awaitable<std::optional<std::string>> ws_text_step(std::shared_ptr<PyRef> callback,
                                                         std::shared_ptr<CallPool> pools, std::string_view failure,
                                                         std::string id, std::string text) {
  co_return co_await pools->queue.run<std::optional<std::string>>(
      [&] { return call_ws_text(*callback, failure, id, text); });
}

}  // namespace

// ---- WebSocket message calls, gathered per event loop ------------------------------------

// One message callback's call, kept in the frame of the caller's wait until it resumes.
struct WsCall {
  WsCall* next = nullptr;
  const PyRef* callback = nullptr;
  const std::string* id = nullptr;
  std::string* text = nullptr;
  std::optional<std::string> reply;
  // Resumes the caller with `reply`, or, unrun, drops it; `call` is gone afterwards.
  void (*finish)(WsCall* call, bool run) = nullptr;
};

// Resumes a list of finished calls on their loop, in order; dropped unrun (the loop shut
// down first), it drops them.
struct WsResume {
  WsCall* calls = nullptr;
  explicit WsResume(WsCall* c) noexcept : calls(c) {}
  WsResume(WsResume&& other) noexcept : calls(std::exchange(other.calls, nullptr)) {}
  WsResume& operator=(WsResume&&) = delete;
  ~WsResume() { finish_all(false); }
  void operator()() { finish_all(true); }
  void finish_all(bool run) {
    for (WsCall* call = std::exchange(calls, nullptr); call != nullptr;) {
      WsCall* next = call->next;  // read first: finishing lets the caller's frame go
      call->finish(call, run);
      call = next;
    }
  }
};

// The message calls made from one event loop. While any wait, the batch is one task of the
// Python call queue; its turn runs every call gathered by then back to back and hands the
// results to the loop with one post. A post to a loop asleep in its reactor is a system call
// and a wake-up, the larger part of a short call; one per turn instead of one per message.
// Only calls already made are run: a turn never waits for more.
struct WsLoopBatch : PyCallQueue::Task {
  WsLoopBatch(PyCallQueue& q, asio::io_context& context) : queue(&q), loop(&context) { fire = &WsLoopBatch::run_batch; }

  void add(WsCall& call) {
    bool submit = false;
    {
      std::lock_guard lock(mu);
      call.next = nullptr;
      (tail == nullptr ? head : tail->next) = &call;
      tail = &call;
      submit = !queued;
      queued = true;
    }
    if (submit) queue->submit(*this);
  }

  // A turn runs at most this many calls; the rest wait for the batch's next turn, behind
  // whatever else is queued by then.
  static constexpr std::size_t kCallsPerTurn = 64;

  static void run_batch(PyCallQueue::Task* task, bool run) {
    auto* batch = static_cast<WsLoopBatch*>(task);
    WsCall* calls = nullptr;
    bool more = false;
    {
      std::lock_guard lock(batch->mu);
      calls = batch->head;
      if (calls == nullptr) {  // queued only while a call waits; kept safe all the same
        batch->queued = false;
        return;
      }
      WsCall* last = calls;
      for (std::size_t n = 1; run && n < kCallsPerTurn && last->next != nullptr; ++n) last = last->next;
      if (!run) last = batch->tail;
      batch->head = last->next;
      last->next = nullptr;
      if (batch->head == nullptr) batch->tail = nullptr;
      more = batch->head != nullptr;
      batch->queued = more;  // once empty, a call made from now on queues the batch again
    }
    // Dropping the calls may let the application, and with it this batch, go.
    WsResume resume(calls);
    if (!run) return;
    for (WsCall* call = calls; call != nullptr; call = call->next) {
      try {
        call->reply = call_ws_text(*call->callback, "WebSocket on_message handler raised an exception", *call->id,
                                   *call->text);
      } catch (...) {
        call->reply.reset();
      }
    }
    // Calls still waiting keep the application, and so this batch, alive.
    if (more) batch->queue->submit(*batch);
    asio::post(batch->loop->get_executor(), std::move(resume));
  }

  PyCallQueue* queue;
  asio::io_context* loop;
  std::mutex mu;
  WsCall* head = nullptr;
  WsCall* tail = nullptr;
  bool queued = false;
};

struct WsCallBatches {
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  const std::uint64_t serial = next_serial();
  std::mutex mu;
  std::vector<std::unique_ptr<WsLoopBatch>> batches;

  WsLoopBatch& of(PyCallQueue& queue, asio::io_context& loop) {
    // Each loop thread remembers its batch of the application it called last.
    struct Cached {
      std::uint64_t serial = 0;
      asio::io_context* loop = nullptr;
      WsLoopBatch* batch = nullptr;
    };
    static thread_local Cached cached;
    if (cached.serial == serial && cached.loop == &loop) return *cached.batch;
    std::lock_guard lock(mu);
    WsLoopBatch* found = nullptr;
    for (auto& b : batches)
      if (b->loop == &loop) found = b.get();
    if (found == nullptr) found = batches.emplace_back(std::make_unique<WsLoopBatch>(queue, loop)).get();
    cached = Cached{serial, &loop, found};
    return *found;
  }
};

namespace {

using PlainLoop = asio::io_context::basic_executor_type<std::allocator<void>, 0>;
using TrackedLoop = asio::io_context::basic_executor_type<std::allocator<void>, 4>;

// The event loop `executor` runs on, or none for any other kind (a strand, a pool).
asio::io_context* loop_of(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<PlainLoop>()) return &asio::query(*io, asio::execution::context);
  if (const auto* io = executor.target<TrackedLoop>()) return &asio::query(*io, asio::execution::context);
  return nullptr;
}

// Queues one call in the batch of its caller's event loop.
struct WsCallInitiation {
  template <typename Handler>
  struct Op : WsCall {
    explicit Op(Handler h) : handler(std::move(h)) { finish = &Op::finish_op; }
    static void finish_op(WsCall* call, bool run) {
      auto* op = static_cast<Op*>(call);
      Handler handler = std::move(op->handler);
      std::optional<std::string> reply = std::move(op->reply);
      op->~Op();
      if (run) std::move(handler)(std::exception_ptr(), std::move(reply));
    }
    Handler handler;
  };

  template <typename Handler>
  void operator()(Handler handler) {
    static_assert(sizeof(Op<Handler>) <= sizeof(op_bytes) && alignof(Op<Handler>) <= alignof(std::max_align_t));
    auto* op = new (op_bytes) Op<Handler>(std::move(handler));
    op->callback = callback;
    op->id = id;
    op->text = text;
    pools->ws_batches->of(pools->queue, *loop).add(*op);
  }

  CallPool* pools;
  asio::io_context* loop;
  const PyRef* callback;
  const std::string* id;
  std::string* text;
  alignas(std::max_align_t) unsigned char op_bytes[160];
};

asio::awaitable<std::optional<std::string>> ws_message_step(std::shared_ptr<PyRef> callback,
                                                            std::shared_ptr<CallPool> pools, std::string id,
                                                            std::string text) {
  asio::io_context* loop = loop_of(co_await asio::this_coro::executor);
  if (loop == nullptr) {
    // Not on an event loop: queued on its own and resumed through its own executor.
    co_return co_await ws_text_step(std::move(callback), std::move(pools),
                                    "WebSocket on_message handler raised an exception", std::move(id), std::move(text));
  }
  // Everything the call reads lives in this frame until it resumes.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<std::string>)>(
      WsCallInitiation{pools.get(), loop, callback.get(), &id, &text}, asio::use_awaitable);
}

asio::awaitable<void> ws_disconnect_step(std::shared_ptr<PyRef> callback, std::shared_ptr<CallPool> pools,
                                         std::string id, std::string status) {
  (void)co_await ws_text_step(std::move(callback), std::move(pools),
                              "WebSocket on_disconnect handler raised an exception", std::move(id), std::move(status));
}

// ---- event subscribers ------------------------------------------------------------------

int call_subscriber(const PyRef& callback, const core::ValueMap& event, bool filtered) {
  auto gil = GilAcquire::try_acquire();
  if (!gil) return 0;
  py::object dict;
  try {
    dict = json_object_to_py_dict(event);
  } catch (py::error_already_set&) {
    return 0;  // an event Python cannot hold is skipped
  }
  try {
    py::handle(callback.get())(dict);
  } catch (py::error_already_set& e) {
    warn(filtered ? "EventBus filtered subscriber callback raised an error"
                  : "EventBus subscriber callback raised an error",
         error_text(e));
  }
  return 0;
}

asio::awaitable<void> event_subscriber_task(orlan::Broadcast<orlan::OrlanEvent>::Receiver rx,
                                            std::shared_ptr<PyRef> callback, std::shared_ptr<CallPool> pools,
                                            std::optional<std::string> event_type) {
  const bool filtered = event_type.has_value();
  for (;;) {
    auto got = co_await rx.receive();
    if (!got) {
      if (got.error().kind == orlan::BroadcastRecvError::Kind::Lagged) {
        if (filtered) {
          RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "EventBus filtered subscriber lagged behind",
                      {"skipped", got.error().missed});
        } else {
          RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "EventBus subscriber lagged behind, skipped events",
                      {"skipped", got.error().missed});
        }
        continue;
      }
      co_return;
    }
    if (filtered && got->event_type() != *event_type) continue;
    core::ValueMap event = got->to_subscriber_object();
    co_await pools->queue.run<int>([&] { return call_subscriber(*callback, event, filtered); });
  }
}

}  // namespace

PyCallQueue::~PyCallQueue() {
  State& s = *state_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    s.stop = true;
    threads.swap(s.threads);
  }
  {
    std::lock_guard lock(s.poll_mu);
    s.poll_stop = true;
  }
  s.cv.notify_all();
  s.watch_cv.notify_all();
  s.poll_cv.notify_all();
  // A worker ends by taking the interpreter lock to drop its thread state: a queue dropped
  // by Python code (an object's dealloc, the collector) must let go of the lock while it
  // joins, or both wait for ever.
  std::optional<GilRelease> unlocked;
  if (python_alive() && PyGILState_Check()) unlocked.emplace();
  for (auto& t : threads) {
    // A worker dropping the last handle cannot join itself; it ends on its own.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

CallPool::CallPool() : ws_batches(std::make_unique<WsCallBatches>()) {}

CallPool::~CallPool() {
  std::optional<GilRelease> unlocked;
  if (python_alive() && PyGILState_Check()) unlocked.emplace();
  // On one of a pool's own threads the pool cannot be joined; its destructor detaches it.
  (void)host.shutdown();
}

void PyCallQueue::State::push(Task& task) noexcept {
  task.next = nullptr;
  if (tail == nullptr) {
    head = &task;
  } else {
    tail->next = &task;
  }
  tail = &task;
  queued.store(++count, std::memory_order_release);
}

PyCallQueue::Task* PyCallQueue::State::pop() noexcept {
  Task* task = head;
  if (task == nullptr) return nullptr;
  head = task->next;
  if (head == nullptr) tail = nullptr;
  queued.store(--count, std::memory_order_release);
  return task;
}

PyCallQueue::State::~State() {
  // Calls no worker will run (the interpreter went first): each is dropped as its owner says.
  while (Task* task = pop()) task->fire(task, false);
}

namespace {
// A task of its own on the heap, for callers that hand over a function.
struct FunctionTask : PyCallQueue::Task {
  explicit FunctionTask(std::move_only_function<void()> f) : function(std::move(f)) { fire = &fire_function; }
  static void fire_function(PyCallQueue::Task* task, bool run) {
    std::unique_ptr<FunctionTask> self(static_cast<FunctionTask*>(task));
    std::move_only_function<void()> function = std::move(self->function);
    self.reset();
    if (run) function();
  }
  std::move_only_function<void()> function;
};
}  // namespace

void PyCallQueue::submit(std::move_only_function<void()> task) { submit(*new FunctionTask(std::move(task))); }

void PyCallQueue::submit(Task& task) {
  State& s = *state_;
  bool wake = false;
  {
    std::lock_guard lock(s.mu);
    s.push(task);
    // Workers start with the first call, so an application that never serves has none.
    if (s.threads.empty() && !s.stop) {
      for (std::size_t i = 0; i < s.wanted; ++i) s.threads.emplace_back(&PyCallQueue::worker, state_, false);
      s.threads.emplace_back(&PyCallQueue::watch, state_);
    }
    // One wake-up per sleep: the submits that follow it, before the worker runs, see it.
    wake = s.draining == 0 && !s.waking && s.idle > 0;
    if (wake) s.waking = true;
  }
  if (wake) s.cv.notify_one();
}

namespace {
// How long queued calls may make no progress before a sleeping worker joins the drain, how
// long before a stand-in joins when every worker is held, how long a stand-in stays without
// work, and how many may be running at once.
constexpr auto kStallBeforeAssist = std::chrono::milliseconds(1);
constexpr auto kStallBeforeStandIn = std::chrono::milliseconds(20);
constexpr auto kStandInIdle = std::chrono::seconds(1);
constexpr std::size_t kMaxStandIns = 62;

// Whether one of the threads `tids` of this process is running or ready to run, rather
// than blocked in a wait; read from /proc with `lock` let go.
bool any_runnable(std::vector<int> tids, std::unique_lock<core::SpinLock>& lock) {
  if (tids.empty()) return false;
  const std::vector<int> copy = std::move(tids);
  lock.unlock();
  bool runnable = false;
  for (int tid : copy) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "tid (name) S ...": the state follows the last parenthesis, as a name may hold one.
    const char* end = std::strrchr(buf, ')');
    if (end != nullptr && end[1] == ' ' && end[2] == 'R') {
      runnable = true;
      break;
    }
  }
  lock.lock();
  return runnable;
}
}  // namespace

void PyCallQueue::watch(std::shared_ptr<State> state) {
  State& s = *state;
  core::async::internal::set_current_thread_name("rudivir-pywatch");  // names hold 15 bytes
  // Since when the queued calls have made no progress, when `stalled`.
  bool stalled = false;
  std::chrono::steady_clock::time_point stalled_since{};
  for (;;) {
    if (s.queued.load(std::memory_order_acquire) == 0 && s.draining.load() == 0) {
      std::unique_lock lock(s.mu);
      if (s.stop) break;
      if (s.empty() && s.draining == 0) {
        stalled = false;
        s.watch_asleep = true;
        s.watch_cv.wait(lock);
        s.watch_asleep = false;
        continue;
      }
    }
    // The progress is read without the queue's mutex: only a stall needs it.
    const std::uint64_t seen = s.taken.load(std::memory_order_relaxed);
    {
      std::unique_lock poll(s.poll_mu);
      if (s.poll_cv.wait_for(poll, kStallBeforeAssist, [&] { return s.poll_stop; })) break;
    }
    if (s.queued.load(std::memory_order_acquire) == 0 || s.taken.load(std::memory_order_relaxed) != seen) {
      stalled = false;
      continue;
    }
    std::unique_lock lock(s.mu);
    if (s.stop) break;
    if (s.empty() || s.taken != seen) {
      stalled = false;
      continue;
    }
    // A drainer waiting for the interpreter lock (a Python thread holds it) is not held up
    // by its call: a worker woken to help would only queue for the lock behind it, and each
    // one queued there makes every hand-over of the lock slower, so none is woken.
    if (std::any_of(s.drainers.begin(), s.drainers.end(),
                    [](const State::Drainer* d) { return d->awaiting_lock.load(std::memory_order_relaxed); })) {
      stalled = false;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!stalled) {
      stalled = true;
      stalled_since = now - kStallBeforeAssist;
    }
    // A drainer that is running, or ready to run and waiting for a processor (a loaded
    // machine), counts as held only once that lasts: until then another worker would only
    // queue for the interpreter lock behind it and take it in turns with it.
    if (now - stalled_since < kStallBeforeStandIn) {
      std::vector<int> tids;
      for (const State::Drainer* d : s.drainers) tids.push_back(d->tid);
      const bool runnable = any_runnable(std::move(tids), lock);
      if (s.stop) break;
      if (s.empty() || s.taken != seen) {
        stalled = false;
        continue;
      }
      if (runnable) continue;
    }
    if (s.idle > 0) {
      // A worker is asleep while the drainer is held: one more joins for each moment of no
      // progress. Only that one is woken: the others would only queue on the mutex every
      // submit takes, and sleep again.
      s.assists = std::min(s.assists + 1, s.idle);
      s.cv.notify_one();
      continue;
    }
    if (s.idle > 0 || now - stalled_since < kStallBeforeStandIn) continue;
    if (s.threads.size() >= s.wanted + 1 + kMaxStandIns) continue;
    ++s.assists;
    s.threads.emplace_back(&PyCallQueue::worker, state, true);
    stalled_since = now;
  }
}

bool PyCallQueue::State::redundant_locked(const Drainer& me, std::chrono::steady_clock::time_point now) const noexcept {
  for (const Drainer* other : drainers) {
    if (other != &me && (!other->in_task || now - other->task_since < kStallBeforeAssist)) return true;
  }
  return false;
}

void PyCallQueue::State::leave_drain_locked(Drainer& me) noexcept {
  --draining;
  std::erase(drainers, &me);
  if (draining == 0) assists = 0;
}

void PyCallQueue::drain(State& s, State::Drainer& me, PyThreadState*& thread_state,
                        std::chrono::steady_clock::duration slice, std::unique_lock<core::SpinLock>& lock) {
  // Takes the interpreter lock; the watch sees the drainer waiting for it meanwhile.
  auto take_lock = [](State::Drainer& me, PyThreadState* thread_state) {
    me.awaiting_lock.store(true, std::memory_order_relaxed);
    PyEval_RestoreThread(thread_state);
    me.awaiting_lock.store(false, std::memory_order_relaxed);
  };
  for (;;) {
    // Once finalisation has begun the interpreter lock is no longer taken.
    const bool alive = python_alive();
    if (alive) {
      take_lock(me, thread_state);
      drain_deferred_releases();
    }
    auto started = std::chrono::steady_clock::now();
    auto now = started;
    bool redundant = false;
    for (;;) {
      Task* task = nullptr;
      {
        std::lock_guard take(s.mu);
        me.in_task = false;
        // Left under the same lock that decided it, so two drainers never both leave.
        if (s.draining > 1 && s.redundant_locked(me, now)) {
          s.leave_drain_locked(me);
          redundant = true;
          break;
        }
        task = s.pop();
        if (task == nullptr) break;
        me.in_task = true;
        me.task_since = now;
        s.taken.fetch_add(1, std::memory_order_relaxed);
      }
      task->fire(task, true);
      if (now = std::chrono::steady_clock::now(); now - started >= slice) {
        // Hands the lock to a Python thread waiting for it, if any, then carries on.
        if (alive) {
          forward_engine_logs();
          thread_state = PyEval_SaveThread();
          take_lock(me, thread_state);
          drain_deferred_releases();
        }
        started = now;
      }
    }
    if (alive) {
      forward_engine_logs();
      thread_state = PyEval_SaveThread();
    }
    if (redundant) {
      lock.lock();
      return;
    }
    // Under load the next call comes within a few microseconds; the wake-up the wait saves
    // costs both sides more than the wait.
    const auto until = std::chrono::steady_clock::now() + s.dry_spin;
    unsigned polls = 0;
    while (s.queued.load(std::memory_order_acquire) == 0) {
      core::spin_pause();
      if (++polls % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    lock.lock();
    if (s.empty()) {
      // Decided under the lock a submit takes, so the next one sees nobody draining and wakes
      // a worker.
      s.leave_drain_locked(me);
      return;
    }
    lock.unlock();
  }
}

namespace {
thread_local bool t_platform_call_thread = false;
}  // namespace

bool on_platform_call_thread() noexcept { return t_platform_call_thread; }

void PyCallQueue::worker(std::shared_ptr<State> state, bool stand_in) {
  State& s = *state;
  // Thread names hold 15 bytes.
  core::async::internal::set_current_thread_name(s.thread_name);
  t_platform_call_thread = true;
  // One thread state for the worker's life: each batch only swaps the interpreter lock in.
  if (!python_alive()) return;
  PyGILState_STATE gil_state = PyGILState_Ensure();
  double interval = 0.005;
  try {
    interval = py::module_::import("sys").attr("getswitchinterval")().cast<double>();
  } catch (py::error_already_set&) {
  }
  PyThreadState* thread_state = PyEval_SaveThread();
  const auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(interval));
  State::Drainer me{.tid = static_cast<int>(::gettid())};
  std::unique_lock lock(s.mu);
  // A worker joins a drain already under way only when the watch asks for it (or on stop,
  // when whatever is queued runs out).
  auto may_drain = [&] { return !s.empty() && (s.stop || s.draining == 0 || s.assists > 0); };
  for (;;) {
    ++s.idle;
    if (stand_in) {
      s.cv.wait_for(lock, kStandInIdle, [&] { return s.stop || may_drain(); });
    } else {
      s.cv.wait(lock, [&] { return s.stop || may_drain(); });
    }
    --s.idle;
    if (!may_drain()) {
      // A stand-in with nothing to do leaves; its thread object goes with it.
      if (stand_in && !s.stop) {
        auto self = std::find_if(s.threads.begin(), s.threads.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self != s.threads.end()) {
          self->detach();
          s.threads.erase(self);
        }
      }
      break;
    }
    if (s.draining > 0 && s.assists > 0) --s.assists;
    ++s.draining;
    s.drainers.push_back(&me);
    s.waking = false;
    if (s.draining == 1 && s.watch_asleep) s.watch_cv.notify_one();
    lock.unlock();
    drain(s, me, thread_state, slice, lock);
  }
  lock.unlock();
  // After finalisation has begun the thread state is left to the interpreter's own clean-up.
  if (python_alive()) {
    PyEval_RestoreThread(thread_state);
    PyGILState_Release(gil_state);
  }
}

orlan::SseProducer python_sse_producer(py::handle factory, std::shared_ptr<CallPool> pools) {
  auto callable = std::make_shared<PyRef>(factory);
  // A thin forwarder: the drain's coroutine owns copies of everything it reads.
  return [callable, pools](orlan::http::Request request, orlan::SseSink sink) {
    return drain_sse(callable, pools, std::move(request), std::move(sink));
  };
}

orlan::WsHandlers python_ws_handlers(py::handle on_message, py::handle on_connect, py::handle on_disconnect,
                                     std::shared_ptr<CallPool> pools) {
  orlan::WsHandlers handlers;
  auto message = std::make_shared<PyRef>(on_message);
  handlers.on_message = [message, pools](std::string id, std::string text) {
    return ws_message_step(message, pools, std::move(id), std::move(text));
  };
  if (!on_connect.is_none()) {
    auto connect = std::make_shared<PyRef>(on_connect);
    handlers.on_connect = [connect, pools](std::string id, orlan::WsConnectInfo info) {
      return ws_connect_step(connect, pools, std::move(id), std::move(info));
    };
  }
  if (!on_disconnect.is_none()) {
    auto disconnect = std::make_shared<PyRef>(on_disconnect);
    handlers.on_disconnect = [disconnect, pools](std::string id, std::string status) {
      return ws_disconnect_step(disconnect, pools, std::move(id), std::move(status));
    };
  }
  return handlers;
}

void spawn_event_subscriber(const asio::any_io_executor& executor, orlan::Broadcast<orlan::OrlanEvent>::Receiver rx,
                            py::handle callback, std::shared_ptr<CallPool> pools,
                            std::optional<std::string> event_type) {
  asio::co_spawn(executor,
                 event_subscriber_task(std::move(rx), std::make_shared<PyRef>(callback), std::move(pools),
                                       std::move(event_type)),
                 asio::detached);
}

}  // namespace rudivir::python
