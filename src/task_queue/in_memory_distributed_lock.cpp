/*
 * Keeps leases in a process-local map behind one mutex. Acquire and extend work out the new end
 * before taking the mutex; they and release then check the poisoned flag before touching the map.
 * An acquisition writes a new fence and holder into the key's entry, and later calls must present
 * both. A lease whose key has since been acquired again therefore cannot extend or delete its
 * successor's entry.
 */
#include "task_queue/in_memory_distributed_lock.h"

#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/string_hash.h"
#include "task_queue/internal/monotonic.h"

namespace rudivir::task_queue {

using Clock = std::chrono::steady_clock;

struct InMemoryDistributedLock::State {
  struct Entry {
    std::string holder;
    Clock::time_point end;
    std::int64_t fence;
  };

  std::mutex mu;
  // Set when an exception left an operation while it held `mu`: the map may be
  // half-updated, so it is never used again.
  bool poisoned = false;
  // Keys come from callers: a seeded hash keeps chosen keys from piling up.
  std::unordered_map<std::string, Entry, core::SeededStringHash, std::equal_to<>> entries;
  // Advanced only while `mu` is held, so fences follow the order of acquisitions.
  std::atomic<std::int64_t> fence_counter{0};
};

namespace {

using State = InMemoryDistributedLock::State;

// Holds the map's lock; marks the state poisoned when an exception unwinds
// through the holder.
class MapAccess {
 public:
  explicit MapAccess(State& state) : state_(state), lock_(state.mu), exceptions_(std::uncaught_exceptions()) {}
  ~MapAccess() {
    // This body runs before lock_ is destroyed, so the flag is written while the mutex is still
    // held. Comparing with the count taken at construction, not with zero, means an unwinding
    // already under way does not poison the map.
    if (std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
  }
  MapAccess(const MapAccess&) = delete;
  MapAccess& operator=(const MapAccess&) = delete;

 private:
  State& state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

DistributedLockError poisoned() { return DistributedLockError::invariant_violated("mutex poisoned"); }

// Call with the mutex held, since the result points into the map. The end is not looked at: an
// expired lease still matches until its key is acquired again.
State::Entry* current_entry(State& s, const Lease& lease) {
  auto it = s.entries.find(lease.key);
  if (it == s.entries.end() || it->second.fence != lease.fence || it->second.holder != lease.holder) return nullptr;
  return &it->second;
}

}  // namespace

InMemoryDistributedLock::InMemoryDistributedLock() : state_(std::make_shared<State>()) {}

LockOp<void> InMemoryDistributedLock::do_ensure_schema() { co_return std::expected<void, DistributedLockError>(); }

LockOp<std::optional<Lease>> InMemoryDistributedLock::do_try_acquire(std::string key, core::Duration ttl) {
  const auto now = Clock::now();
  const auto end = internal::monotonic_after(now, ttl);
  if (!end) co_return std::unexpected(DistributedLockError::duration_out_of_range("ttl", ttl));
  State& s = *state_;
  MapAccess access(s);
  if (s.poisoned) co_return std::unexpected(poisoned());
  auto it = s.entries.find(key);
  // An entry whose end equals now is already free. A held key is an empty optional, not an error.
  if (it != s.entries.end() && it->second.end > now) co_return std::optional<Lease>();
  const std::int64_t last = s.fence_counter.load(std::memory_order_relaxed);
  if (last == std::numeric_limits<std::int64_t>::max()) {
    co_return std::unexpected(DistributedLockError::invariant_violated("fence counter exhausted"));
  }
  // The holder is made before the map or counter changes, so a failure here leaves both as they
  // were.
  auto holder = new_lock_holder();
  if (!holder) co_return std::unexpected(std::move(holder.error()));
  const std::int64_t fence = last + 1;
  State::Entry entry{*holder, *end, fence};
  if (it != s.entries.end()) {
    it->second = std::move(entry);
  } else {
    s.entries.emplace(key, std::move(entry));
  }
  // Relaxed order is enough because the mutex already orders these accesses. With the counter at
  // 6, this acquisition stores and returns fence 7.
  s.fence_counter.store(fence, std::memory_order_relaxed);
  co_return Lease{std::move(key), fence, std::move(*holder)};
}

LockOp<Lease> InMemoryDistributedLock::do_extend(Lease lease, core::Duration ttl) {
  const auto now = Clock::now();
  const auto end = internal::monotonic_after(now, ttl);
  if (!end) co_return std::unexpected(DistributedLockError::duration_out_of_range("ttl", ttl));
  State& s = *state_;
  MapAccess access(s);
  if (s.poisoned) co_return std::unexpected(poisoned());
  State::Entry* entry = current_entry(s, lease);
  if (!entry) co_return std::unexpected(DistributedLockError::stale_lease(std::move(lease.key), lease.fence));
  entry->end = *end;
  co_return std::move(lease);
}

LockOp<void> InMemoryDistributedLock::do_release(Lease lease) {
  State& s = *state_;
  MapAccess access(s);
  if (s.poisoned) co_return std::unexpected(poisoned());
  if (!current_entry(s, lease)) {
    co_return std::unexpected(DistributedLockError::stale_lease(std::move(lease.key), lease.fence));
  }
  s.entries.erase(lease.key);
  co_return std::expected<void, DistributedLockError>();
}

}  // namespace rudivir::task_queue
