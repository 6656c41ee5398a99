// Composite keys of the metering maps: the parts joined with their lengths (so no two part
// lists give the same bytes) and hashed once with a per-process random SipHash key, which
// keeps tenant-chosen texts from steering entries into one shard or bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/sharded_map.h"

namespace rudivir::metering::internal {

struct KeyedKey {
  std::string bytes;
  std::uint64_t hash = 0;

  static KeyedKey of(std::initializer_list<std::string_view> parts);
  // The parts back, in order (for keys built by `of`).
  std::string_view part(std::size_t index) const;

  friend bool operator==(const KeyedKey& a, const KeyedKey& b) noexcept {
    return a.hash == b.hash && a.bytes == b.bytes;
  }
};

struct KeyedKeyHash {
  std::size_t operator()(const KeyedKey& key) const noexcept {
    return static_cast<std::size_t>(key.hash);
  }
};

// A concurrent map keyed by KeyedKey.
template <typename Value>
using KeyedMap = core::ShardedMap<KeyedKey, Value, KeyedKeyHash>;

}  // namespace rudivir::metering::internal
