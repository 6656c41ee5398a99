// What every governance component of orchestration shares: the executor error they
// report, an injectable clock, minting of record ids, and the append-only log that
// audit, reasoning, accountability, budget, cascade and vacancy records live in.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "morvel_executor_core/executor_error.h"

namespace rudivir::morvel_agents {

using morvel_executor_core::ExecutorError;

// The current UTC time; tests replace it to stand on exact instants.
using GovernanceClock = std::function<core::Timestamp()>;
GovernanceClock system_governance_clock();

// A random version 4 id; the entropy source failing is an internal error of the call.
std::expected<core::Uuid, ExecutorError> mint_governance_id();

// "governance violation: {message}".
ExecutorError governance_violation(std::string message);

// A log that only grows: appends take the write lock for the push alone, reads share
// it for the whole copy, so a read sees an append entirely or not at all.
template <typename T>
class AppendLog {
 public:
  void append(T item) {
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::vector<T> copy() const {
    std::shared_lock lock(mutex_);
    return items_;
  }
  template <typename Pred>
  std::vector<T> copy_if(Pred&& pred) const {
    std::shared_lock lock(mutex_);
    std::vector<T> out;
    for (const T& item : items_)
      if (pred(item)) out.push_back(item);
    return out;
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return items_.size();
  }
  // Runs fn(std::vector<T>&) under the write lock, for a caller that must change a
  // second structure in the same step.
  template <typename Fn>
  decltype(auto) with_exclusive(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return fn(items_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<T> items_;
};

// The same log for a path that many threads append to at once: each thread appends to
// one of a few shards under that shard's lock, stamped with a sequence number taken inside
// the lock. A read takes every shard's lock and so sees exactly the appends numbered below
// some n (a whole prefix, in sequence order).
template <typename T, std::size_t ShardCount = 16>
class ShardedAppendLog {
 public:
  // Numbered by the log's own counter.
  void append(T item) {
    append_if(std::move(item), [this](T&) { return std::optional<std::uint64_t>(next_.fetch_add(1)); });
  }
  // For a caller that draws the numbers itself, in the same step as a change of its own
  // (one compare-and-swap of a counter and the number): `admit(item)` runs under the shard's
  // lock, may finish the item, and returns its number, or nothing to leave the log
  // unchanged. Every number below one a read can see must have been drawn under a shard lock.
  template <typename Admit>
  bool append_if(T item, Admit&& admit) {
    Shard& shard = shards_[this_thread_shard()];
    std::lock_guard lock(shard.mutex);
    const std::optional<std::uint64_t> sequence = admit(item);
    if (!sequence) return false;
    shard.items.emplace_back(*sequence, std::move(item));
    return true;
  }
  std::vector<T> copy() const {
    auto locks = lock_all();
    std::vector<const std::pair<std::uint64_t, T>*> all;
    for (const Shard& shard : shards_)
      for (const auto& entry : shard.items) all.push_back(&entry);
    std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::vector<T> out;
    out.reserve(all.size());
    for (const auto* entry : all) out.push_back(entry->second);
    return out;
  }
  std::size_t size() const {
    auto locks = lock_all();
    std::size_t n = 0;
    for (const Shard& shard : shards_) n += shard.items.size();
    return n;
  }
  // Runs fn() with the log emptied, every shard's lock held.
  template <typename Fn>
  void clear_and(Fn&& fn) {
    auto locks = lock_all();
    for (Shard& shard : shards_) shard.items.clear();
    fn();
  }

 private:
  // A plain mutex: the lock is a thread's own on the append path, and reads are rare.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::vector<std::pair<std::uint64_t, T>> items;
  };
  std::array<std::unique_lock<std::mutex>, ShardCount> lock_all() const {
    std::array<std::unique_lock<std::mutex>, ShardCount> locks;
    for (std::size_t i = 0; i < ShardCount; ++i) locks[i] = std::unique_lock(shards_[i].mutex);
    return locks;
  }
  static std::size_t this_thread_shard() {
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t index = threads.fetch_add(1, std::memory_order_relaxed) % ShardCount;
    return index;
  }

  std::array<Shard, ShardCount> shards_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace rudivir::morvel_agents
