#include "metering/usage_event.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "audit_anchor/anchor.h"
#include "core/debug_text.h"
#include "core/value.h"
#include "utf8/utf8.h"

namespace rudivir::metering {
namespace {

// Code points of the Cc category.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

bool has_reserved_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = utf8::decode(text, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (cp == ':' || is_control(cp)) return true;
    i += len;
  }
  return false;
}

UsageEventError error(UsageEventError::Kind kind, std::string field = {}) {
  UsageEventError e;
  e.kind = kind;
  e.field = std::move(field);
  return e;
}

constexpr std::string_view kKeyLabel = "rudivir-metering:usage-event";
constexpr std::string_view kSourceName = "rudivir-metering";
constexpr std::string_view kRecordKind = "USAGE_EVENT";

// Rust-style integer parse: decimal digits with an optional leading '+' (and '-' when
// signed), nothing else, no overflow.
template <typename Int>
std::optional<Int> parse_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::sys_days> parse_date(std::string_view text) {
  std::size_t first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos || text.find('-', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto year = parse_int<std::int32_t>(text.substr(0, first));
  auto month = parse_int<std::uint32_t>(text.substr(first + 1, second - first - 1));
  auto day = parse_int<std::uint32_t>(text.substr(second + 1));
  if (!year || !month || !day) return std::nullopt;
  if (*year < -32767 || *year > 32767 || *month > 12 || *day > 31) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                   std::chrono::day(*day)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

}  // namespace

std::string UsageEventError::to_string() const {
  switch (kind) {
    case Kind::EmptyTenant:
      return "usage event rejected: tenant_id must be a non-empty, non-whitespace value";
    case Kind::EmptyEventId:
      return "usage event rejected: event_id must be a non-empty, non-whitespace value";
    case Kind::EmptyMeter:
      return "usage event rejected: meter must be a non-empty, non-whitespace value";
    case Kind::EmptyUnit:
      return "usage event rejected: unit must be a non-empty, non-whitespace value";
    case Kind::ReservedCharacter:
      return fmt::format("usage event rejected: {} must not contain ':' or control characters",
                         field);
    case Kind::KeyDerivation:
      return fmt::format(
          "usage event rejected: canonical idempotency-key derivation failed: {}", detail);
  }
  return {};
}

std::expected<UsageEvent, UsageEventError> UsageEvent::create(
    std::string tenant_id, std::string event_id, std::string meter, std::int64_t quantity,
    std::string unit, Timestamp timestamp, std::map<std::string, std::string> metadata) {
  // Every emptiness check comes before any character check.
  if (utf8::is_blank(tenant_id)) return std::unexpected(error(UsageEventError::Kind::EmptyTenant));
  if (utf8::is_blank(event_id)) return std::unexpected(error(UsageEventError::Kind::EmptyEventId));
  if (utf8::is_blank(meter)) return std::unexpected(error(UsageEventError::Kind::EmptyMeter));
  if (utf8::is_blank(unit)) return std::unexpected(error(UsageEventError::Kind::EmptyUnit));
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"tenant_id", &tenant_id}, {"event_id", &event_id}, {"meter", &meter}, {"unit", &unit}};
  for (const auto& [name, value] : fields) {
    if (has_reserved_character(*value)) {
      return std::unexpected(error(UsageEventError::Kind::ReservedCharacter, std::string(name)));
    }
  }
  UsageEvent event;
  event.tenant_id_ = std::move(tenant_id);
  event.event_id_ = std::move(event_id);
  event.meter_ = std::move(meter);
  event.quantity_ = quantity;
  event.unit_ = std::move(unit);
  event.timestamp_ = timestamp;
  event.metadata_ = std::move(metadata);
  return event;
}

std::expected<std::string, UsageEventError> canonical_idempotency_key(const UsageEvent& event) {
  audit_anchor::ConformanceVectorInput input;
  input.anchor_id = event.tenant_id();
  input.sequence = 0;
  input.previous_hash = std::string(audit_anchor::kGenesisPreviousHash);
  input.agent_id = std::string(kSourceName);
  input.action = event.meter();
  input.verification_level = std::string(kRecordKind);
  input.envelope_id = event.event_id();
  input.result = fmt::format("{}:{}", event.quantity(), event.unit());
  input.timestamp = audit_anchor::canonical_anchor_timestamp(event.timestamp());
  if (!event.metadata().empty()) {
    core::ValueMap map;
    for (const auto& [key, value] : event.metadata()) map.insert(key, core::Value(value));
    input.metadata = core::JsonText::of(core::Value(std::move(map)));
  }
  auto hash = audit_anchor::canonical_anchor_hash(kKeyLabel, input);
  if (!hash) {
    UsageEventError e = error(UsageEventError::Kind::KeyDerivation);
    e.detail = hash.error().to_string();
    return std::unexpected(std::move(e));
  }
  return std::move(*hash);
}

std::string_view to_string(MeteringGranularity granularity) noexcept {
  return granularity == MeteringGranularity::Hour ? "hour" : "day";
}

std::expected<Timestamp, core::TimestampError> billing_instant(const core::Timestamp& t) {
  constexpr std::int64_t kLimit = 9'223'372'035;  // whole seconds below INT64_MAX nanoseconds
  if (t.secs <= -kLimit || t.secs >= kLimit) return std::unexpected(core::TimestampError::OutOfRange);
  return t.to_sys();
}

std::expected<Timestamp, core::TimestampError> parse_billing_timestamp(std::string_view rfc3339) {
  auto parsed = core::parse_rfc3339(rfc3339);
  if (!parsed) return std::unexpected(parsed.error());
  return billing_instant(*parsed);
}

std::expected<Timestamp, core::TimestampError> parse_billing_isoformat(std::string_view text) {
  auto aware = core::parse_rfc3339(text);
  if (aware) return billing_instant(*aware);
  if (text.size() < 19 || text[10] != 'T') return std::unexpected(aware.error());
  std::string with_zone(text);
  with_zone += 'Z';
  return parse_billing_timestamp(with_zone);
}

std::expected<MeteringGranularity, std::string> parse_granularity(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "hour") return MeteringGranularity::Hour;
  if (lower == "day") return MeteringGranularity::Day;
  std::string message = "invalid metering granularity ";
  core::append_debug_str(message, lower);
  message += ": expected 'hour' or 'day'";
  return std::unexpected(std::move(message));
}

PeriodBucket PeriodBucket::of(Timestamp timestamp, MeteringGranularity granularity) {
  using namespace std::chrono;
  auto day = floor<days>(timestamp);
  year_month_day date(day);
  auto hour = floor<hours>(timestamp - day).count();
  PeriodBucket bucket;
  bucket.granularity = granularity;
  if (granularity == MeteringGranularity::Day) {
    bucket.label = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()),
                               static_cast<unsigned>(date.day()));
  } else {
    bucket.label = fmt::format("{:04}-{:02}-{:02}T{:02}", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()),
                               static_cast<unsigned>(date.day()), hour);
  }
  return bucket;
}

std::optional<Timestamp> window_start(const PeriodBucket& bucket) {
  using namespace std::chrono;
  std::string_view label = bucket.label;
  std::uint32_t hour = 0;
  if (bucket.granularity == MeteringGranularity::Hour) {
    std::size_t t = label.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    auto parsed = parse_int<std::uint32_t>(label.substr(t + 1));
    if (!parsed || *parsed > 23) return std::nullopt;
    hour = *parsed;
    label = label.substr(0, t);
  }
  auto day = parse_date(label);
  if (!day) return std::nullopt;
  // Timestamps count nanoseconds in 64 bits (years 1677 to 2262); refuse what cannot fit.
  const auto seconds = day->time_since_epoch().count() * std::int64_t{86400} + hour * 3600;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return Timestamp(std::chrono::seconds(seconds));
}

}  // namespace rudivir::metering
