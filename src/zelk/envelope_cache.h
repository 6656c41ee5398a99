// Effective envelopes cached by role address text, filled by readers and
// emptied by the writes that change them.
//
// A reader computes outside the cache, so a write can land between its store
// read and its insert. Every invalidation bumps a generation; a reader takes
// the generation before it reads the store and its insert is refused when an
// invalidation came in between, so a value computed before the latest
// invalidation is never stored.
//
//   auto gen = cache.generation();
//   ... read the store, fold the chain ...
//   cache.insert(key, snapshot, gen, now);
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/string_hash.h"
#include "core/timestamp.h"
#include "zelk/effective_envelope.h"

namespace rudivir::zelk {

inline constexpr std::size_t kEnvelopeCacheCapacity = 10000;
inline constexpr std::int64_t kEnvelopeCacheTtlSeconds = 60;

class EnvelopeCache {
 public:
  explicit EnvelopeCache(std::size_t capacity = kEnvelopeCacheCapacity,
                         std::int64_t ttl_seconds = kEnvelopeCacheTtlSeconds)
      : capacity_(capacity), ttl_seconds_(ttl_seconds) {}

  std::uint64_t generation() const;
  // The entry stored at most ttl seconds before `now`.
  std::shared_ptr<const EffectiveEnvelopeSnapshot> get(std::string_view key, core::Timestamp now) const;
  // False, storing nothing, when an invalidation happened after `generation`
  // was read. At capacity the oldest entry makes room.
  bool insert(std::string key, EffectiveEnvelopeSnapshot snapshot, std::uint64_t generation, core::Timestamp now);
  bool insert(std::string key, std::shared_ptr<const EffectiveEnvelopeSnapshot> snapshot, std::uint64_t generation,
              core::Timestamp now);

  void invalidate_role(std::string_view key);
  // Every key that begins with `prefix` (bytes), the prefix itself included.
  void invalidate_subtree(std::string_view prefix);
  void invalidate_all();
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const EffectiveEnvelopeSnapshot> snapshot;
    core::Timestamp stored_at;
  };
  using List = std::list<Entry>;

  void erase_locked(List::iterator it);

  const std::size_t capacity_;
  const std::int64_t ttl_seconds_;
  mutable std::shared_mutex mutex_;
  std::uint64_t generation_ = 0;
  List entries_;  // oldest first
  std::unordered_map<std::string_view, List::iterator, core::SeededStringHash, std::equal_to<>> index_;
};

}  // namespace rudivir::zelk
