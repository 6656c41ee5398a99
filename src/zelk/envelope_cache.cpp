/*
 * Keeps computed envelope snapshots in an age-ordered list, with a hash index from key to list
 * position for lookup. Readers share one mutex, while inserts and invalidations take it
 * exclusively and change list and index together. An insert must carry the generation read before
 * its value was computed, since each invalidation advances that counter.
 */
#include "zelk/envelope_cache.h"

#include <mutex>
#include <utility>

namespace rudivir::zelk {

std::uint64_t EnvelopeCache::generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

std::shared_ptr<const EffectiveEnvelopeSnapshot> EnvelopeCache::get(std::string_view key, core::Timestamp now) const {
  std::shared_lock lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // An expired entry is only reported as a miss, because the shared lock forbids removing it. With
  // a limit of 60, an entry stored at 100 s and 500 ns still hits at 160 s and 500 ns, and misses
  // one nanosecond later.
  const Entry& entry = *it->second;
  // A clock set back leaves the entry usable; only age past the limit expires it.
  if (now.secs - entry.stored_at.secs > ttl_seconds_ ||
      (now.secs - entry.stored_at.secs == ttl_seconds_ && now.nanos > entry.stored_at.nanos))
    return nullptr;
  return entry.snapshot;
}

bool EnvelopeCache::insert(std::string key, EffectiveEnvelopeSnapshot snapshot, std::uint64_t generation,
                           core::Timestamp now) {
  return insert(std::move(key), std::make_shared<const EffectiveEnvelopeSnapshot>(std::move(snapshot)), generation,
                now);
}

bool EnvelopeCache::insert(std::string key, std::shared_ptr<const EffectiveEnvelopeSnapshot> value,
                           std::uint64_t generation, core::Timestamp now) {
  std::unique_lock lock(mutex_);
  // Zero capacity must leave here, or the eviction loop below would erase from an empty list.
  if (generation != generation_ || capacity_ == 0) return false;
  // Dropping the old entry first lets the new one join the back, keeping the list ordered by
  // storage time.
  if (auto it = index_.find(key); it != index_.end()) erase_locked(it->second);
  while (entries_.size() >= capacity_) erase_locked(entries_.begin());
  entries_.push_back(Entry{std::move(key), std::move(value), now});
  auto last = std::prev(entries_.end());
  // The index key is a view into the string held by the list node, so it is taken after the move;
  // list nodes never relocate.
  index_.emplace(last->key, last);
  return true;
}

void EnvelopeCache::erase_locked(List::iterator it) {
  // The index goes first, because its key views the string that erasing the node destroys.
  index_.erase(it->key);
  entries_.erase(it);
}

void EnvelopeCache::invalidate_role(std::string_view key) {
  std::unique_lock lock(mutex_);
  // The counter moves even when the key is not cached, since a reader may be computing that value
  // right now.
  ++generation_;
  if (auto it = index_.find(key); it != index_.end()) erase_locked(it->second);
}

void EnvelopeCache::invalidate_subtree(std::string_view prefix) {
  std::unique_lock lock(mutex_);
  ++generation_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The successor is fetched before the erase invalidates the current iterator.
    auto next = std::next(it);
    if (std::string_view(it->key).starts_with(prefix)) erase_locked(it);
    it = next;
  }
}

void EnvelopeCache::invalidate_all() {
  std::unique_lock lock(mutex_);
  ++generation_;
  index_.clear();
  entries_.clear();
}

std::size_t EnvelopeCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace rudivir::zelk
