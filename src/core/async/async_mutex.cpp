/*
 * Builds the mutex on a semaphore with one permit: whoever holds the permit holds the lock, and
 * both lock paths move it into the guard, which gives it back.
 */
#include "core/async/async_mutex.h"

#include <utility>

namespace rudivir::core::async {

AsyncMutex::AsyncMutex() : permits_(1) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  auto permit = permits_.try_acquire();
  if (!permit) return std::nullopt;
  return AsyncMutexGuard(std::move(*permit));
}

boost::asio::awaitable<std::expected<AsyncMutexGuard, AsyncError>> AsyncMutex::lock() {
  auto permit = co_await permits_.acquire();
  if (!permit) co_return std::unexpected(permit.error());
  co_return AsyncMutexGuard(std::move(*permit));
}

// A snapshot: another thread may change the state before the caller acts on it.
bool AsyncMutex::is_locked() const { return permits_.available_permits() == 0; }

}  // namespace rudivir::core::async
