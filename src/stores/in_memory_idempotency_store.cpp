/*
 * Caches node results in the sharded map entries_ and judges expiry by comparing expires_at with a
 * current-time text taken once per call. A get reads under shared access and returns with
 * exclusive access only to drop an expired entry.
 */
#include "stores/in_memory_idempotency_store.h"

#include "core/durability/utc_text.h"

namespace rudivir::stores {

IdempotencyStore::Op<void> InMemoryIdempotencyStore::do_put(IdempotencyEntry entry, std::uint64_t) {
  // The key needs its own copy, as the entry holding it is moved in the same call.
  std::string key = entry.idempotency_key;
  entries_.insert_or_assign(std::move(key), std::move(entry));
  co_return std::expected<void, IdempotencyError>{};
}

IdempotencyStore::Op<std::optional<core::ValueMap>> InMemoryIdempotencyStore::do_get(std::string key) {
  const std::string now = core::utc_now_text();
  std::optional<core::ValueMap> result;
  bool expired = false;
  entries_.find_shared(key, [&](const std::string&, const IdempotencyEntry& entry) {
    // An entry expiring exactly now is still served; the removals use the strict opposite, so they
    // agree.
    if (entry.expires_at >= now) {
      result = entry.result;
    } else {
      expired = true;
    }
  });
  if (expired) {
    // Re-checked under the write lock: a put may have refreshed it meanwhile.
    entries_.with_shard_exclusive(key, [&](auto& map) {
      // The entry may also be gone by now. If it was refreshed it stays, yet this call still
      // yields none.
      auto it = map.find(key);
      if (it != map.end() && it->second.expires_at < now) map.erase(it);
    });
  }
  co_return result;
}

IdempotencyStore::Op<std::uint64_t> InMemoryIdempotencyStore::do_gc() {
  const std::string now = core::utc_now_text();
  std::uint64_t removed = 0;
  entries_.for_each_shard_exclusive([&](auto& map) {
    removed += std::erase_if(map, [&](const auto& entry) { return entry.second.expires_at < now; });
  });
  co_return removed;
}

}  // namespace rudivir::stores
