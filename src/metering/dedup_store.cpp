/*
 * Builds the in-memory store and folds each triple into one composite key, whose first insertion
 * wins.
 */
#include "metering/dedup_store.h"

namespace rudivir::metering {

std::shared_ptr<InMemoryDedupStore> InMemoryDedupStore::create() {
  return std::shared_ptr<InMemoryDedupStore>(new InMemoryDedupStore());
}

std::expected<bool, MeteringError> InMemoryDedupStore::insert_if_absent(
    std::string_view tenant_id, std::string_view bucket_label, std::string_view key) {
  internal::KeyedKey triple = internal::KeyedKey::of({tenant_id, bucket_label, key});
  return seen_.with_shard_exclusive(triple, [&triple](auto& set) {
    // For a key already present, try_emplace inserts nothing and reports false.
    return set.try_emplace(std::move(triple)).second;
  });
}

}  // namespace rudivir::metering
