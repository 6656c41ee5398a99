// Cron expressions of the workflow scheduler: six white-space separated fields, seconds first
// (second, minute, hour, day of month, month, day of week with Sunday as 0). Each field is a
// comma list of "*", "*/step", "a-b" ranges and single values; the day names "sun".."sat"
// stand for 0..6 in any field. Day of month and day of week must both match.
//
//   auto expr = CronExpression::parse("0 */15 9-17 * * mon-fri");   // or SchedulerError
//   expr->matches(0, 30, 10, 17, 12, 4);
//   expr->next_after(core::Timestamp::now());                       // next fire, in UTC
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "runtime/scheduler_error.h"

namespace rudivir::runtime {

// One value of a field: a day name or an unsigned decimal within [min, max]. Errors: "invalid
// value: {}" and "value {} out of range [{}, {}]".
std::expected<std::uint32_t, std::string> parse_cron_value(std::string_view text, std::uint32_t min,
                                                           std::uint32_t max);

// The allowed values of one field, ascending and without duplicates (possibly empty when the
// field holds only reversed ranges). Errors: those of parse_cron_value, "invalid step: {}" and
// "step cannot be 0".
std::expected<std::vector<std::uint32_t>, std::string> parse_cron_field(std::string_view text,
                                                                        std::uint32_t min,
                                                                        std::uint32_t max);

class CronExpression {
 public:
  // Errors: InvalidCron with "expected 6 fields, got {}" or the first failing field's message.
  static std::expected<CronExpression, SchedulerError> parse(std::string_view text);

  bool matches(std::uint32_t second, std::uint32_t minute, std::uint32_t hour,
               std::uint32_t day_of_month, std::uint32_t month,
               std::uint32_t day_of_week) const noexcept;

  // The first whole UTC second strictly after `after` that matches; nullopt when none comes
  // within one full 400-year calendar cycle, i.e. never (for example "0 0 0 30 2 *"), and for
  // instants more than 2^53 seconds from the epoch.
  std::optional<core::Timestamp> next_after(core::Timestamp after) const noexcept;

  const std::vector<std::uint32_t>& seconds() const noexcept { return fields_[0].values; }
  const std::vector<std::uint32_t>& minutes() const noexcept { return fields_[1].values; }
  const std::vector<std::uint32_t>& hours() const noexcept { return fields_[2].values; }
  const std::vector<std::uint32_t>& days_of_month() const noexcept { return fields_[3].values; }
  const std::vector<std::uint32_t>& months() const noexcept { return fields_[4].values; }
  const std::vector<std::uint32_t>& days_of_week() const noexcept { return fields_[5].values; }

  friend bool operator==(const CronExpression& a, const CronExpression& b) {
    for (int i = 0; i < 6; ++i) {
      if (a.fields_[i].values != b.fields_[i].values) return false;
    }
    return true;
  }

 private:
  struct Field {
    std::vector<std::uint32_t> values;
    std::uint64_t mask = 0;  // bit v set when v is allowed; every bound is below 64
    bool has(std::uint32_t v) const noexcept { return v < 64 && ((mask >> v) & 1u) != 0; }
  };
  CronExpression() = default;
  // The earliest allowed time of day not before `from` (seconds since midnight).
  std::optional<std::uint32_t> first_time_of_day(std::uint32_t from) const noexcept;

  Field fields_[6];
};

}  // namespace rudivir::runtime
