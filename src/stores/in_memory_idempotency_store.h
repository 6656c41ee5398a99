// InMemoryIdempotencyStore: node results in a sharded concurrent map keyed by
// idempotency key, private to the process. An expired entry is invisible to get,
// which removes it when it meets it; gc removes every expired entry. It never
// fails.
#pragma once

#include "core/sharded_map.h"
#include "stores/idempotency_store.h"

namespace rudivir::stores {

class InMemoryIdempotencyStore final : public IdempotencyStore {
 public:
  InMemoryIdempotencyStore() = default;

 protected:
  Op<void> do_put(IdempotencyEntry entry, std::uint64_t ttl_secs) override;
  Op<std::optional<core::ValueMap>> do_get(std::string key) override;
  Op<std::uint64_t> do_gc() override;

 private:
  core::ShardedMap<std::string, IdempotencyEntry> entries_;
};

}  // namespace rudivir::stores
