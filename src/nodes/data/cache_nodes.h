// The cache nodes (CacheGetNode, CacheSetNode, CacheInvalidateNode) over one
// process-wide in-memory store with optional expiry on the monotonic clock. Expiry is
// lazy: a get that finds an expired entry removes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::data {

// A string-keyed map split into independently locked shards, so that threads working on keys in
// different shards don't wait for each other. No method holds two shard locks at once, which rules
// out deadlock between shards but also means there is no atomic view of the whole store.
class CacheStore {
 public:
  using Clock = std::chrono::steady_clock;

  static CacheStore& global();

  // Returns a copy, or nothing for an absent or expired key. It isn't const because it may erase
  // the expired entry.
  std::optional<core::Value> get(std::string_view key);
  // A TTL too large for the clock means no expiry.
  void set(std::string_view key, core::Value value, std::optional<std::uint64_t> ttl_secs);
  // True if an entry was erased, including one that had already expired but was still stored.
  bool remove(std::string_view key);
  // Expired entries included; one shard locked at a time.
  std::vector<std::string> keys_with_prefix(std::string_view prefix) const;

 private:
  struct Entry {
    core::Value value;
    // Empty means the entry doesn't expire.
    std::optional<Clock::time_point> expires_at;
    // Fresh on every `set`, so a lookup can tell the entry it saw from a later one under the same
    // key.
    std::uint64_t version;
  };
  // `is_transparent`, together with std::equal_to<>, lets the map be searched with a string_view
  // without building a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    // Guards `entries`. Mutable because the const prefix scan must lock it too.
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
  };
  static constexpr std::size_t kShards = 16;
  // Depends on the key alone, so `get`, `set` and `remove` agree on where a key lives.
  Shard& shard(std::string_view key) { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
  // Shared by all shards, so no two `set` calls draw the same number.
  std::atomic<std::uint64_t> next_version_{1};
};

class CacheGetNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  CacheGetNode();
  std::string_view type_name() const noexcept override { return "CacheGetNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

class CacheSetNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  explicit CacheSetNode(std::optional<std::uint64_t> default_ttl_secs);
  std::string_view type_name() const noexcept override { return "CacheSetNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  // Used when the inputs carry no usable `ttl_secs`; empty means such entries don't expire.
  std::optional<std::uint64_t> default_ttl_secs_;
};

class CacheInvalidateNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  CacheInvalidateNode();
  std::string_view type_name() const noexcept override { return "CacheInvalidateNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes::data
