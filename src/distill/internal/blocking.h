// Store calls of the distiller run under the caller's clearance verdict: on the
// process-wide blocking pool, or in place on a plain thread that drives the call on its
// own loop (it would only wait for the pool meanwhile). The callable must own what it
// uses: a cancelled wait leaves a pooled call running to its end.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/block_on.h"
#include "core/async/blocking_pool.h"
#include "dudirar_evuvozaz/classification.h"

namespace rudivir::distill::internal {

template <typename R>
boost::asio::awaitable<std::expected<R, core::async::AsyncError>> ready_result(R value) {
  co_return std::move(value);
}

// Not a coroutine: the call is submitted (or run) here. Build it in its own statement,
// then await.
template <typename F>
auto run_store_call(F fn) {
  const auto verdict = dudirar_evuvozaz::current_clearance_verdict();
  auto call = [verdict, fn = std::move(fn)]() mutable { return dudirar_evuvozaz::run_under_verdict(verdict, fn); };
  using R = std::invoke_result_t<decltype(call)&>;
  // A short store call costs less than the hand-off to a pool thread and the wake-up
  // back; whatever else this thread drives waits meanwhile.
  if (core::async::drives_caller_loop()) return ready_result<R>(call());
  return core::async::run_blocking(std::move(call));
}

}  // namespace rudivir::distill::internal
