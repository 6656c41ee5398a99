// The Python callbacks the platform calls on its own schedule: the stream factory of a
// server-sent-events route, the three callbacks of a WebSocket route and event-bus
// subscribers. Python calls leave the I/O threads: they run on the application's call queue,
// and SSE iterators, which may block in __next__, on a queue of their own.
#pragma once

#include <pybind11/pybind11.h>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/executor_host.h"
#include "orlan/events.h"
#include "orlan/sse.h"
#include "orlan/ws_broadcaster.h"

namespace rudivir::python {

// The queue of Python calls of one application, run by `threads` workers. One worker at a
// time drains it: it takes the interpreter lock once and runs queued calls back to back under
// that one hold until the queue is empty or the interpreter's switch interval has passed. When
// the queue runs dry it waits a few microseconds, lock released, for the next call before it
// sleeps, so a busy server pays neither a lock hand-over nor a wake-up per request, and the
// other workers stay asleep instead of queueing on the interpreter lock behind it. Tasks run
// in submission order; completions return to the caller's executor. A call that blocks (a
// handler waiting on a run, a request to its own server) holds its worker: when queued calls
// make no progress for a moment while the drainer is blocked (one that runs or waits for a
// processor counts only after a while), another worker joins the drain, and when every worker is
// held for a short while, a stand-in worker joins, and leaves again once it finds nothing to do.
class PyCallQueue {
 public:
  // `thread_name` names the workers (at most 15 bytes).
  explicit PyCallQueue(std::size_t threads, const char* thread_name = "rudivir-py-call")
      : state_(std::make_shared<State>()) {
    state_->wanted = threads;
    state_->thread_name = thread_name;
  }
  ~PyCallQueue();
  PyCallQueue(const PyCallQueue&) = delete;
  PyCallQueue& operator=(const PyCallQueue&) = delete;

  // Runs `step` on a worker with the interpreter lock held and gives back its result.
  template <typename R, typename F>
  boost::asio::awaitable<R> run(F step);

  void submit(std::move_only_function<void()> task);

 private:
  // Shared with the workers, so one that outlives the queue (the queue dropped on a worker,
  // which cannot join itself) still finds it.
  struct State {
    std::size_t wanted = 0;
    const char* thread_name = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> tasks;
    // tasks.size(), readable without the mutex by a draining worker waiting for the next call.
    std::atomic<std::size_t> queued{0};
    std::vector<std::thread> threads;
    // Workers asleep waiting for work, and workers draining the queue. While one drains, new
    // tasks wake nobody: it picks them up itself.
    std::size_t idle = 0;
    std::size_t draining = 0;
    // The kernel thread ids of the draining workers.
    std::vector<int> drainers;
    // A sleeping worker was woken for the queue and has not begun draining yet.
    bool waking = false;
    // Sleeping workers the watch asked to join the drain because it stalled.
    std::size_t assists = 0;
    // Tasks taken so far, and the watch over them that calls in further workers.
    std::uint64_t taken = 0;
    std::condition_variable watch_cv;
    bool watch_asleep = false;
    bool stop = false;
  };
  static void worker(std::shared_ptr<State> state, bool stand_in);
  static void drain(State& s, PyThreadState*& thread_state, std::chrono::steady_clock::duration slice,
                    std::unique_lock<std::mutex>& lock);
  static void watch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

template <typename R, typename F>
boost::asio::awaitable<R> PyCallQueue::run(F step) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [this, &step](auto handler) {
        submit([&step, handler = std::move(handler)]() mutable {
          R result = step();
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable);
}

struct CallPool {
  CallPool() = default;
  // Stops the pools with the interpreter lock let go: their threads may be waiting for it.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  PyCallQueue queue{2};
  // A plain pool for callers that run Python calls themselves.
  core::async::ThreadPoolHost host{"orlan-py", 2};
  // SSE drains, apart from the calls above so stuck generators cannot hold those back, with
  // enough workers that a few stuck ones cannot hold the other streams back either.
  PyCallQueue sse{64, "rudivir-py-sse"};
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
