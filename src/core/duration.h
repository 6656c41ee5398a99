// Durations as the engine stores and shows them: whole seconds (full unsigned
// 64-bit range) plus nanoseconds below one second.
//
// Text form (messages and reprs): the largest unit with a whole part of at least
// one, a fraction only when non-zero, trailing zeros dropped: "5s", "1.5s",
// "250ms", "1.000001s", "7µs", "0ns".
// JSON form: {"secs":S,"nanos":N}; reading also takes [S,N], carries nanoseconds
// of a second or more into the seconds ("overflow deserializing Duration" when
// that overflows) and refuses other keys.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "core/record.h"

namespace rudivir::core {

class Duration {
 public:
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  constexpr Duration() = default;

  // Carries whole seconds out of `nanos`; nullopt when the seconds overflow.
  static constexpr std::optional<Duration> from_parts(std::uint64_t secs, std::uint64_t nanos) {
    std::uint64_t carry = nanos / kNanosPerSec;
    if (secs > UINT64_MAX - carry) return std::nullopt;
    return Duration(secs + carry, static_cast<std::uint32_t>(nanos % kNanosPerSec));
  }
  static constexpr Duration from_secs(std::uint64_t s) { return Duration(s, 0); }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000);
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return Duration(us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000);
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return Duration(ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec));
  }
  // Negative durations become zero.
  template <class Rep, class Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? Duration() : from_nanos(static_cast<std::uint64_t>(ns));
  }
  static constexpr Duration zero() { return Duration(); }
  static constexpr Duration max() { return Duration(UINT64_MAX, kNanosPerSec - 1); }

  constexpr std::uint64_t secs() const noexcept { return secs_; }
  constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }
  constexpr std::uint32_t subsec_millis() const noexcept { return nanos_ / 1'000'000; }
  constexpr unsigned __int128 as_nanos() const noexcept {
    return static_cast<unsigned __int128>(secs_) * kNanosPerSec + nanos_;
  }
  constexpr unsigned __int128 as_millis() const noexcept {
    return static_cast<unsigned __int128>(secs_) * 1000 + nanos_ / 1'000'000;
  }
  constexpr double as_secs_f64() const noexcept {
    return static_cast<double>(secs_) + static_cast<double>(nanos_) / kNanosPerSec;
  }
  constexpr bool is_zero() const noexcept { return secs_ == 0 && nanos_ == 0; }
  // Saturates at the largest std::chrono::nanoseconds.
  constexpr std::chrono::nanoseconds to_chrono() const noexcept {
    unsigned __int128 ns = as_nanos();
    if (ns > static_cast<unsigned __int128>(INT64_MAX)) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  }

  constexpr std::optional<Duration> checked_add(Duration o) const {
    if (secs_ > UINT64_MAX - o.secs_) return std::nullopt;
    return from_parts(secs_ + o.secs_, std::uint64_t{nanos_} + o.nanos_);
  }
  constexpr std::optional<Duration> checked_sub(Duration o) const {
    if (*this < o) return std::nullopt;
    std::uint64_t s = secs_ - o.secs_;
    std::int64_t n = static_cast<std::int64_t>(nanos_) - o.nanos_;
    if (n < 0) {
      --s;
      n += kNanosPerSec;
    }
    return Duration(s, static_cast<std::uint32_t>(n));
  }
  constexpr Duration saturating_add(Duration o) const { return checked_add(o).value_or(max()); }
  constexpr Duration saturating_sub(Duration o) const { return checked_sub(o).value_or(zero()); }
  // From an exact nanosecond count (saturating at max()).
  static constexpr Duration from_nanos_u128(unsigned __int128 ns) {
    unsigned __int128 s = ns / kNanosPerSec;
    if (s > UINT64_MAX) return max();
    return Duration(static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(ns % kNanosPerSec));
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;

  // "1.5s", "250ms", "0ns".
  std::string text() const;

 private:
  constexpr Duration(std::uint64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// A count of seconds as a duration, rounded to the nearest nanosecond (ties to even, so
// below half a nanosecond is zero); nullopt for a negative, non-finite or too large count
// (whole seconds beyond u64).
std::optional<Duration> duration_from_secs_f64(double seconds);

void append_duration_text(std::string& out, Duration d);
std::string duration_text(Duration d);
// Negative values show as 0ns.
std::string duration_text(std::chrono::nanoseconds d);

template <>
struct JsonCodec<Duration> {
  static JsonResult read(JsonReader& r, Duration& out);
  static void write(JsonWriter& w, const Duration& d);
};

// A duration written as a whole number of nanoseconds / milliseconds (where a
// record's key names the unit). Reading refuses what does not fit u64.
struct DurationNanosCodec {
  static JsonResult read(JsonReader& r, Duration& out);
  static void write(JsonWriter& w, const Duration& d);
};
struct DurationMillisCodec {
  static JsonResult read(JsonReader& r, Duration& out);
  static void write(JsonWriter& w, const Duration& d);
};

}  // namespace rudivir::core
