// The metering engine: validates nothing itself (UsageEvent::create does), derives each
// event's idempotency key, counts it once through a DedupStore and keeps running totals per
// (tenant, meter, period bucket) in memory; roll-ups return one tenant's totals of one window.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metering/dedup_store.h"
#include "metering/errors.h"
#include "metering/internal/keyed_key.h"
#include "metering/usage_event.h"

namespace rudivir::metering {

enum class RecordOutcome { Counted, Duplicate };
// "counted" or "duplicate".
std::string_view to_string(RecordOutcome outcome) noexcept;

struct MeterTotal {
  std::string meter;
  std::int64_t quantity = 0;
  // Absent until the first counted event of the total sets it.
  std::optional<std::string> unit;

  friend bool operator==(const MeterTotal&, const MeterTotal&) = default;
};

class MeteringEngine {
 public:
  MeteringEngine(std::shared_ptr<DedupStore> store,
                 MeteringGranularity granularity = MeteringGranularity::Hour);
  ~MeteringEngine();

  // Counts the event once: Counted when it was new (its quantity is added with saturating
  // arithmetic), Duplicate when it was seen before. A store failure is returned unchanged
  // and nothing is counted. Blocks while the store works.
  std::expected<RecordOutcome, MeteringError> record(const UsageEvent& event);

  // The totals of `tenant_id` in the bucket's window, sorted by meter name (byte order).
  // The bucket must be of the granularity the engine buckets with, or nothing matches.
  std::vector<MeterTotal> rollup(std::string_view tenant_id, const PeriodBucket& bucket) const;

  MeteringGranularity granularity() const noexcept { return granularity_; }

 private:
  struct Total {
    std::atomic<std::int64_t> quantity{0};
    std::optional<std::string> unit;  // set once, under the shard's write lock
  };

  std::shared_ptr<DedupStore> store_;
  MeteringGranularity granularity_;
  // Key parts: tenant, meter, bucket label.
  internal::KeyedMap<std::unique_ptr<Total>> totals_;
};

}  // namespace rudivir::metering
