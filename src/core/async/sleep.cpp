/*
 * Waits on a steady timer bound to the coroutine's executor and turns a cancellation before or
 * during the wait into one Cancelled value, so callers get a result rather than an Asio exception.
 */
#include "core/async/sleep.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rudivir::core::async {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, AsyncError>> sleep_for(
    std::chrono::steady_clock::duration duration) {
  const AsyncError cancelled(AsyncError::Kind::Cancelled);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(cancelled);
  if (duration < std::chrono::steady_clock::duration::zero()) {
    duration = std::chrono::steady_clock::duration::zero();
  }
  // expires_after saturates instead of overflowing for huge durations.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ec;
  // redirect_error captures only the timer's own error. The co_await can still throw system_error,
  // because Asio by default refuses to await once the coroutine's cancellation state is set; both
  // paths give the same result.
  try {
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (const boost::system::system_error&) {
    co_return std::unexpected(cancelled);
  }
  if (ec) co_return std::unexpected(cancelled);
  co_return std::expected<void, AsyncError>{};
}

}  // namespace rudivir::core::async
