// Points in time as UTC seconds and nanoseconds since the Unix epoch, and their
// RFC 3339 texts.
//
// Writing: date, "T", time, an optional fraction, then "Z" or "+00:00":
//   Auto   - no fraction when the nanoseconds are zero, else the fewest of 3, 6
//            or 9 digits that hold them exactly (2026-01-15T10:30:00.250Z)
//   Secs / Millis / Micros / Nanos - exactly 0, 3, 6 or 9 digits (truncated)
// Reading: a date, a separator (T, t or a space), a time with optional
// fraction (digits past the ninth are dropped), and a zone ("Z", "z" or a
// numeric offset, converted to UTC). Failures carry the fixed diagnoses
// ("input contains invalid characters", "premature end of input", ...).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rudivir::core {

struct Timestamp {
  std::int64_t secs = 0;   // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // below one second

  static Timestamp now();
  static Timestamp from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // Saturates outside the range of std::chrono::nanoseconds (years 1677 to 2262).
  std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
};

enum class Rfc3339Fraction : std::uint8_t { Auto, Secs, Millis, Micros, Nanos };
enum class Rfc3339Zone : std::uint8_t { Z, PlusZero };

void append_rfc3339(std::string& out, Timestamp t, Rfc3339Fraction fraction = Rfc3339Fraction::Auto,
                    Rfc3339Zone zone = Rfc3339Zone::Z);
std::string format_rfc3339(Timestamp t, Rfc3339Fraction fraction = Rfc3339Fraction::Auto,
                           Rfc3339Zone zone = Rfc3339Zone::Z);

enum class TimestampError : std::uint8_t {
  OutOfRange,  // "input is out of range"
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
  BadFormat,   // "bad or unsupported format string"
};
std::string_view to_string(TimestampError e) noexcept;

std::expected<Timestamp, TimestampError> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) noexcept;

}  // namespace rudivir::core
