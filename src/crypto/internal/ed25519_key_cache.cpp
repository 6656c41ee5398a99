/*
 * Keeps up to four decoded keys per thread, so no locking is needed, and replaces the one used
 * longest ago. ed25519_cached_key finds or fills a slot and stamps it from the cache's clock;
 * table_for_verification, called on that slot, then decides whether a table is due.
 */
#include "crypto/internal/ed25519_key_cache.h"

#include <algorithm>
#include <cstring>

namespace rudivir::crypto::internal {
namespace {

constexpr std::size_t kSlots = 4;

struct KeyCache {
  std::array<CachedEd25519Key, kSlots> slots;
  std::uint64_t clock = 0;

  CachedEd25519Key* find(const std::uint8_t* encoding) {
    for (auto& slot : slots)
      if (slot.filled && std::memcmp(slot.encoding.data(), encoding, 32) == 0) return &slot;
    return nullptr;
  }
};

thread_local KeyCache cache;

}  // namespace

const GeKeyTable* CachedEd25519Key::table_for_verification() {
  if (table_ready) return table.get();
  // The first call only counts and returns null; the second gets past this line and builds.
  if (verifications++ == 0) return nullptr;
  if (!table) table = std::make_unique<GeKeyTable>();
  ge_build_key_table(*table, negated);
  table_ready = true;
  return table.get();
}

CachedEd25519Key* ed25519_cached_key(const std::uint8_t* encoding) {
  CachedEd25519Key* slot = cache.find(encoding);
  if (slot == nullptr) {
    GePoint point;
    // Decoding comes before a slot is chosen, so invalid bytes evict nothing.
    if (!ge_decode(point, encoding)) return nullptr;
    // Unfilled slots have last_use 0 while stamps start at 1, so they are taken first.
    slot = &*std::min_element(cache.slots.begin(), cache.slots.end(),
                              [](const CachedEd25519Key& a, const CachedEd25519Key& b) {
                                return a.last_use < b.last_use;
                              });
    std::memcpy(slot->encoding.data(), encoding, 32);
    slot->negated = ge_negate(point);
    slot->table_ready = false;
    slot->verifications = 0;
    slot->filled = true;
  }
  slot->last_use = ++cache.clock;
  return slot;
}

bool ed25519_key_is_cached(const std::uint8_t* encoding) { return cache.find(encoding) != nullptr; }

}  // namespace rudivir::crypto::internal
