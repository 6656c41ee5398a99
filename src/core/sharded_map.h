// ShardedMap: a concurrent hash map split into a fixed number of shards, each a
// hash table behind its own reader-writer lock. A key's shard is chosen by a hash
// seeded at random per map, so lookups of different shards never contend and the
// placement cannot be predicted from outside. Nothing takes every shard at once:
// scans visit one shard at a time and see no snapshot of the whole map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rudivir::core {

// A string hash keyed by a 64-bit seed; transparent, so maps keyed by std::string
// can be searched with string_view.
struct SeededStringHash {
  using is_transparent = void;
  std::uint64_t seed = 0;

  std::size_t operator()(std::string_view text) const noexcept {
    std::uint64_t h = seed ^ (text.size() * 0x9E3779B97F4A7C15ULL);
    const char* p = text.data();
    std::size_t n = text.size();
    while (n >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      h = mix(h ^ chunk);
      p += 8;
      n -= 8;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = mix(h ^ tail ^ (static_cast<std::uint64_t>(n) << 56));
    return static_cast<std::size_t>(mix(h ^ seed));
  }

  static std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
  }

  static std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
};

template <typename Value, std::size_t ShardCount = 32>
class ShardedMap {
  static_assert(ShardCount > 0 && (ShardCount & (ShardCount - 1)) == 0, "shard count is a power of two");

 public:
  using Map = std::unordered_map<std::string, Value, SeededStringHash, std::equal_to<>>;

  ShardedMap() : hash_{SeededStringHash::random_seed()} {
    for (Shard& shard : shards_) shard.map = Map(0, hash_);
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Calls fn(const Value&) under the key's shard read lock when the key is
  // present; returns whether it was.
  template <typename Fn>
  bool find_shared(std::string_view key, Fn&& fn) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    fn(it->second);
    return true;
  }

  bool contains(std::string_view key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.find(key) != shard.map.end();
  }

  // Calls fn(Map&) with the key's shard under its write lock; returns its result.
  template <typename Fn>
  decltype(auto) with_shard_exclusive(std::string_view key, Fn&& fn) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return fn(shard.map);
  }

  // Inserts or replaces the entry of `key`.
  void insert_or_assign(std::string key, Value value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    shard.map.insert_or_assign(std::move(key), std::move(value));
  }

  // Removes the entry of `key`; returns whether one was there.
  bool erase(std::string_view key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    shard.map.erase(it);
    return true;
  }

  // Calls fn(const std::string&, const Value&) for every entry, one shard at a
  // time under its read lock.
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

  Shard& shard_for(std::string_view key) { return shards_[(hash_(key) >> 7) & (ShardCount - 1)]; }
  const Shard& shard_for(std::string_view key) const { return shards_[(hash_(key) >> 7) & (ShardCount - 1)]; }

  SeededStringHash hash_;
  std::array<Shard, ShardCount> shards_;
};

}  // namespace rudivir::core
