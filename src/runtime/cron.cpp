/*
 * Parses six-field cron expressions and finds the next matching time. The text is split at white
 * space, and each field becomes a sorted list of distinct values plus a bit mask of the same set.
 * The lists drive the ordered search for a time of day, while the mask is filled for membership
 * tests. The search walks days, jumps over months that do not match, and asks first_time_of_day
 * for the earliest time on a day that does. It works on whole seconds since 1970, with no time
 * zone applied.
 */
#include "runtime/cron.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "utf8/utf8.h"

namespace rudivir::runtime {

namespace {

// Both ends are inclusive.
struct Bounds {
  std::uint32_t min;
  std::uint32_t max;
};
// Second, minute, hour, day of month, month, day of week with Sunday as 0. Parsing and matching
// index the fields in this order, and no bound exceeds 63, so a value fits a 64-bit mask.
constexpr std::array<Bounds, 6> kBounds{{{0, 59}, {0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Unsigned decimal with one optional leading "+", fitting 32 bits.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so `value` is at most UINT32_MAX before the next multiplication
    // and the 64-bit product cannot overflow.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  // npos means that no field is open; runs of white space therefore produce no empty fields.
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t ws = utf8::white_space_length(text, i);
    if (ws != 0) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      // A white-space character may take several bytes and is skipped whole, while other text
      // advances byte by byte.
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_cron_value(std::string_view text, std::uint32_t min,
                                                           std::uint32_t max) {
  static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  std::optional<std::uint32_t> value;
  // Day names match in any letter case and are tried whatever the field; the range check below
  // still applies, so "sun" (0) fails where the minimum is 1. Three-character numbers such as
  // "015" match no name and go on to the number parser.
  if (text.size() == 3) {
    const char folded[3] = {lower(text[0]), lower(text[1]), lower(text[2])};
    for (std::uint32_t d = 0; d < 7; ++d) {
      if (std::string_view(folded, 3) == kDays[d]) value = d;
    }
  }
  if (!value) value = parse_unsigned(text);
  if (!value) return std::unexpected(fmt::format("invalid value: {}", text));
  if (*value < min || *value > max) {
    return std::unexpected(fmt::format("value {} out of range [{}, {}]", *value, min, max));
  }
  return *value;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_cron_field(std::string_view text,
                                                                        std::uint32_t min,
                                                                        std::uint32_t max) {
  std::vector<std::uint32_t> values;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item == "*") {
      // The 64-bit counter can pass `max` even at UINT32_MAX, where a 32-bit one would wrap and
      // loop forever.
      for (std::uint64_t v = min; v <= max; ++v) values.push_back(static_cast<std::uint32_t>(v));
    } else if (item.starts_with("*/")) {
      const auto step = parse_unsigned(item.substr(2));
      if (!step) return std::unexpected(fmt::format("invalid step: {}", item));
      if (*step == 0) return std::unexpected(std::string("step cannot be 0"));
      // 64-bit arithmetic: a step beyond the field's span must not wrap around.
      for (std::uint64_t v = min; v <= max; v += *step) values.push_back(static_cast<std::uint32_t>(v));
    } else if (const std::size_t dash = item.find('-'); dash != std::string_view::npos) {
      const std::string_view first = item.substr(0, dash);
      std::string_view second = item.substr(dash + 1);
      // Pieces after a second dash are ignored: "1-5-9" is 1 to 5.
      second = second.substr(0, second.find('-'));
      auto start = parse_cron_value(first, min, max);
      if (!start) return std::unexpected(std::move(start.error()));
      auto end = parse_cron_value(second, min, max);
      if (!end) return std::unexpected(std::move(end.error()));
      // A range whose start lies after its end adds no values and raises no error, so a field can
      // come out empty.
      for (std::uint64_t v = *start; v <= *end; ++v) values.push_back(static_cast<std::uint32_t>(v));
    } else {
      auto value = parse_cron_value(item, min, max);
      if (!value) return std::unexpected(std::move(value.error()));
      values.push_back(*value);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // first_time_of_day needs ascending order to return the earliest time; "5,1-3,2" becomes 1, 2,
  // 3, 5.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::expected<CronExpression, SchedulerError> CronExpression::parse(std::string_view text) {
  const auto fields = split_white_space(text);
  if (fields.size() != 6) {
    return std::unexpected(
        SchedulerError::invalid_cron(fmt::format("expected 6 fields, got {}", fields.size())));
  }
  CronExpression expr;
  for (std::size_t i = 0; i < 6; ++i) {
    auto values = parse_cron_field(fields[i], kBounds[i].min, kBounds[i].max);
    if (!values) return std::unexpected(SchedulerError::invalid_cron(std::move(values.error())));
    Field& field = expr.fields_[i];
    field.values = std::move(*values);
    // The values are at most 59 here, so the shift stays within the 64 bits.
    for (std::uint32_t v : field.values) field.mask |= std::uint64_t{1} << v;
  }
  return expr;
}

// Day of month and day of week must both match, unlike classic cron, where either is enough when
// both are restricted. next_after applies the same rule.
bool CronExpression::matches(std::uint32_t second, std::uint32_t minute, std::uint32_t hour,
                             std::uint32_t day_of_month, std::uint32_t month,
                             std::uint32_t day_of_week) const noexcept {
  return fields_[0].has(second) && fields_[1].has(minute) && fields_[2].has(hour) &&
         fields_[3].has(day_of_month) && fields_[4].has(month) && fields_[5].has(day_of_week);
}

// Returns the earliest matching second of the day at or after `from`, or none if the day has no
// more. A lower unit is limited only while the higher ones equal those of `from`. With hours 1 and
// 2, minutes 0 and 30, second 0 and `from` 5401 (01:30:01), hour 1 has nothing left and hour 2
// gives 7200.
std::optional<std::uint32_t> CronExpression::first_time_of_day(std::uint32_t from) const noexcept {
  const std::uint32_t h0 = from / 3600;
  const std::uint32_t m0 = from / 60 % 60;
  const std::uint32_t s0 = from % 60;
  for (std::uint32_t h : fields_[2].values) {
    if (h < h0) continue;
    for (std::uint32_t m : fields_[1].values) {
      if (h == h0 && m < m0) continue;
      for (std::uint32_t s : fields_[0].values) {
        if (h == h0 && m == m0 && s < s0) continue;
        return h * 3600 + m * 60 + s;
      }
    }
  }
  return std::nullopt;
}

std::optional<core::Timestamp> CronExpression::next_after(core::Timestamp after) const noexcept {
  // An empty field, as a reversed range leaves it, can never match; returning now spares the scan
  // of a full cycle.
  for (const Field& field : fields_) {
    if (field.values.empty()) return std::nullopt;
  }
  constexpr std::int64_t kDay = 86400;
  // The Gregorian calendar, weekdays included, repeats every 146097 days: a date that does not
  // come within one cycle (plus the partial first day) never comes.
  constexpr std::int64_t kCycleDays = 146097;
  // Hundreds of millions of years either way is no schedule; the bound keeps the calendar
  // arithmetic far from overflow.
  constexpr std::int64_t kLimit = std::int64_t{1} << 53;
  if (after.secs > kLimit || after.secs < -kLimit) return std::nullopt;
  const std::int64_t start = after.secs + 1;  // strictly after, on whole seconds
  std::int64_t day = start / kDay;
  // Division truncates toward zero, so times before 1970 need rounding down: start -1 becomes day
  // -1 with `from` 86399.
  if (start % kDay < 0) --day;
  std::uint32_t from = static_cast<std::uint32_t>(start - day * kDay);
  // `from` limits only the first day; the loop step resets it to 0, also after a `continue`.
  for (std::int64_t n = 0; n <= kCycleDays; ++n, ++day, from = 0) {
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned dom = 0;
    core::civil_from_days(day, year, month, dom);
    if (!fields_[4].has(month)) {
      // Jump to the first day of the next month.
      const unsigned next_month = month == 12 ? 1 : month + 1;
      const std::int64_t next_year = month == 12 ? year + 1 : year;
      const std::int64_t next_day = core::days_from_civil(next_year, next_month, 1);
      // Both counters stop one short because the loop step adds the last day. From 15 March, 1
      // April is 17 days on: `n` and `day` grow by 16 here and by 1 in the loop step.
      n += next_day - day - 1;
      day = next_day - 1;
      continue;
    }
    // 1970-01-01 was a Thursday (4).
    const std::int64_t dow = ((day % 7) + 7 + 4) % 7;
    if (!fields_[3].has(dom) || !fields_[5].has(static_cast<std::uint32_t>(dow))) continue;
    // On the first day the matching times may already have passed; the loop then goes on to the
    // next day from midnight.
    if (auto time = first_time_of_day(from)) {
      return core::Timestamp{day * kDay + *time, 0};
    }
  }
  // Reached by dates that do not exist, such as 30 February.
  return std::nullopt;
}

}  // namespace rudivir::runtime
