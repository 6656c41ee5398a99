// A concurrent hash map split into shards by key hash, each shard behind its own
// reader-writer lock: lookups of different shards never contend, and lookups of one shard
// share its lock. Entries are node-based, so references to them stay valid until erased.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rudivir::observability {

// Transparent string hash, so maps keyed by std::string can be searched with string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <typename Key, typename Value, typename Hash = StringHash,
          typename Equal = std::equal_to<>, std::size_t ShardCount = 16>
class ShardedMap {
 public:
  using Map = std::unordered_map<Key, Value, Hash, Equal>;

  explicit ShardedMap(Hash hash = Hash()) : hash_(std::move(hash)) {
    for (Shard& shard : shards_) shard.map = Map(0, hash_);
  }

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

  // Calls fn(Map&) with the key's shard under its write lock, and returns what fn returns.
  template <typename K, typename Fn>
  decltype(auto) with_shard_exclusive(const K& key, Fn&& fn) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return fn(shard.map);
  }

  // Calls fn(const Key&, const Value&) for every entry, shard by shard under read locks.
  template <typename Fn>
  void for_each_shared(Fn&& fn) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.map) fn(key, value);
    }
  }

  // Entries counted shard by shard; not a snapshot when writers run at the same time.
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
  Shard& shard_for(const K& key) {
    return shards_[hash_(key) % ShardCount];
  }
  template <typename K>
  const Shard& shard_for(const K& key) const {
    return shards_[hash_(key) % ShardCount];
  }

  Hash hash_;
  std::array<Shard, ShardCount> shards_;
};

}  // namespace rudivir::observability
