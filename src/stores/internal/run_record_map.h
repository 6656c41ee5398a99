// RunRecordMap: records keyed by run id in a sharded concurrent map, bounded by a capacity.
// A new run id stored at capacity first evicts the oldest started record: the smallest
// started_at text (byte order), and among equal texts the run id that entered the map
// first. Replacing a stored run never evicts.
//
// An ordered index of (started_at, arrival number) finds the oldest record in logarithmic
// time; a full scan of the map at every insert made a store at capacity many times slower.
// Record is any type with std::string members run_id and started_at.
#pragma once

#include <absl/container/btree_map.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/sharded_map.h"

namespace rudivir::stores::internal {

template <typename Record>
class RunRecordMap {
 public:
  explicit RunRecordMap(std::size_t max_entries) : max_entries_(max_entries) {}
  RunRecordMap(const RunRecordMap&) = delete;
  RunRecordMap& operator=(const RunRecordMap&) = delete;

  std::size_t max_entries() const noexcept { return max_entries_; }

  std::size_t size() const {
    std::lock_guard lock(index_mutex_);
    return index_.size();
  }

  // Stores `record` under its run id, replacing a stored record as a whole.
  void put(Record record) {
    put(std::move(record), [](Record& stored, Record&& fresh) { stored = std::move(fresh); });
  }

  // Stores `record` under its run id. A stored record of that run id is replaced by
  // merge(Record& stored, Record&& fresh), which must leave fresh's started_at in `stored`.
  // The count, the eviction and the insertion are separate steps: concurrent writers of
  // new run ids may each evict, or together leave the map above its capacity.
  template <typename Merge>
  void put(Record record, Merge&& merge) {
    if (size() >= max_entries_ && !records_.contains(record.run_id)) evict_oldest();
    records_.with_shard_exclusive(record.run_id, [&](auto& map) {
      auto it = map.find(record.run_id);
      if (it == map.end()) {
        std::string key = record.run_id;
        const std::uint64_t arrival = next_arrival_.fetch_add(1, std::memory_order_relaxed);
        IndexKey age{record.started_at, arrival};
        it = map.emplace(std::move(key), Slot{std::move(record), arrival}).first;
        std::lock_guard lock(index_mutex_);
        index_.emplace(std::move(age), &it->first);
        return;
      }
      Slot& slot = it->second;
      if (slot.record.started_at != record.started_at) {
        // The run keeps its arrival number: only its start moves in the index.
        IndexKey age{record.started_at, slot.arrival};
        std::lock_guard lock(index_mutex_);
        index_.erase(IndexView{slot.record.started_at, slot.arrival});
        index_.emplace(std::move(age), &it->first);
      }
      merge(slot.record, std::move(record));
    });
  }

  // Calls fn(const Record&) under the shard's read lock when the run is stored; returns
  // whether it was.
  template <typename Fn>
  bool find_shared(std::string_view run_id, Fn&& fn) const {
    return records_.find_shared(run_id, [&](const std::string&, const Slot& slot) { fn(slot.record); });
  }

  // Calls fn(Record&) under the shard's write lock when the run is stored; returns whether
  // it was. fn must leave run_id and started_at as they are.
  template <typename Fn>
  bool update(std::string_view run_id, Fn&& fn) {
    return records_.with_shard_exclusive(run_id, [&](auto& map) {
      auto it = map.find(run_id);
      if (it == map.end()) return false;
      fn(it->second.record);
      return true;
    });
  }

  // Calls fn(const Record&) for every record, one shard at a time under its read lock.
  template <typename Fn>
  void for_each_shared(Fn&& fn) const {
    records_.for_each_shared([&](const std::string&, const Slot& slot) { fn(slot.record); });
  }

  // Removes the record of `run_id`; returns whether one was stored.
  bool erase(std::string_view run_id) {
    return records_.with_shard_exclusive(run_id, [&](auto& map) {
      auto it = map.find(run_id);
      if (it == map.end()) return false;
      remove(map, it);
      return true;
    });
  }

 private:
  struct Slot {
    Record record;
    std::uint64_t arrival;
  };
  using Records = core::ShardedMap<std::string, Slot>;

  struct IndexKey {
    std::string started_at;
    std::uint64_t arrival;
  };
  struct IndexView {
    std::string_view started_at;
    std::uint64_t arrival;
  };
  struct IndexLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      const int order = std::string_view(a.started_at).compare(std::string_view(b.started_at));
      return order < 0 || (order == 0 && a.arrival < b.arrival);
    }
  };

  // Removes an entry and its index key; the caller holds the entry's shard write lock.
  void remove(typename Records::Map& map, typename Records::Map::iterator it) {
    {
      std::lock_guard lock(index_mutex_);
      index_.erase(IndexView{it->second.record.started_at, it->second.arrival});
    }
    map.erase(it);
  }

  // Removes the oldest record while the map is at capacity. The index lock is released
  // before the shard's write lock is taken (writers take them the other way round), so the
  // candidate is checked again under the shard lock; when another writer removed or moved it
  // meanwhile, the next oldest is tried. Writers racing for one candidate would otherwise
  // evict one record between them and leave the map a record fuller each time.
  void evict_oldest() {
    for (;;) {
      std::string run_id;
      std::string started_at;
      std::uint64_t arrival = 0;
      {
        std::lock_guard lock(index_mutex_);
        if (index_.empty() || index_.size() < max_entries_) return;
        const auto& [key, id] = *index_.begin();
        // The map's key stays as it is while its index entry exists.
        run_id = *id;
        started_at = key.started_at;
        arrival = key.arrival;
      }
      const bool removed = records_.with_shard_exclusive(run_id, [&](auto& map) {
        auto it = map.find(run_id);
        if (it == map.end() || it->second.arrival != arrival || it->second.record.started_at != started_at) {
          return false;
        }
        remove(map, it);
        return true;
      });
      if (removed) return;
    }
  }

  const std::size_t max_entries_;
  std::atomic<std::uint64_t> next_arrival_{0};
  Records records_;
  // Lock order: a shard's write lock, then this one; never a shard lock while holding it.
  mutable std::mutex index_mutex_;
  absl::btree_map<IndexKey, const std::string*, IndexLess> index_;
};

}  // namespace rudivir::stores::internal
