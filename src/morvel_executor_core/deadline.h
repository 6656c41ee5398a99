// Bounding one operation of a run by the run's remaining time. The operation runs as its
// own task and is given its chance first: a result that is there at once, or that is there
// when the deadline passes, is taken; only an operation still waiting then is abandoned
// (cancelled through its cancellation slot; its task finishes on its own).
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/channel.h"
#include "core/async/race.h"

namespace rudivir::morvel_executor_core::internal {

template <typename T>
struct DeadlineState {
  std::mutex mutex;
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  core::async::Channel<bool> done{1};
  boost::asio::cancellation_signal cancel;
};

// The operation's value, or nothing when the deadline passed first. An exception of the
// operation is rethrown. Run on a strand when the executor is multi-threaded.
template <typename T>
boost::asio::awaitable<std::optional<T>> within_deadline(boost::asio::awaitable<T> op,
                                                         std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<DeadlineState<T>>();
  boost::asio::co_spawn(executor, std::move(op),
                        boost::asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, T v) {
                          {
                            std::lock_guard lock(state->mutex);
                            if (e) {
                              state->error = e;
                            } else {
                              state->value.emplace(std::move(v));
                            }
                            state->finished = true;
                          }
                          (void)state->done.try_send(true);
                        }));
  auto take = [&]() -> std::optional<std::optional<T>> {
    std::lock_guard lock(state->mutex);
    if (!state->finished) return std::nullopt;
    if (state->error) std::rethrow_exception(state->error);
    return std::move(state->value);
  };
  if (auto ready = take()) co_return std::move(*ready);
  const auto now = std::chrono::steady_clock::now();
  if (deadline > now) {
    auto waiting = core::async::with_timeout(state->done.receive(), deadline - now);
    (void)co_await std::move(waiting);
    if (auto ready = take()) co_return std::move(*ready);
  }
  state->cancel.emit(boost::asio::cancellation_type::terminal);
  co_return std::nullopt;
}

}  // namespace rudivir::morvel_executor_core::internal
