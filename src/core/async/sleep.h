// sleep_for: suspends the calling coroutine for a duration on its own executor. Honours
// per-operation cancellation (then returns AsyncError Cancelled at once). Negative durations
// sleep 0; durations past the clock's range saturate.
#pragma once

#include "core/async/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>

namespace rudivir::core::async {

boost::asio::awaitable<std::expected<void, AsyncError>> sleep_for(
    std::chrono::steady_clock::duration duration);

}  // namespace rudivir::core::async
