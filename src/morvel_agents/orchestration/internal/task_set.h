// A set of agent tasks spawned side by side and collected in completion order. The tasks
// share the caller's executor (its strand): each runs until it waits, and they progress
// concurrently while they wait, as model calls and timers do; handing each to another pool
// thread would cost a thread wake-up per task, many times the work of a trivial agent. A
// task that throws is reported with its description. Destroying the set, or abort_all(),
// cancels the tasks still running; they finish on their own and write only into state the
// set shares with them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/channel.h"

namespace rudivir::morvel_agents::internal {

// The text of a task that ended by an exception.
std::string describe_task_failure(std::exception_ptr error);

template <typename T>
struct TaskOutcome {
  std::size_t index = 0;    // spawn order
  std::optional<T> value;   // absent when the task ended abnormally
  std::string failure;      // then: what ended it
};

template <typename T>
class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor parent) : parent_(std::move(parent)), state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    auto slot = std::make_shared<Slot>();
    slot->strand = parent_;
    const std::size_t index = state_->slots.size();
    state_->slots.push_back(slot);
    ++pending_;
    auto channel = state_->channel;
    asio::co_spawn(slot->strand, std::move(op),
                   asio::bind_cancellation_slot(slot->signal.slot(), [slot, channel, index](std::exception_ptr e, T v) {
                     slot->done = true;
                     TaskOutcome<T> outcome;
                     outcome.index = index;
                     if (e) {
                       outcome.failure = describe_task_failure(e);
                     } else {
                       outcome.value.emplace(std::move(v));
                     }
                     (void)channel->try_send(std::move(outcome));
                   }));
  }

  std::size_t pending() const noexcept { return pending_; }

  // The next task to finish, or nothing when none is pending (or the wait was cancelled).
  // Callers that collect many take what has finished with try_next() first: it needs no
  // coroutine of its own.
  boost::asio::awaitable<std::optional<TaskOutcome<T>>> next() {
    if (pending_ == 0) co_return std::nullopt;
    auto channel = state_->channel;
    auto receiving = channel->receive();
    auto got = co_await std::move(receiving);
    if (!got) co_return std::nullopt;
    --pending_;
    state_->slots[got->index].reset();
    co_return std::move(*got);
  }

  // A task that has finished, without waiting.
  std::optional<TaskOutcome<T>> try_next() {
    if (pending_ == 0) return std::nullopt;
    auto got = state_->channel->try_receive();
    if (!got) return std::nullopt;
    --pending_;
    state_->slots[got->index].reset();
    return std::move(*got);
  }

  // Cancels every task not collected yet.
  void abort_all() {
    for (auto& slot : state_->slots) {
      if (!slot) continue;
      auto held = std::move(slot);
      boost::asio::dispatch(held->strand, [held] {
        if (!held->done) held->signal.emit(boost::asio::cancellation_type::terminal);
      });
    }
    pending_ = 0;
  }

 private:
  struct Slot {
    boost::asio::any_io_executor strand;  // the executor the task runs on
    boost::asio::cancellation_signal signal;
    bool done = false;  // touched on the task's strand only
  };
  struct State {
    std::vector<std::shared_ptr<Slot>> slots;
    std::shared_ptr<core::async::Channel<TaskOutcome<T>>> channel =
        std::make_shared<core::async::Channel<TaskOutcome<T>>>(std::numeric_limits<std::size_t>::max());
  };

  boost::asio::any_io_executor parent_;
  std::shared_ptr<State> state_;
  std::size_t pending_ = 0;
};

}  // namespace rudivir::morvel_agents::internal
