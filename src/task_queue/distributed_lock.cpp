#include "task_queue/distributed_lock.h"

#include <algorithm>
#include <utility>

#include "core/async/sleep.h"
#include "core/uuid.h"
#include "task_queue/internal/monotonic.h"

namespace rudivir::task_queue {

std::expected<std::string, DistributedLockError> new_lock_holder() {
  auto uuid = core::Uuid::new_v4();
  if (!uuid) return std::unexpected(DistributedLockError::invariant_violated("cannot draw a holder id: " + uuid.error()));
  return uuid->hyphenated();
}

LockOp<Lease> DistributedLock::acquire(std::string_view key, core::Duration ttl, core::Duration wait) {
  return poll_acquire(std::string(key), ttl, wait);
}

LockOp<Lease> DistributedLock::poll_acquire(std::string key, core::Duration ttl, core::Duration wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = internal::monotonic_after(Clock::now(), wait);
  if (!deadline) co_return std::unexpected(DistributedLockError::duration_out_of_range("wait", wait));
  while (true) {
    auto attempt = do_try_acquire(key, ttl);
    auto got = co_await std::move(attempt);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got) co_return std::move(**got);
    const auto now = Clock::now();
    if (now >= *deadline) co_return std::unexpected(DistributedLockError::acquire_timeout(std::move(key), wait));
    const Clock::duration pause = std::min<Clock::duration>(*deadline - now, kPollInterval);
    auto sleeping = core::async::sleep_for(pause);
    auto slept = co_await std::move(sleeping);
    if (!slept) {
      co_return std::unexpected(DistributedLockError::interrupted("acquire: " + std::string(slept.error().message())));
    }
  }
}

}  // namespace rudivir::task_queue
