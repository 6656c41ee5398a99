// What every governance component of orchestration shares: the executor error they
// report, an injectable clock, minting of record ids, and the append-only log that
// audit, reasoning, accountability, budget, cascade and vacancy records live in.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "morvel_executor_core/executor_error.h"

namespace rudivir::morvel_agents {

using morvel_executor_core::ExecutorError;

// The current UTC time; tests replace it to stand on exact instants.
using GovernanceClock = std::function<core::Timestamp()>;
core::Timestamp system_governance_now();
GovernanceClock system_governance_clock();  // calls system_governance_now
// Whether `clock` is system_governance_clock()'s rather than a test's, so that its readings
// are real instants a component may order its records by.
bool is_system_governance_clock(const GovernanceClock& clock) noexcept;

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

// A sequence that grows in chunks of doubling size and never moves what it holds: a log
// of millions of entries costs a few dozen allocations, not a copy at every doubling.
template <typename E>
class ChunkedSequence {
 public:
  ChunkedSequence() = default;
  ChunkedSequence(const ChunkedSequence&) = delete;
  ChunkedSequence& operator=(const ChunkedSequence&) = delete;
  ~ChunkedSequence() { clear(); }

  template <typename... Args>
  void emplace_back(Args&&... args) {
    if (chunks_.empty() || used_ == chunks_.back().capacity) {
      const std::size_t capacity = std::size_t{32} << std::min<std::size_t>(chunks_.size(), 12);
      chunks_.push_back({static_cast<E*>(::operator new(capacity * sizeof(E), std::align_val_t{alignof(E)})), capacity});
      used_ = 0;
    }
    new (chunks_.back().items + used_) E(std::forward<Args>(args)...);
    ++used_;
  }
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::size_t n = c + 1 == chunks_.size() ? used_ : chunks_[c].capacity;
      for (std::size_t i = 0; i < n; ++i) fn(chunks_[c].items[i]);
    }
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Chunk& chunk : chunks_) n += chunk.capacity;
    return chunks_.empty() ? 0 : n - chunks_.back().capacity + used_;
  }
  void clear() {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::size_t n = c + 1 == chunks_.size() ? used_ : chunks_[c].capacity;
      std::destroy_n(chunks_[c].items, n);
      ::operator delete(chunks_[c].items, std::align_val_t{alignof(E)});
    }
    chunks_.clear();
    used_ = 0;
  }

 private:
  struct Chunk {
    E* items;
    std::size_t capacity;
  };
  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;  // in the last chunk
};

// A lock held for a few dozen nanoseconds and nearly always by the one thread whose shard
// it guards: a waiter yields instead of sleeping in the kernel, and letting go is a plain
// store rather than a second atomic exchange.
class ShardLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  bool try_lock() noexcept {
    return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// The same log for a path that many threads append to at once: each thread appends to
// one of a few shards under that shard's lock. Every entry carries a stamp, read just before
// the append: the monotonic clock, or the caller's own reading of the wall clock when it
// takes one for the entry anyway (one clock read per append instead of two). A shard's
// stamps never go down. A read takes every shard's lock and lists the entries by stamp, so
// it sees a whole prefix of the appends in the order they happened, and two threads
// appending share no memory. The clock is monotonic across processors, so an append that
// follows another (through any hand-off between the threads) carries a later stamp; equal
// stamps can only come from appends less than a nanosecond apart, which no hand-off is, and
// are listed by shard. (Wall-clock stamps hold the same except across a step back of the
// system time, where appends of different threads may be listed in the order of the times
// they record.)
//
// Each shard also holds a caller's `Extra`, guarded by the same lock: state that a thread
// changes together with its own appends and that a caller holding every lock may read whole.
template <typename T, typename Extra = std::monostate, std::size_t ShardCount = 16>
class ShardedAppendLog {
 public:
  void append(T item) {
    append_if(std::move(item), [](T&, Extra&) { return true; });
  }
  // `admit(item, extra)` runs under the calling thread's shard lock, may finish the item and
  // change the shard's extra, and returns whether to append it. The item is moved from only
  // when appended, so a refused one can be offered again.
  template <typename Admit>
  bool append_if(T&& item, Admit&& admit) {
    return append_if(monotonic_stamp(), std::move(item), std::forward<Admit>(admit));
  }
  // The same stamped with `stamp`: the wall clock's nanoseconds since the epoch, read for
  // this append, of a log whose every append is stamped so.
  template <typename Admit>
  bool append_if(std::uint64_t stamp, T&& item, Admit&& admit) {
    Shard& shard = shards_[this_thread_shard()];
    // A thread taking every lock goes first: its shard's owner would otherwise take the
    // lock back the moment it let go, and a read could wait for as long as bookings come.
    while (all_wanted_.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    std::lock_guard lock(shard.mutex);
    if (!admit(item, shard.extra)) return false;
    shard.push(stamp, std::move(item));
    return true;
  }
  // The same with every shard's lock held: `admit(item, own extra, each)` may visit every
  // shard's extra through each(fn), calling fn(Extra&).
  template <typename Admit>
  bool append_if_exclusive(T&& item, Admit&& admit) {
    return append_if_exclusive(monotonic_stamp(), std::move(item), std::forward<Admit>(admit));
  }
  template <typename Admit>
  bool append_if_exclusive(std::uint64_t stamp, T&& item, Admit&& admit) {
    auto locks = lock_all();
    Shard& shard = shards_[this_thread_shard()];
    if (!admit(item, shard.extra, Each{this})) return false;
    shard.push(stamp, std::move(item));
    return true;
  }
  static std::uint64_t monotonic_stamp() noexcept {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Runs fn(each) with every shard's lock held.
  template <typename Fn>
  decltype(auto) with_all(Fn&& fn) {
    auto locks = lock_all();
    return fn(Each{this});
  }
  std::vector<T> copy() const {
    return copy_as([](const T& item, const Extra&) { return item; });
  }
  // Every entry as convert(item, its shard's extra), in order.
  template <typename Convert>
  auto copy_as(Convert&& convert) const {
    auto locks = lock_all();
    struct Ref {
      std::uint64_t stamp;
      std::size_t shard;
      const T* item;
    };
    std::vector<Ref> all;
    for (std::size_t i = 0; i < ShardCount; ++i)
      shards_[i].items.for_each([&](const auto& entry) { all.push_back({entry.first, i, &entry.second}); });
    // Stable: a shard's own entries are already in order, equal stamps included.
    std::stable_sort(all.begin(), all.end(),
                     [](const Ref& a, const Ref& b) { return a.stamp != b.stamp ? a.stamp < b.stamp : a.shard < b.shard; });
    std::vector<std::decay_t<decltype(convert(std::declval<const T&>(), std::declval<const Extra&>()))>> out;
    out.reserve(all.size());
    for (const Ref& r : all) out.push_back(convert(*r.item, shards_[r.shard].extra));
    return out;
  }
  std::size_t size() const {
    auto locks = lock_all();
    std::size_t n = 0;
    for (const Shard& shard : shards_) n += shard.items.size();
    return n;
  }
  // Runs fn(each) with the log emptied, every shard's lock held.
  template <typename Fn>
  void clear_and(Fn&& fn) {
    auto locks = lock_all();
    for (Shard& shard : shards_) shard.items.clear();
    fn(Each{this});
  }

 private:
  struct alignas(64) Shard {
    mutable ShardLock mutex;
    ChunkedSequence<std::pair<std::uint64_t, T>> items;
    std::uint64_t last_stamp = 0;
    Extra extra{};

    // Two threads sharing a shard may read their stamps in one order and lock in the other.
    void push(std::uint64_t stamp, T&& item) {
      last_stamp = std::max(stamp, last_stamp);
      items.emplace_back(last_stamp, std::move(item));
    }
  };
  struct Each {
    ShardedAppendLog* log;
    template <typename Fn>
    void operator()(Fn&& fn) const {
      for (Shard& shard : log->shards_) fn(shard.extra);
    }
  };
  std::array<std::unique_lock<ShardLock>, ShardCount> lock_all() const {
    all_wanted_.fetch_add(1);
    std::array<std::unique_lock<ShardLock>, ShardCount> locks;
    for (std::size_t i = 0; i < ShardCount; ++i) locks[i] = std::unique_lock(shards_[i].mutex);
    all_wanted_.fetch_sub(1);
    return locks;
  }
  static std::size_t this_thread_shard() {
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t index = threads.fetch_add(1, std::memory_order_relaxed) % ShardCount;
    return index;
  }

  std::array<Shard, ShardCount> shards_;
  // Threads waiting to take every lock; read by every append, written only by them.
  alignas(64) mutable std::atomic<std::uint32_t> all_wanted_{0};
};

}  // namespace rudivir::morvel_agents
