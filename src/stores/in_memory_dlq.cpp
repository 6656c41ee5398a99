/*
 * Runs each queue operation under one asynchronous mutex: it awaits the lock, turns a failed wait
 * into a storage error, then works on entries_ without suspending again. Concurrent calls
 * therefore see the deque only between whole operations. Pushes append at the back, pops take from
 * the front, and removal by id searches from the front. The guard is a local of the coroutine, so
 * the result is built while the lock is still held.
 */
#include "stores/in_memory_dlq.h"

#include <algorithm>

#include "core/uuid.h"

namespace rudivir::stores {

namespace {

// A cancelled wait for the lock is the only way these operations fail besides Full.
DlqError lock_error(const core::async::AsyncError& error) {
  return DlqError::storage(std::string("queue lock not acquired: ") + std::string(error.message()));
}

}  // namespace

DeadLetterQueue::Op<void> InMemoryDlq::do_push(DeadLetterEntry entry) {
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  if (!guard) co_return std::unexpected(lock_error(guard.error()));
  // Checked under the same lock as the append, so two pushes cannot both take the last slot: with
  // capacity 3 and 2 entries stored, the first makes it 3 and the second gets Full.
  if (entries_.size() >= capacity_) co_return std::unexpected(DlqError::full(capacity_));
  // An id the caller supplied is kept and not compared with the stored ones.
  if (entry.id.empty()) {
    auto id = core::Uuid::new_v4();
    // Storing an entry without an id would make it unremovable; refuse it instead.
    if (!id) co_return std::unexpected(DlqError::storage("failed to generate an entry id: " + id.error()));
    entry.id = id->hyphenated();
  }
  entries_.push_back(std::move(entry));
  co_return std::expected<void, DlqError>{};
}

DeadLetterQueue::Op<std::optional<DeadLetterEntry>> InMemoryDlq::do_pop() {
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  if (!guard) co_return std::unexpected(lock_error(guard.error()));
  std::optional<DeadLetterEntry> front;
  if (!entries_.empty()) {
    // The entry is moved out before pop_front destroys its slot. An empty queue yields none, not
    // an error.
    front = std::move(entries_.front());
    entries_.pop_front();
  }
  co_return front;
}

DeadLetterQueue::Op<std::vector<DeadLetterEntry>> InMemoryDlq::do_peek(std::size_t limit) {
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  if (!guard) co_return std::unexpected(lock_error(guard.error()));
  // Clamped so the end iterator stays inside the deque: a limit of 10 with 4 entries copies 4. The
  // entries are copied and stay queued.
  const std::size_t n = std::min(limit, entries_.size());
  std::vector<DeadLetterEntry> out(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
  co_return out;
}

DeadLetterQueue::Op<std::size_t> InMemoryDlq::do_len() {
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  if (!guard) co_return std::unexpected(lock_error(guard.error()));
  co_return entries_.size();
}

DeadLetterQueue::Op<std::optional<DeadLetterEntry>> InMemoryDlq::do_remove(std::string id) {
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  if (!guard) co_return std::unexpected(lock_error(guard.error()));
  std::optional<DeadLetterEntry> removed;
  // Of entries sharing an id, only the one nearest the front is taken; the rest keep their order.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const DeadLetterEntry& e) { return e.id == id; });
  if (it != entries_.end()) {
    removed = std::move(*it);
    entries_.erase(it);
  }
  co_return removed;
}

}  // namespace rudivir::stores
