// Racing awaitables: race(), with_timeout() and with_cancellation().
//
// race(a, b) runs both on the current executor, returns as soon as the first completes (its
// value, or its exception rethrown) and cancels the other through its Asio cancellation slot,
// waiting for it to finish. The result's index says which side won; a void side gives
// std::monostate. Unlike awaitable_operators' `||`, which waits for the first *success*, an
// exception in one side ends the race at once instead of waiting for the other side (a timeout
// would otherwise hide the exception until it expired).
//
// Because the loser must finish before the race returns, everything raced must honour
// per-operation cancellation: every primitive in core/async does. Run racing coroutines on a
// strand when the executor is multi-threaded (see ThreadPoolHost).
//
// with_timeout(work, d) and with_cancellation(work, token) return std::expected<T, AsyncError>
// (TimedOut / Cancelled with the token's cause); a work result that already is
// std::expected<U, AsyncError> is passed through flat, so with_timeout(sem.acquire(), d) is a
// std::expected<SemaphorePermit, AsyncError>.
//
// GCC 12 rule for every coroutine in this code base: a co_await expression must not create
// temporaries with destructors other than the awaited object. GCC 12.2 destroys some of them
// twice (shown for a lambda with captures passed as an argument: its captures are destroyed
// twice, a use-after-free). Build the awaitable in its own statement, then await it:
//
//   auto pending = with_timeout(run_blocking(pool, [db] { return db->query(); }), 5s);
//   auto rows = co_await std::move(pending);
//
// Likewise never write `switch (co_await ...)`: store the result first.
#pragma once

#include "core/async/cancellation_token.h"
#include "core/async/error.h"
#include "core/async/sleep.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace rudivir::core::async {

namespace internal {

template <typename T>
struct RaceValue {
  using type = T;
};
template <>
struct RaceValue<void> {
  using type = std::monostate;
};

// co_spawn needs a default-constructible result for its exception path; optional gives one for
// every T and turns void into a value.
template <typename T>
boost::asio::awaitable<std::optional<typename RaceValue<T>::type>> race_side(
    boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(work);
  }
}

template <typename T>
struct Flat {
  using type = std::expected<T, AsyncError>;
  static type from(T&& value) { return type(std::in_place, std::move(value)); }
};
template <>
struct Flat<std::monostate> {
  using type = std::expected<void, AsyncError>;
  static type from(std::monostate&&) { return type(); }
};
template <typename U>
struct Flat<std::expected<U, AsyncError>> {
  using type = std::expected<U, AsyncError>;
  static type from(type&& value) { return std::move(value); }
};

}  // namespace internal

template <typename A, typename B>
using RaceResult =
    std::variant<typename internal::RaceValue<A>::type, typename internal::RaceValue<B>::type>;

template <typename T>
using FlatResult = typename internal::Flat<typename internal::RaceValue<T>::type>::type;

namespace internal {

template <typename A, typename B>
boost::asio::awaitable<RaceResult<A, B>> race_impl(boost::asio::awaitable<A> a,
                                                   boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Built in separate statements: GCC 12 mishandles temporaries with destructors that live
  // across a co_await.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, race_side(std::move(a)), asio::deferred),
      asio::co_spawn(executor, race_side(std::move(b)), asio::deferred));
  auto racing = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto [order, error_a, value_a, error_b, value_b] = co_await std::move(racing);
  if (order[0] == 0) {
    if (error_a) std::rethrow_exception(error_a);
    co_return RaceResult<A, B>(std::in_place_index<0>, std::move(*value_a));
  }
  if (error_b) std::rethrow_exception(error_b);
  co_return RaceResult<A, B>(std::in_place_index<1>, std::move(*value_b));
}

// The work raced against a timer waited on directly (no coroutine of its own for the
// timer side: a request bounded by a time-out pays for one spawned coroutine, not two).
template <typename T>
boost::asio::awaitable<FlatResult<T>> timeout_impl(boost::asio::awaitable<T> work,
                                                   std::chrono::steady_clock::duration timeout) {
  namespace asio = boost::asio;
  using Flat = internal::Flat<typename internal::RaceValue<T>::type>;
  auto executor = co_await asio::this_coro::executor;
  if (timeout < std::chrono::steady_clock::duration::zero()) timeout = std::chrono::steady_clock::duration::zero();
  asio::steady_timer timer(executor);
  timer.expires_after(timeout);  // saturates instead of overflowing for huge durations
  // Built in separate statements (the GCC 12 rule above).
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, race_side(std::move(work)), asio::deferred), timer.async_wait(asio::deferred));
  auto racing = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto [order, error, value, waited] = co_await std::move(racing);
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return Flat::from(std::move(*value));
  }
  // The timer "winning" with an error means the whole race was cancelled from outside.
  if (waited) co_return std::unexpected(AsyncError(AsyncError::Kind::Cancelled));
  co_return std::unexpected(AsyncError(AsyncError::Kind::TimedOut));
}

template <typename T>
boost::asio::awaitable<FlatResult<T>> cancellation_impl(
    boost::asio::awaitable<RaceResult<T, std::expected<int, AsyncError>>> racing) {
  using Flat = internal::Flat<typename internal::RaceValue<T>::type>;
  auto result = co_await std::move(racing);
  if (result.index() == 0) co_return Flat::from(std::move(std::get<0>(result)));
  const auto& cancelled = std::get<1>(result);
  co_return std::unexpected(cancelled ? AsyncError(AsyncError::Kind::Cancelled, *cancelled)
                                      : cancelled.error());
}

template <typename T>
boost::asio::awaitable<FlatResult<T>> already_cancelled(int cause) {
  co_return std::unexpected(AsyncError(AsyncError::Kind::Cancelled, cause));
}

}  // namespace internal

// The entry points below are plain functions returning a coroutine, so their arguments are
// handed on outside any co_await (see the GCC 12 rule above).

template <typename A, typename B>
boost::asio::awaitable<RaceResult<A, B>> race(boost::asio::awaitable<A> a,
                                              boost::asio::awaitable<B> b) {
  return internal::race_impl(std::move(a), std::move(b));
}

template <typename T>
boost::asio::awaitable<FlatResult<T>> with_timeout(boost::asio::awaitable<T> work,
                                                   std::chrono::steady_clock::duration timeout) {
  return internal::timeout_impl<T>(std::move(work), timeout);
}

template <typename T>
boost::asio::awaitable<FlatResult<T>> with_cancellation(boost::asio::awaitable<T> work,
                                                        const CancellationToken& token) {
  if (auto cause = token.cause()) return internal::already_cancelled<T>(*cause);
  return internal::cancellation_impl<T>(
      internal::race_impl(std::move(work), token.wait_cancelled()));
}

}  // namespace rudivir::core::async
