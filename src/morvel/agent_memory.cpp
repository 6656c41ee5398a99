/*
 * Implements three key-value memories behind one interface: one that discards everything, one
 * guarded by a blocking lock, and one guarded by a lock that tasks await. The two that store
 * entries share helpers that work on the map directly, so those must run while the caller holds
 * its lock. Values and keys are copied out under that lock, leaving callers with nothing that
 * points into the map. The errors returned here come from the locks, not from missing keys.
 */
#include "morvel/agent_memory.h"

namespace rudivir::morvel {

namespace {

MorvelError wait_failed(const core::async::AsyncError& error) {
  return MorvelError::memory("shared memory wait failed: " + std::string(error.message()));
}

std::vector<std::string> keys_of(const std::unordered_map<std::string, core::Value>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(entry.first);
  return out;
}

// Answers by value because a pointer or reference into the map could be invalidated by another
// task as soon as the lock is released.
std::optional<core::Value> copy_of(const std::unordered_map<std::string, core::Value>& entries,
                                   const std::string& key) {
  auto found = entries.find(key);
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

// Emptied in place: the map keeps its buckets for the entries that follow.
void empty(std::unordered_map<std::string, core::Value>& entries) { entries.clear(); }

}  // namespace

MorvelError memory_lock_poisoned() {
  return MorvelError::memory("lock poisoned: poisoned lock: another task failed inside");
}

// ---- NoopMemory ----

AgentMemory::Result<void> NoopMemory::store(std::string, core::Value) { co_return std::expected<void, MorvelError>{}; }

// Gives the same answer the other memories give for a missing key, so callers need no special case
// for a memory that stores nothing.
AgentMemory::Result<std::optional<core::Value>> NoopMemory::retrieve(std::string) {
  co_return std::optional<core::Value>{};
}

AgentMemory::Result<void> NoopMemory::remove(std::string) { co_return std::expected<void, MorvelError>{}; }

AgentMemory::Result<std::vector<std::string>> NoopMemory::keys() { co_return std::vector<std::string>{}; }

AgentMemory::Result<void> NoopMemory::clear() { co_return std::expected<void, MorvelError>{}; }

// ---- SessionMemory ----

AgentMemory::Result<void> SessionMemory::store(std::string key, core::Value value) {
  // Capturing by reference works because key and value live in the coroutine's frame and the
  // lambda runs to its end before the coroutine finishes, with no suspension while the lock is
  // held.
  co_return under_memory_lock(lock_, [&]() -> std::expected<void, MorvelError> {
    // A key already present has its value replaced.
    entries_.insert_or_assign(std::move(key), std::move(value));
    return {};
  });
}

AgentMemory::Result<std::optional<core::Value>> SessionMemory::retrieve(std::string key) {
  co_return under_memory_lock(lock_, 
      [&]() -> std::expected<std::optional<core::Value>, MorvelError> { return copy_of(entries_, key); });
}

AgentMemory::Result<void> SessionMemory::remove(std::string key) {
  co_return under_memory_lock(lock_, [&]() -> std::expected<void, MorvelError> {
    entries_.erase(key);
    return {};
  });
}

AgentMemory::Result<std::vector<std::string>> SessionMemory::keys() {
  co_return under_memory_lock(lock_, [&]() -> std::expected<std::vector<std::string>, MorvelError> { return keys_of(entries_); });
}

AgentMemory::Result<void> SessionMemory::clear() {
  co_return under_memory_lock(lock_, [&]() -> std::expected<void, MorvelError> {
    empty(entries_);
    return {};
  });
}

// ---- SharedMemory ----

AgentMemory::Result<void> SharedMemory::store(std::string key, core::Value value) {
  // The guard is a local that lives to the end of the coroutine, so the change is complete before
  // another task can enter.
  auto guard = co_await lock_.write();
  if (!guard) co_return std::unexpected(wait_failed(guard.error()));
  entries_.insert_or_assign(std::move(key), std::move(value));
  co_return std::expected<void, MorvelError>{};
}

AgentMemory::Result<std::optional<core::Value>> SharedMemory::retrieve(std::string key) {
  // Read access suffices because copy_of leaves the map untouched, and the copy is made before the
  // guard is destroyed.
  auto guard = co_await lock_.read();
  if (!guard) co_return std::unexpected(wait_failed(guard.error()));
  co_return copy_of(entries_, key);
}

AgentMemory::Result<void> SharedMemory::remove(std::string key) {
  auto guard = co_await lock_.write();
  if (!guard) co_return std::unexpected(wait_failed(guard.error()));
  entries_.erase(key);
  co_return std::expected<void, MorvelError>{};
}

AgentMemory::Result<std::vector<std::string>> SharedMemory::keys() {
  auto guard = co_await lock_.read();
  if (!guard) co_return std::unexpected(wait_failed(guard.error()));
  co_return keys_of(entries_);
}

AgentMemory::Result<void> SharedMemory::clear() {
  // Clearing needs the lock alone: a keys() call walking the map at the same time would be left
  // with invalid iterators.
  auto guard = co_await lock_.write();
  if (!guard) co_return std::unexpected(wait_failed(guard.error()));
  empty(entries_);
  co_return std::expected<void, MorvelError>{};
}

}  // namespace rudivir::morvel
