// RunRecordMap: records keyed by run id, bounded by a capacity that is never exceeded.
// A new run id stored at capacity first evicts the oldest started record: the smallest
// started_at text (byte order), and among equal texts the run id that entered the map
// first. Replacing a stored run never evicts. With a capacity of 0 nothing is kept.
//
// One container indexes the records twice (by run id, hashed; by age, ordered), so the
// oldest record is found in logarithmic time and both indexes change in one step under
// one lock. Record is any type with std::string members run_id and started_at.
#pragma once

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/string_hash.h"

namespace rudivir::stores::internal {

template <typename Record>
class RunRecordMap {
 public:
  explicit RunRecordMap(std::size_t max_entries) : max_entries_(max_entries) {}
  RunRecordMap(const RunRecordMap&) = delete;
  RunRecordMap& operator=(const RunRecordMap&) = delete;

  std::size_t max_entries() const noexcept { return max_entries_; }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
  }

  // Stores `record` under its run id, replacing a stored record as a whole.
  void put(Record record) {
    put(std::move(record), [](Record& stored, Record&& fresh) { stored = std::move(fresh); });
  }

  // Stores `record` under its run id. A stored record of that run id is replaced by
  // merge(Record& stored, Record&& fresh), which must leave the run id as it is; the
  // replaced run keeps its place among records of equal start.
  template <typename Merge>
  void put(Record record, Merge&& merge) {
    std::unique_lock lock(mutex_);
    auto& by_id = entries_.template get<ById>();
    auto it = by_id.find(std::string_view(record.run_id));
    if (it != by_id.end()) {
      by_id.modify(it, [&](Entry& entry) { merge(entry.record, std::move(record)); });
      return;
    }
    if (max_entries_ == 0) return;
    auto& by_age = entries_.template get<ByAge>();
    while (entries_.size() >= max_entries_) by_age.erase(by_age.begin());
    entries_.insert(Entry{std::move(record), next_arrival_++});
  }

  // Calls fn(const Record&) under the read lock when the run is stored; returns whether it
  // was.
  template <typename Fn>
  bool find_shared(std::string_view run_id, Fn&& fn) const {
    std::shared_lock lock(mutex_);
    const auto& by_id = entries_.template get<ById>();
    auto it = by_id.find(run_id);
    if (it == by_id.end()) return false;
    fn(it->record);
    return true;
  }

  // Calls fn(Record&) under the write lock when the run is stored; returns whether it was.
  // fn must leave run_id as it is.
  template <typename Fn>
  bool update(std::string_view run_id, Fn&& fn) {
    std::unique_lock lock(mutex_);
    auto& by_id = entries_.template get<ById>();
    auto it = by_id.find(run_id);
    if (it == by_id.end()) return false;
    by_id.modify(it, [&](Entry& entry) { fn(entry.record); });
    return true;
  }

  // Calls fn(const Record&) for every record under the read lock.
  template <typename Fn>
  void for_each_shared(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    for (const Entry& entry : entries_) fn(entry.record);
  }

  // Removes the record of `run_id`; returns whether one was stored.
  bool erase(std::string_view run_id) {
    std::unique_lock lock(mutex_);
    auto& by_id = entries_.template get<ById>();
    auto it = by_id.find(run_id);
    if (it == by_id.end()) return false;
    by_id.erase(it);
    return true;
  }

 private:
  struct Entry {
    Record record;
    std::uint64_t arrival;  // order of entry, for equal starts
  };
  struct RunIdOf {
    using result_type = std::string;
    const std::string& operator()(const Entry& entry) const noexcept { return entry.record.run_id; }
  };
  struct AgeLess {
    bool operator()(const Entry& a, const Entry& b) const noexcept {
      const int order = std::string_view(a.record.started_at).compare(b.record.started_at);
      return order < 0 || (order == 0 && a.arrival < b.arrival);
    }
  };
  struct ById {};
  struct ByAge {};
  using Entries = boost::multi_index_container<
      Entry, boost::multi_index::indexed_by<
                 boost::multi_index::hashed_unique<boost::multi_index::tag<ById>, RunIdOf,
                                                   core::SeededStringHash, std::equal_to<>>,
                 boost::multi_index::ordered_unique<boost::multi_index::tag<ByAge>,
                                                    boost::multi_index::identity<Entry>, AgeLess>>>;

  const std::size_t max_entries_;
  mutable std::shared_mutex mutex_;
  std::uint64_t next_arrival_ = 0;  // guarded by mutex_
  Entries entries_;
};

}  // namespace rudivir::stores::internal
