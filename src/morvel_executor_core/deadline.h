// Bounding one operation of a run by the run's remaining time. The operation runs as its
// own task and is given its chance first: a result that is there at once, or that is there
// when the deadline passes, is taken; only an operation still waiting then is abandoned
// (cancelled through its cancellation slot; its task finishes on its own).
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rudivir::morvel_executor_core::internal {

template <typename T>
struct DeadlineState {
  std::mutex mutex;
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  boost::asio::cancellation_signal cancel;
};

// The operation's value, or nothing when the deadline passed first. An exception of the
// operation is rethrown. The wait is a timer of the executor (woken early when the
// operation ends), so a run abandoned with its executor is destroyed with it. Run on a
// strand when the executor is multi-threaded.
template <typename T>
boost::asio::awaitable<std::optional<T>> within_deadline(boost::asio::awaitable<T> op,
                                                         std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<DeadlineState<T>>();
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  std::weak_ptr<asio::steady_timer> wake = timer;
  asio::co_spawn(executor, std::move(op),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state, wake, executor](std::exception_ptr e, T v) {
                   {
                     std::lock_guard lock(state->mutex);
                     if (e) {
                       state->error = e;
                     } else {
                       state->value.emplace(std::move(v));
                     }
                     state->finished = true;
                   }
                   asio::post(executor, [wake] {
                     if (auto t = wake.lock()) t->cancel();
                   });
                 }));
  auto take = [&]() -> std::optional<std::optional<T>> {
    std::lock_guard lock(state->mutex);
    if (!state->finished) return std::nullopt;
    if (state->error) std::rethrow_exception(state->error);
    return std::move(state->value);
  };
  if (auto ready = take()) co_return std::move(*ready);
  // Waited even when the deadline has passed: an operation whose completion is already
  // queued on the executor is taken.
  boost::system::error_code ignored;
  auto waiting = timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(waiting);
  if (auto ready = take()) co_return std::move(*ready);
  state->cancel.emit(asio::cancellation_type::terminal);
  co_return std::nullopt;
}

}  // namespace rudivir::morvel_executor_core::internal
