// The Python callbacks the platform calls on its own schedule: the stream factory of a
// server-sent-events route, the three callbacks of a WebSocket route and event-bus
// subscribers. Python calls leave the I/O threads: they run on the application's call queue,
// and SSE iterators, which may block in __next__, on a queue of their own.
#pragma once

#include <pybind11/pybind11.h>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/async/executor_host.h"
#include "core/spin_lock.h"
#include "orlan/events.h"
#include "orlan/sse.h"
#include "orlan/ws_broadcaster.h"

namespace rudivir::python {

// The queue of Python calls of one application, run by `threads` workers. One worker at a
// time drains it: it takes the interpreter lock once and runs queued calls back to back under
// that one hold until the queue is empty or the interpreter's switch interval has passed. When
// the queue runs dry it waits a moment (its dry spin), lock released, for the next call before it
// sleeps, so a busy server pays neither a lock hand-over nor a wake-up per request, and the
// other workers stay asleep instead of queueing on the interpreter lock behind it. Tasks run
// in submission order; completions return to the caller's executor. A call that blocks (a
// handler waiting on a run, a request to its own server) holds its worker: when queued calls
// make no progress for a moment while the drainer is blocked (one that runs or waits for a
// processor counts only after a while), another worker joins the drain, and when every worker is
// held for a short while, a stand-in worker joins, and leaves again once it finds nothing to do.
// A drainer that finds, between two tasks, another one able to drain on its own stops draining:
// two drainers that are not held up would only take the interpreter lock in turns.
class PyCallQueue {
 public:
  // A queued call, kept by its submitter until it has run: run() keeps it in the awaiting
  // coroutine's frame, so queueing a call allocates nothing.
  struct Task {
    Task* next = nullptr;
    // Runs the call, or, when the queue ends with calls left that no worker will run,
    // drops it unrun.
    void (*fire)(Task* task, bool run) = nullptr;
  };

  // `thread_name` names the workers (at most 15 bytes); `dry_spin` is how long a worker whose
  // queue ran dry waits for the next call before it stops draining. With a `relay`, a call
  // that ends while others wait behind it leaves the post resuming its caller to the relay.
  explicit PyCallQueue(std::size_t threads, const char* thread_name = "rudivir-py-call",
                       std::chrono::microseconds dry_spin = std::chrono::microseconds(50),
                       std::shared_ptr<orlan::SseWakeRelay> relay = nullptr)
      : state_(std::make_shared<State>()), relay_(std::move(relay)) {
    state_->wanted = threads;
    state_->thread_name = thread_name;
    state_->dry_spin = dry_spin;
  }
  ~PyCallQueue();
  PyCallQueue(const PyCallQueue&) = delete;
  PyCallQueue& operator=(const PyCallQueue&) = delete;

  // Runs `step` on a worker with the interpreter lock held and gives back its result (an
  // exception it throws is thrown to the caller). The step is kept with the wait, so what it
  // holds is dropped by the caller's thread.
  template <typename R, typename F>
  boost::asio::awaitable<R> run(F step);

  void submit(std::move_only_function<void()> task);
  // `task` stays where it is until it has fired.
  void submit(Task& task);

  // Calls `post(arg)` on the relay's thread when there is a relay and calls are queued: the
  // post that resumes a caller is a system call when its loop sleeps, and this thread's time
  // is then every queued call's. False when the caller is to post itself.
  bool hand_off(void (*post)(void*), void* arg) {
    if (!relay_ || state_->queued.load(std::memory_order_relaxed) == 0) return false;
    relay_->run_soon(post, arg);
    return true;
  }

 private:
  // Shared with the workers, so one that outlives the queue (the queue dropped on a worker,
  // which cannot join itself) still finds it.
  struct State {
    std::size_t wanted = 0;
    const char* thread_name = nullptr;
    std::chrono::microseconds dry_spin{0};
    // Taken by every submit and by the drainer for every task: spins rather than sleeps when
    // contended, so neither side pays a system call for the other's hold.
    core::SpinLock mu;
    std::condition_variable_any cv;
    // The queued tasks, oldest first, linked through Task::next.
    Task* head = nullptr;
    Task* tail = nullptr;
    std::size_t count = 0;
    // `count`, readable without the mutex by a draining worker waiting for the next call.
    std::atomic<std::size_t> queued{0};
    bool empty() const noexcept { return head == nullptr; }
    void push(Task& task) noexcept;
    Task* pop() noexcept;
    ~State();
    std::vector<std::thread> threads;
    // Workers asleep waiting for work, and workers draining the queue. While one drains, new
    // tasks wake nobody: it picks them up itself.
    std::size_t idle = 0;
    // Changed under the mutex; the watch reads it without.
    std::atomic<std::size_t> draining{0};
    // The draining workers, each described by a record on its own stack.
    struct Drainer {
      int tid = 0;
      // Inside a task since `task_since`, or between tasks.
      bool in_task = false;
      std::chrono::steady_clock::time_point task_since{};
      // Waiting for the interpreter lock, which any other worker would only queue for too.
      std::atomic<bool> awaiting_lock{false};
    };
    std::vector<Drainer*> drainers;
    // Whether `me` is one drainer too many: another one is between tasks or in a task that
    // has not been held up for long, so it drains the queue on its own.
    bool redundant_locked(const Drainer& me, std::chrono::steady_clock::time_point now) const noexcept;
    // `me` stops draining (under `mu`).
    void leave_drain_locked(Drainer& me) noexcept;
    // A sleeping worker was woken for the queue and has not begun draining yet.
    bool waking = false;
    // Sleeping workers the watch asked to join the drain because it stalled.
    std::size_t assists = 0;
    // Tasks taken so far (counted under the mutex, read by the watch without it), and the
    // watch over them that calls in further workers. It sleeps on watch_cv while nothing is
    // queued or running, and between its looks at the progress on poll_cv, under a mutex of
    // its own: the queue's is taken for every call, by every I/O thread.
    std::atomic<std::uint64_t> taken{0};
    std::condition_variable_any watch_cv;
    bool watch_asleep = false;
    std::mutex poll_mu;
    std::condition_variable poll_cv;
    bool poll_stop = false;
    bool stop = false;
  };
  static void worker(std::shared_ptr<State> state, bool stand_in);
  static void drain(State& s, State::Drainer& me, PyThreadState*& thread_state,
                    std::chrono::steady_clock::duration slice, std::unique_lock<core::SpinLock>& lock);
  static void watch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::shared_ptr<orlan::SseWakeRelay> relay_;
};

namespace internal {

// Room for the one operation that resumes a caller, in the caller's frame: an allocator that
// hands it out is bound to the completion, so posting it back from the worker allocates
// nothing, and no memory made on one thread is freed on another.
struct OpRoom {
  alignas(std::max_align_t) unsigned char bytes[128];
  bool taken = false;
};

template <typename T>
class OpRoomAllocator {
 public:
  using value_type = T;
  explicit OpRoomAllocator(OpRoom* room) noexcept : room_(room) {}
  template <typename U>
  OpRoomAllocator(const OpRoomAllocator<U>& other) noexcept : room_(other.room()) {}
  T* allocate(std::size_t n) {
    if (!room_->taken && n * sizeof(T) <= sizeof(room_->bytes) && alignof(T) <= alignof(std::max_align_t)) {
      room_->taken = true;
      return reinterpret_cast<T*>(room_->bytes);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (reinterpret_cast<unsigned char*>(p) == room_->bytes) {
      room_->taken = false;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  OpRoom* room() const noexcept { return room_; }
  friend bool operator==(const OpRoomAllocator& a, const OpRoomAllocator& b) noexcept { return a.room_ == b.room_; }
  friend bool operator!=(const OpRoomAllocator& a, const OpRoomAllocator& b) noexcept { return a.room_ != b.room_; }

 private:
  OpRoom* room_;
};

// Posts `done` to `executor`; on an I/O context's own executor the operation is built in
// `room`.
template <typename Executor, typename Done>
void post_in_room(const Executor& executor, Done done, OpRoom& room) {
  using Plain = boost::asio::io_context::basic_executor_type<std::allocator<void>, 0>;
  using Tracked = boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  auto in_room = [&](const auto& io) {
    boost::asio::prefer(boost::asio::require(io, boost::asio::execution::blocking.never),
                        boost::asio::execution::allocator(OpRoomAllocator<void>(&room)))
        .execute(std::move(done));
  };
  if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    if (const auto* io = executor.template target<Plain>()) return in_room(*io);
    if (const auto* io = executor.template target<Tracked>()) return in_room(*io);
  }
  boost::asio::post(executor, std::move(done));
}

// What run() hands to the initiation of its wait. The initiation is kept in the frame of the
// wait's own coroutine until the caller resumes, and so is everything here: the step, its
// result, the queued call and the room for the operation that resumes the caller.
template <typename R, typename F>
struct CallInitiation {
  static_assert(std::is_default_constructible_v<R>, "a failed step completes with an empty result");

  template <typename Handler>
  struct Call : PyCallQueue::Task {
    Call(Handler h, CallInitiation& i) : handler(std::move(h)), initiation(&i) { fire = &Call::fire_call; }
    static void fire_call(PyCallQueue::Task* task, bool run) {
      auto* call = static_cast<Call*>(task);
      CallInitiation& init = *call->initiation;
      if (!run) {
        Handler handler = std::move(call->handler);
        call->~Call();
        return;  // the handler's end unwinds the caller on its own executor
      }
      try {
        init.result = init.step();
      } catch (...) {
        init.error = std::current_exception();
      }
      if (!init.queue->hand_off(&Call::resume, call)) resume(call);
    }
    // Posts the caller's resumption, on the worker or on the relay.
    static void resume(void* self) {
      auto* call = static_cast<Call*>(self);
      CallInitiation& init = *call->initiation;
      Handler handler = std::move(call->handler);
      call->~Call();
      // The caller may resume and leave the frame as soon as this is posted: nothing of it
      // is touched after that.
      auto executor = handler.get_executor();
      post_in_room(
          executor,
          [handler = std::move(handler), &init]() mutable { std::move(handler)(init.error, std::move(init.result)); },
          init.room);
    }
    Handler handler;
    CallInitiation* initiation;
  };

  template <typename Handler>
  void operator()(Handler handler) {
    static_assert(sizeof(Call<Handler>) <= sizeof(call_bytes) && alignof(Call<Handler>) <= alignof(std::max_align_t));
    queue->submit(*new (call_bytes) Call<Handler>(std::move(handler), *this));
  }

  PyCallQueue* queue;
  F step;
  R result{};
  std::exception_ptr error;
  OpRoom room;
  alignas(std::max_align_t) unsigned char call_bytes[32];
};

}  // namespace internal

template <typename R, typename F>
boost::asio::awaitable<R> PyCallQueue::run(F step) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, R)>(
      internal::CallInitiation<R, F>{this, std::move(step)}, boost::asio::use_awaitable);
}

// The WebSocket message calls of one application, gathered per event loop (callbacks.cpp).
struct WsCallBatches;

struct CallPool {
  CallPool();
  // Stops the pools with the interpreter lock let go: their threads may be waiting for it.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Declared first, so it goes last: the queues below hand their unrun calls back to it.
  std::unique_ptr<WsCallBatches> ws_batches;
  // Posts the wakes of the SSE writers, and the resumptions of callers whose calls end while
  // others are queued, so the thread holding the interpreter lock never makes the system
  // call a post to a sleeping loop takes. Before the queues, which hand posts to it.
  std::shared_ptr<orlan::SseWakeRelay> sse_wakes = std::make_shared<orlan::SseWakeRelay>();
  PyCallQueue queue{2, "rudivir-py-call", std::chrono::microseconds(50), sse_wakes};
  // A plain pool for callers that run Python calls themselves.
  core::async::ThreadPoolHost host{"orlan-py", 2};
  // SSE drains, apart from the calls above so stuck generators cannot hold those back, with
  // enough workers that a few stuck ones cannot hold the other streams back either.
  // A drain waits longer for the next stream than a call for the next call: a stream's room
  // comes back once its writer has sent, a loop wake and a send away, and a drain that stopped
  // meanwhile is resumed on another worker, with the wake-up and the cold caches that costs.
  PyCallQueue sse{64, "rudivir-py-sse", std::chrono::microseconds(5000)};
};

// Per connection: calls factory(ctx) and drains the iterator it returns into the stream.
orlan::SseProducer python_sse_producer(pybind11::handle factory, std::shared_ptr<CallPool> pools);

// on_connect and on_disconnect may be None.
orlan::WsHandlers python_ws_handlers(pybind11::handle on_message, pybind11::handle on_connect,
                                     pybind11::handle on_disconnect, std::shared_ptr<CallPool> pools);

// Calls callback(event_dict) for every event the receiver gets (only those whose type name
// equals `event_type`, when given), until the bus closes.
void spawn_event_subscriber(const boost::asio::any_io_executor& executor, orlan::Broadcast<orlan::OrlanEvent>::Receiver rx,
                            pybind11::handle callback, std::shared_ptr<CallPool> pools,
                            std::optional<std::string> event_type = std::nullopt);

}  // namespace rudivir::python
