// ShardedMap: a concurrent hash map split into a fixed number of shards, each a hash
// table behind its own reader-writer lock, so lookups of different shards never contend
// and lookups of one shard share its lock. Entries are node-based: references to them stay
// valid until erased. Nothing takes every shard at once: scans visit one shard at a time
// and see no snapshot of the whole map.
//
// String keys get SeededStringHash by default (placement cannot be predicted from
// outside), and are searched with string_view without a copy. Other keys
// bring their own hash; a transparent Equal lets them be searched by other types too.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/string_hash.h"

namespace rudivir::core {

// `ShardTable` is the table of each shard: any node-based map with the interface of
// std::unordered_map. One that hashes with a type other than `Hash` builds its own hasher;
// it must not place keys by the bits of `Hash` from bit 7 up that choose the shard, which
// are alike for every key of one shard.
template <typename Key, typename Value, typename Hash = SeededStringHash,
          typename Equal = std::equal_to<>, std::size_t ShardCount = 32,
          typename ShardTable = std::unordered_map<Key, Value, Hash, Equal>>
class ShardedMap {
  static_assert(ShardCount > 0 && (ShardCount & (ShardCount - 1)) == 0, "shard count is a power of two");

 public:
  using Map = ShardTable;

  ShardedMap() : ShardedMap(Hash()) {}
  explicit ShardedMap(Hash hash) : hash_(std::move(hash)) {
    if constexpr (std::is_same_v<typename Map::hasher, Hash>) {
      for (Shard& shard : shards_) shard.map = Map(0, hash_);
    }
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Calls fn(const Key&, const Value&) with the stored entry under the shard's read lock
  // when the key is present; returns whether it was.
  template <typename K, typename Fn>
  bool find_shared(const K& key, Fn&& fn) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    fn(it->first, it->second);
    return true;
  }

  template <typename K>
  bool contains(const K& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.find(key) != shard.map.end();
  }

  // Calls fn(Map&) with the key's shard under its write lock; returns what fn returns.
  template <typename K, typename Fn>
  decltype(auto) with_shard_exclusive(const K& key, Fn&& fn) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return fn(shard.map);
  }

  // Inserts or replaces the entry of `key`.
  void insert_or_assign(Key key, Value value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    shard.map.insert_or_assign(std::move(key), std::move(value));
  }

  // Removes the entry of `key`; returns whether one was there.
  template <typename K>
  bool erase(const K& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    shard.map.erase(it);
    return true;
  }

  // Calls fn(const Key&, const Value&) for every entry, one shard at a time under its
  // read lock.
  template <typename Fn>
  void for_each_shared(Fn&& fn) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.map) fn(key, value);
    }
  }

  // Calls fn(Map&) for every shard in turn, each under its write lock.
  template <typename Fn>
  void for_each_shard_exclusive(Fn&& fn) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      fn(shard.map);
    }
  }

  // Entries counted shard by shard; not a snapshot while writers run.
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.map.size();
    }
    return total;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  template <typename K>
  std::size_t shard_index(const K& key) const {
    return (hash_(key) >> 7) & (ShardCount - 1);
  }
  template <typename K>
  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  template <typename K>
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }

  Hash hash_;
  std::array<Shard, ShardCount> shards_;
};

}  // namespace rudivir::core
