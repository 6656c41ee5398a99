// Count-once stores: remember (tenant, period bucket, idempotency key) triples so each usage
// event is counted once, however often it is delivered.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include "metering/errors.h"
#include "metering/internal/keyed_key.h"

namespace rudivir::metering {

class DedupStore {
 public:
  virtual ~DedupStore() = default;
  // True when the triple was recorded now, false when it was present already; a Store
  // error when the store cannot tell.
  virtual std::expected<bool, MeteringError> insert_if_absent(std::string_view tenant_id,
                                                              std::string_view bucket_label,
                                                              std::string_view key) = 0;
};

// The in-memory store: a sharded concurrent set; test and insert happen under one shard
// write lock, so of two racing deliveries exactly one is new. Never fails.
class InMemoryDedupStore final : public DedupStore {
 public:
  static std::shared_ptr<InMemoryDedupStore> create();

  std::expected<bool, MeteringError> insert_if_absent(std::string_view tenant_id,
                                                      std::string_view bucket_label,
                                                      std::string_view key) override;

  // Number of recorded triples.
  std::size_t size() const { return seen_.size(); }
  // The counterpart of the durable store's fork-totals table; nothing writes it yet.
  std::size_t fork_totals_size() const { return fork_totals_.size(); }

 private:
  InMemoryDedupStore() = default;
  internal::KeyedMap<std::monostate> seen_;
  internal::KeyedMap<std::int64_t> fork_totals_;
};

}  // namespace rudivir::metering
