/*
 * Counts usage events once and sums them in memory. Recording derives the event's key and bucket,
 * asks the dedup store whether the triple is new, and only then touches the totals, so a duplicate
 * or a store failure leaves them as they were. Roll-ups read the same map back by its key parts.
 */
#include "metering/engine.h"

#include <algorithm>
#include <limits>

namespace rudivir::metering {
namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A sum overflows only when both operands have the same sign, so the sign of `b` alone gives
    // the direction: max - 5 plus 10 stays at max.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

std::string_view to_string(RecordOutcome outcome) noexcept {
  return outcome == RecordOutcome::Counted ? "counted" : "duplicate";
}

MeteringEngine::MeteringEngine(std::shared_ptr<DedupStore> store, MeteringGranularity granularity)
    : store_(std::move(store)), granularity_(granularity) {}

MeteringEngine::~MeteringEngine() = default;

std::expected<RecordOutcome, MeteringError> MeteringEngine::record(const UsageEvent& event) {
  auto key = canonical_idempotency_key(event);
  if (!key) return std::unexpected(MeteringError::from(std::move(key.error())));
  PeriodBucket bucket = PeriodBucket::of(event.timestamp(), granularity_);
  auto inserted = store_->insert_if_absent(event.tenant_id(), bucket.label, *key);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (!*inserted) return RecordOutcome::Duplicate;

  internal::KeyedKey total_key = internal::KeyedKey::of({event.tenant_id(), event.meter(), bucket.label});
  totals_.with_shard_exclusive(total_key, [&](auto& map) {
    auto it = map.find(total_key);
    // The key is moved only when the entry is missing. Total sits behind a pointer because its
    // atomic member can be neither copied nor moved.
    if (it == map.end()) it = map.emplace(std::move(total_key), std::make_unique<Total>()).first;
    Total& total = *it->second;
    std::int64_t current = total.quantity.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the saturated sum is worked out afresh on each try.
    while (!total.quantity.compare_exchange_weak(current,
                                                 saturating_add(current, event.quantity()),
                                                 std::memory_order_relaxed)) {
    }
    // The first unit stays; a later event with another unit still adds its quantity.
    if (!total.unit) total.unit = event.unit();
  });
  return RecordOutcome::Counted;
}

std::vector<MeterTotal> MeteringEngine::rollup(std::string_view tenant_id,
                                               const PeriodBucket& bucket) const {
  std::vector<MeterTotal> rows;
  totals_.for_each_shared([&](const internal::KeyedKey& key, const std::unique_ptr<Total>& total) {
    // The part numbers follow the order used in `record`: 0 tenant, 1 meter, 2 bucket label.
    // Entries of all tenants are scanned.
    if (key.part(0) != tenant_id || key.part(2) != bucket.label) return;
    rows.push_back(MeterTotal{std::string(key.part(1)),
                              total->quantity.load(std::memory_order_relaxed), total->unit});
  });
  std::sort(rows.begin(), rows.end(),
            [](const MeterTotal& a, const MeterTotal& b) { return a.meter < b.meter; });
  return rows;
}

}  // namespace rudivir::metering
