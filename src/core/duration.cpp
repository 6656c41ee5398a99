/*
 * Converts durations to and from text, floating-point seconds and JSON. The text path picks a unit
 * by size and leaves digit handling to append_decimal. The JSON object form is read through
 * DurationParts, whose finish hook checks for overflow before a Duration is built, while the
 * nanosecond and millisecond codecs use a single integer.
 */
#include "core/duration.h"

#include <charconv>
#include <cmath>

namespace rudivir::core {
namespace {

void append_u64(std::string& out, std::uint64_t v) {
  // A u64 has at most 20 decimal digits, so to_chars cannot run out of room and its error code is
  // not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// integer part, then "." and the fraction's digits (of `digits` places) without
// trailing zeros when the fraction is not zero, then the unit.
void append_decimal(std::string& out, std::uint64_t whole, std::uint32_t frac, int digits, const char* unit) {
  append_u64(out, whole);
  if (frac != 0) {
    char buf[16];
    // Filled from the right so leading zeros survive: 1000 ns after a whole second becomes
    // "000001000", which the trim below cuts to "000001", giving "1.000001s".
    for (int i = digits - 1; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = digits;
    while (len > 0 && buf[len - 1] == '0') --len;
    out += '.';
    out.append(buf, static_cast<std::size_t>(len));
  }
  out += unit;
}

// The plain record form of a duration.
struct DurationParts {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

}  // namespace
}  // namespace rudivir::core

template <>
struct rudivir::core::RecordTraits<rudivir::core::DurationParts> {
  static constexpr std::string_view name = "Duration";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::make_tuple(field("secs", &DurationParts::secs), field("nanos", &DurationParts::nanos));
  static JsonResult finish(JsonReader& r, DurationParts& d) {
    // Only checks that the carry fits and leaves the parts as read; the carry itself is applied in
    // JsonCodec<Duration>::read.
    if (!Duration::from_parts(d.secs, d.nanos))
      return std::unexpected(r.data_error("overflow deserializing Duration"));
    return {};
  }
};

namespace rudivir::core {

void append_duration_text(std::string& out, Duration d) {
  std::uint32_t n = d.subsec_nanos();
  if (d.secs() > 0) {
    append_decimal(out, d.secs(), n, 9, "s");
  } else if (n >= 1'000'000) {
    // 1,500,000 ns splits into whole 1 and fraction 500000 over six places, giving "1.5ms".
    append_decimal(out, n / 1'000'000, n % 1'000'000, 6, "ms");
  } else if (n >= 1'000) {
    // The escaped bytes are the UTF-8 encoding of the micro sign.
    append_decimal(out, n / 1'000, n % 1'000, 3, "\xC2\xB5s");
  } else {
    append_decimal(out, n, 0, 1, "ns");
  }
}

std::string duration_text(Duration d) {
  std::string s;
  append_duration_text(s, d);
  return s;
}

std::string duration_text(std::chrono::nanoseconds d) { return duration_text(Duration::from_chrono(d)); }

std::string Duration::text() const { return duration_text(*this); }

std::optional<Duration> duration_from_secs_f64(double seconds) {
  constexpr double kTwo64 = 18446744073709551616.0;
  // Written as a negated comparison so that NaN, which compares false, is refused too.
  if (!(seconds >= 0.0) || std::isinf(seconds) || seconds >= kTwo64) return std::nullopt;
  // Exact: seconds = mantissa * 2^exponent; nanoseconds rounded half to even.
  int exponent = 0;
  double fraction = std::frexp(seconds, &exponent);  // seconds = fraction * 2^exponent
  // Scaling by 2^53 makes every bit of the double's significand an integer. The product with 10^9
  // stays below 2^83, and a left shift of at most 11 still fits 128 bits.
  auto mantissa = static_cast<unsigned __int128>(std::ldexp(fraction, 53));
  exponent -= 53;
  unsigned __int128 nanos = mantissa * 1'000'000'000u;
  if (exponent >= 0) {
    nanos <<= exponent;
  } else {
    int shift = -exponent;
    // With the product below 2^83, such a shift leaves far less than half a nanosecond, so zero is
    // the rounded result; it also keeps the shifts below under 128.
    if (shift >= 120) {
      nanos = 0;
    } else {
      unsigned __int128 q = nanos >> shift;
      unsigned __int128 r = nanos - (q << shift);
      unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      // On a tie only an odd quotient moves up: 976562.5 ns stays 976562, while 2929687.5 ns
      // becomes 2929688.
      if (r > half || (r == half && (q & 1) != 0)) ++q;
      nanos = q;
    }
  }
  return Duration::from_nanos_u128(nanos);
}

JsonResult JsonCodec<Duration>::read(JsonReader& r, Duration& out) {
  DurationParts parts;
  if (auto res = JsonCodec<DurationParts>::read(r, parts); !res) return res;
  // The dereference relies on finish() having refused parts that overflow. Secs 1 with nanos
  // 1500000000 becomes 2 s and 500000000 ns.
  out = *Duration::from_parts(parts.secs, parts.nanos);
  return {};
}

void JsonCodec<Duration>::write(JsonWriter& w, const Duration& d) {
  w.begin_object();
  w.key("secs");
  w.u64(d.secs());
  w.key("nanos");
  w.u64(d.subsec_nanos());
  w.end_object();
}

JsonResult DurationNanosCodec::read(JsonReader& r, Duration& out) {
  auto v = internal::read_unsigned(r, UINT64_MAX, "u64");
  if (!v) return std::unexpected(std::move(v.error()));
  out = Duration::from_nanos(*v);
  return {};
}

void DurationNanosCodec::write(JsonWriter& w, const Duration& d) {
  unsigned __int128 ns = d.as_nanos();
  // A count beyond u64 is written as UINT64_MAX, so such a duration does not survive a round trip.
  w.u64(ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns));
}

JsonResult DurationMillisCodec::read(JsonReader& r, Duration& out) {
  auto v = internal::read_unsigned(r, UINT64_MAX, "u64");
  if (!v) return std::unexpected(std::move(v.error()));
  out = Duration::from_millis(*v);
  return {};
}

void DurationMillisCodec::write(JsonWriter& w, const Duration& d) {
  unsigned __int128 ms = d.as_millis();
  w.u64(ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms));
}

}  // namespace rudivir::core
