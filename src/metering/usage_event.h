// Tenant usage events: validation (the only place that admits an event), the canonical
// idempotency key that makes a re-delivered event recognisable, and billing period buckets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.h"

namespace rudivir::metering {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time as a billing instant. OutOfRange outside what Timestamp holds (years 1677
// to 2262): converted anyway, it would saturate into the wrong billing window.
std::expected<Timestamp, core::TimestampError> billing_instant(const core::Timestamp& t);
// RFC 3339 text as a billing instant.
std::expected<Timestamp, core::TimestampError> parse_billing_timestamp(std::string_view rfc3339);
// The ISO 8601 text a date-time object writes of itself: RFC 3339, or naive
// ("YYYY-MM-DDTHH:MM:SS" with an optional fraction), which counts as UTC.
std::expected<Timestamp, core::TimestampError> parse_billing_isoformat(std::string_view text);

struct UsageEventError {
  enum class Kind {
    EmptyTenant,
    EmptyEventId,
    EmptyMeter,
    EmptyUnit,
    ReservedCharacter,  // `field` names the field; values are never part of the message
    KeyDerivation,      // `detail` is the anchor library's error text
  };
  Kind kind = Kind::EmptyTenant;
  std::string field;
  std::string detail;

  std::string to_string() const;
  friend bool operator==(const UsageEventError&, const UsageEventError&) = default;
};

class UsageEvent {
 public:
  // Validates and builds an event: tenant_id, event_id, meter and unit must hold something
  // besides white space, and must not contain ':' or control characters. The values are
  // kept untrimmed. `metadata` (free-form dimensions) is not validated.
  static std::expected<UsageEvent, UsageEventError> create(
      std::string tenant_id, std::string event_id, std::string meter, std::int64_t quantity,
      std::string unit, Timestamp timestamp, std::map<std::string, std::string> metadata = {});

  const std::string& tenant_id() const noexcept { return tenant_id_; }
  const std::string& event_id() const noexcept { return event_id_; }
  const std::string& meter() const noexcept { return meter_; }
  std::int64_t quantity() const noexcept { return quantity_; }
  const std::string& unit() const noexcept { return unit_; }
  Timestamp timestamp() const noexcept { return timestamp_; }
  const std::map<std::string, std::string>& metadata() const noexcept { return metadata_; }

 private:
  UsageEvent() = default;
  std::string tenant_id_;
  std::string event_id_;
  std::string meter_;
  std::int64_t quantity_ = 0;
  std::string unit_;
  Timestamp timestamp_{};
  std::map<std::string, std::string> metadata_;
};

// 64 lowercase hexadecimal characters: the audit-anchor hash of the whole event, so two
// deliveries are one event exactly when all seven fields are equal (timestamps to the
// microsecond).
std::expected<std::string, UsageEventError> canonical_idempotency_key(const UsageEvent& event);

enum class MeteringGranularity { Hour, Day };
// "hour" or "day".
std::string_view to_string(MeteringGranularity granularity) noexcept;
// "hour" or "day" in any ASCII letter case; otherwise the message "invalid metering
// granularity <the name lower-cased, quoted>: expected 'hour' or 'day'".
std::expected<MeteringGranularity, std::string> parse_granularity(std::string_view name);

struct PeriodBucket {
  // 2026-01-15T10 (Hour) or 2026-01-15 (Day), from the UTC date and hour.
  std::string label;
  MeteringGranularity granularity = MeteringGranularity::Hour;

  static PeriodBucket of(Timestamp timestamp, MeteringGranularity granularity);
  friend bool operator==(const PeriodBucket&, const PeriodBucket&) = default;
};

// The instant the bucket's window begins, or nothing when the label does not parse back
// to an existing date (and hour at most 23).
std::optional<Timestamp> window_start(const PeriodBucket& bucket);

}  // namespace rudivir::metering
