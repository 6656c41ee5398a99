// Store calls of the distiller run on the process-wide blocking pool under the caller's
// clearance verdict. The callable must own what it uses: a cancelled wait leaves the call
// running to its end.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "dudirar_evuvozaz/classification.h"

namespace rudivir::distill::internal {

// Not a coroutine: the call is submitted here. Build it in its own statement, then await.
template <typename F>
auto on_blocking_pool(F fn) {
  const auto verdict = dudirar_evuvozaz::current_clearance_verdict();
  return core::async::run_blocking(
      [verdict, fn = std::move(fn)]() mutable { return dudirar_evuvozaz::run_under_verdict(verdict, fn); });
}

}  // namespace rudivir::distill::internal
