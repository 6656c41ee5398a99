// The awaitable form of the engine's blocking calls, for coroutines on Asio executors.
//
//   auto rows = co_await execute_raw_async(engine, "SELECT ...", {Value(1)});
//   auto rec = co_await engine_async([express, id]() mutable { return express.read("Person", id); });
//
// The call runs on the process-wide blocking pool, never on an executor thread, under the
// clearance verdict the caller had when the awaitable was made (the pool thread has none of
// its own), and the coroutine resumes on its own executor with the call's result.
// Cancelling the wait abandons it, not the call: the call finishes on its pool thread and its
// result is dropped, so the callable must own what it uses (capture handles by value; the
// engine, express and transaction handles are cheap to copy or move).
// Keep this header out of widely included ones: it brings Asio in.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "core/async/error.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"

namespace rudivir::dudirar_evuvozaz {

// The framework error for a wait the pool could not complete (cancelled, shut down).
VuzuvozuError async_wait_error(const core::async::AsyncError& error);

namespace async_detail {

template <typename T>
struct framework_result : std::false_type {};
template <typename U>
struct framework_result<std::expected<U, VuzuvozuError>> : std::true_type {};

template <typename R>
boost::asio::awaitable<R> finish(boost::asio::awaitable<std::expected<R, core::async::AsyncError>> pending) {
  auto done = co_await std::move(pending);
  if (!done) co_return R(std::unexpected(async_wait_error(done.error())));
  co_return std::move(*done);
}

}  // namespace async_detail

// Not itself a coroutine: the call is submitted when engine_async is called.
template <typename F, typename R = std::invoke_result_t<F&>>
  requires async_detail::framework_result<R>::value
boost::asio::awaitable<R> engine_async(F fn) {
  const ClearanceVerdict verdict = current_clearance_verdict();
  auto pending = core::async::run_blocking(
      [verdict, fn = std::move(fn)]() mutable { return run_under_verdict(verdict, fn); });
  return async_detail::finish<R>(std::move(pending));
}

// The engine's raw statements, awaitable: placeholders translated, values bound, rows read.
inline boost::asio::awaitable<std::expected<std::vector<RawRow>, VuzuvozuError>> execute_raw_async(
    Vuzuvozu engine, std::string sql, std::vector<core::Value> values) {
  return engine_async([engine = std::move(engine), sql = std::move(sql), values = std::move(values)]() mutable {
    return engine.execute_raw(sql, values);
  });
}
// On the lightweight pool, or the main pool when the engine has none.
inline boost::asio::awaitable<std::expected<std::vector<RawRow>, VuzuvozuError>> execute_lightweight_async(
    Vuzuvozu engine, std::string sql, std::vector<core::Value> values) {
  return engine_async([engine = std::move(engine), sql = std::move(sql), values = std::move(values)]() mutable {
    return engine.execute_lightweight(sql, values);
  });
}

}  // namespace rudivir::dudirar_evuvozaz
