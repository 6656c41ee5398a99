#include "core/async/semaphore.h"

#include "core/async/internal/wait_core.h"

#include <atomic>
#include <utility>

namespace rudivir::core::async {

namespace internal {

// Invariant: permits > 0 only while no waiter is parked, because a release hands its permit to
// the first waiter instead of counting it, and a waiter parks only after finding none under the
// lock. So a permit may be taken without the lock: taking a counted one never passes a waiter.
class PermitCore final : public WaitCore {
 public:
  explicit PermitCore(std::size_t count) : permits(count) {}

  bool take_locked() noexcept { return !has_waiters_locked() && take_counted(); }

  bool take_counted() noexcept {
    std::size_t count = permits.load(std::memory_order_relaxed);
    while (count != 0) {
      if (permits.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void release() noexcept {
    Wakeups wakeups;
    std::lock_guard lock(mu);
    if (!wake_one_locked(wakeups)) permits.fetch_add(1, std::memory_order_release);
  }

  // Only a release, under the lock, adds to it; takers subtract with or without the lock.
  std::atomic<std::size_t> permits;

 protected:
  bool ready_locked() override { return take_locked(); }
};

}  // namespace internal

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::exchange(other.core_, nullptr);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (auto* core = std::exchange(core_, nullptr)) core->release();
}

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<internal::PermitCore>(permits)) {}

Semaphore::~Semaphore() {
  internal::Wakeups wakeups;
  std::lock_guard lock(core_->mu);
  core_->abort_all_locked(wakeups);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  if (!core_->take_counted()) return std::nullopt;
  return SemaphorePermit(core_.get());
}

boost::asio::awaitable<std::expected<SemaphorePermit, AsyncError>> Semaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  // Keep the core alive across the wait even if the Semaphore is destroyed meanwhile.
  std::shared_ptr<internal::PermitCore> core = core_;
  // Never `switch (co_await ...)`: GCC 12 miscompiles it.
  const auto result = co_await internal::wait_on(*core);
  if (result == internal::WaitResult::Granted) co_return SemaphorePermit(core.get());
  if (result == internal::WaitResult::GrantedButCancelled) {
    // The permit was handed to us; pass it on rather than losing it with our result.
    core->release();
  }
  co_return std::unexpected(AsyncError(AsyncError::Kind::Cancelled));
}

void Semaphore::add_permits(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) core_->release();
}

std::size_t Semaphore::available_permits() const {
  return core_->permits.load(std::memory_order_acquire);
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(core_->mu);
  return core_->waiter_count_locked();
}

}  // namespace rudivir::core::async
