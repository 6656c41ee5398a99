/*
 * Converts between UTC seconds with nanoseconds and RFC 3339 text, resting on a pair of integer
 * routines that turn a civil date into a day count and back. Writing splits the seconds into a day
 * and a second of that day, gets the date from civil_from_days, and holds the last formatted
 * second per thread so that a run of equal seconds skips that work. Reading walks the text once
 * with a small cursor, then checks the date and time ranges and hands the date to days_from_civil.
 * Seconds are rounded down, so nanos counts forward even before 1970.
 */
#include "core/timestamp.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace rudivir::core {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, which puts the leap day last and gives January and February to
  // the year before. 1970-01-01 becomes year 1969, month index 10: era 4, yoe 369, doy 306, doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is shifted by 399 to round down:
  // year -1 lands in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The quotients correct for the leap days passed so far, so that dividing by 365 gives whole
  // years; the last one is 1 only on the final day of the 400-year cycle. For day 0, doe is 135080
  // and (135080 - 92 + 3 - 0) / 365 is 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March start: January and February belong to the next calendar year, so 1969 becomes
  // 1970 for day 0.
  y += m <= 2;
}

Timestamp Timestamp::now() {
  return from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Timestamp Timestamp::from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // The remainder takes the sign of ns, but nanos is unsigned and counts forward. One nanosecond
  // before the epoch gives s = 0 and rem = -1, which becomes second -1 with 999,999,999
  // nanoseconds.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return Timestamp{s, static_cast<std::uint32_t>(rem)};
}

std::chrono::sys_time<std::chrono::nanoseconds> Timestamp::to_sys() const {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kMaxSecs = INT64_MAX / 1'000'000'000;
  if (secs > kMaxSecs) return std::chrono::sys_time<nanoseconds>(nanoseconds::max());
  if (secs < -kMaxSecs) return std::chrono::sys_time<nanoseconds>(nanoseconds::min());
  return std::chrono::sys_time<nanoseconds>(nanoseconds(secs * 1'000'000'000 + nanos));
}

namespace {

// The date and time of day of the second this thread formatted last: timestamps come in
// runs within one second, and working out the civil date is most of their cost.
struct LastSecond {
  // Second 0 is a real time, so a flag tells an empty holder from one that holds the epoch.
  bool held = false;
  std::int64_t secs = 0;
  // Date, "T" and time with no terminator; not initialised until held is set.
  char text[19];
};

// "00" to "99", two characters each.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    // The pair for v starts at 2 * v: 37 puts '3' at 74 and '7' at 75.
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

}  // namespace

void append_rfc3339(std::string& out, Timestamp t, Rfc3339Fraction fraction, Rfc3339Zone zone) {
  thread_local LastSecond last;
  // The whole text is put together here and appended once: a short text appended piece by
  // piece costs a capacity check and a call per piece.
  char buf[64];
  std::size_t n;
  // The second alone is the key, because the held text stops before the fraction and zone, which
  // are added below on each call. The holder is thread_local, so it needs no lock.
  if (last.held && last.secs == t.secs) {
    std::memcpy(buf, last.text, sizeof last.text);
    n = sizeof last.text;
  } else {
    std::int64_t days = t.secs / 86400;
    std::int64_t sod = t.secs % 86400;
    // Second -1 divides into day 0 and sod -1; the correction makes it day -1 at 86399, which
    // prints as 1969-12-31T23:59:59.
    if (sod < 0) {
      sod += 86400;
      --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // These years fill exactly 19 characters, the size of the held text. A second outside them is
    // not held and leaves the earlier one in place.
    if (y >= 0 && y <= 9999) {
      // The common case by hand: snprintf costs more than the rest of a short run's bookkeeping.
      const auto put = [&buf](int at, unsigned value, int width) {
        for (int i = width - 1; i >= 0; --i) {
          buf[at + i] = static_cast<char>('0' + value % 10);
          value /= 10;
        }
      };
      put(0, static_cast<unsigned>(y), 4);
      buf[4] = '-';
      put(5, m, 2);
      buf[7] = '-';
      put(8, d, 2);
      buf[10] = 'T';
      put(11, static_cast<unsigned>(sod / 3600), 2);
      buf[13] = ':';
      put(14, static_cast<unsigned>(sod / 60 % 60), 2);
      buf[16] = ':';
      put(17, static_cast<unsigned>(sod % 60), 2);
      n = 19;
      static_assert(sizeof last.text == 19);
      std::memcpy(last.text, buf, sizeof last.text);
      last.secs = t.secs;
      last.held = true;
    } else {
      // At most 28 characters for any 64-bit second (a 12-digit year and its sign); the
      // fraction and zone fit after the 40 allowed.
      const int written = std::snprintf(buf, 40, "%+05lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y),
                                        m, d, static_cast<long long>(sod / 3600),
                                        static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
      n = written < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(written), 39);
    }
  }
  int digits = 0;
  switch (fraction) {
    case Rfc3339Fraction::Auto:
      // Picks the shortest exact form: 250,000,000 takes 3 digits, 250,500,000 takes 6, and 1
      // takes 9.
      digits = t.nanos == 0 ? 0 : t.nanos % 1'000'000 == 0 ? 3 : t.nanos % 1000 == 0 ? 6 : 9;
      break;
    case Rfc3339Fraction::Secs: digits = 0; break;
    case Rfc3339Fraction::Millis: digits = 3; break;
    case Rfc3339Fraction::Micros: digits = 6; break;
    case Rfc3339Fraction::Nanos: digits = 9; break;
  }
  if (digits > 0) {
    // The nine digits of the nanoseconds, the last alone and then two at a time.
    char frac[9];
    unsigned nanos = t.nanos;
    frac[8] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
    // With 123,456,789 the 9 is already placed, and the loop writes 78, 56, 34 and 12 from right
    // to left, keeping leading zeros.
    for (int i = 6; i >= 0; i -= 2) {
      std::memcpy(frac + i, kDigitPairs.data() + 2 * (nanos % 100), 2);
      nanos /= 100;
    }
    buf[n] = '.';
    // Copying only the leading digits truncates, so 999,999,999 in Millis is .999 and never
    // carries into the seconds already written.
    std::memcpy(buf + n + 1, frac, static_cast<std::size_t>(digits));
    n += 1 + static_cast<std::size_t>(digits);
  }
  if (zone == Rfc3339Zone::Z) {
    buf[n++] = 'Z';
  } else {
    std::memcpy(buf + n, "+00:00", 6);
    n += 6;
  }
  out.append(buf, n);
}

std::string format_rfc3339(Timestamp t, Rfc3339Fraction fraction, Rfc3339Zone zone) {
  std::string s;
  append_rfc3339(s, t, fraction, zone);
  return s;
}

std::string_view to_string(TimestampError e) noexcept {
  switch (e) {
    case TimestampError::OutOfRange: return "input is out of range";
    case TimestampError::Impossible: return "no possible date and time matching input";
    case TimestampError::NotEnough: return "input is not enough for unique date and time";
    case TimestampError::Invalid: return "input contains invalid characters";
    case TimestampError::TooShort: return "premature end of input";
    case TimestampError::TooLong: return "trailing input";
    case TimestampError::BadFormat: return "bad or unsupported format string";
  }
  // Reached only by a value that is none of the enumerators.
  return "invalid timestamp";
}

namespace {

// A forward-only cursor over the text. digits and expect test for the end themselves; callers of
// peek must test at_end first, since it indexes the view directly.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // Exactly `n` digits.
  std::expected<unsigned, TimestampError> digits(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= s_.size()) return std::unexpected(TimestampError::TooShort);
      char c = s_[pos_];
      if (c < '0' || c > '9') return std::unexpected(TimestampError::Invalid);
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return v;
  }
  std::expected<void, TimestampError> expect(char c) {
    if (pos_ >= s_.size()) return std::unexpected(TimestampError::TooShort);
    if (s_[pos_] != c) return std::unexpected(TimestampError::Invalid);
    ++pos_;
    return {};
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void bump() { ++pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Returns the error from the enclosing function, or leaves the value in a new variable named var.
// It expands to several statements, so it can't be the body of an unbraced if.
#define RUDIVIR_TRY(var, expr)                               \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());     \
  [[maybe_unused]] auto var = *var##_r

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::expected<Timestamp, TimestampError> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  RUDIVIR_TRY(year, s.digits(4));
  if (auto r = s.expect('-'); !r) return std::unexpected(r.error());
  RUDIVIR_TRY(month, s.digits(2));
  if (auto r = s.expect('-'); !r) return std::unexpected(r.error());
  RUDIVIR_TRY(day, s.digits(2));
  if (s.at_end()) return std::unexpected(TimestampError::TooShort);
  char sep = s.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(TimestampError::Invalid);
  s.bump();
  RUDIVIR_TRY(hour, s.digits(2));
  if (auto r = s.expect(':'); !r) return std::unexpected(r.error());
  RUDIVIR_TRY(minute, s.digits(2));
  if (auto r = s.expect(':'); !r) return std::unexpected(r.error());
  RUDIVIR_TRY(second, s.digits(2));
  std::uint32_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.bump();
    int count = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      // Nine digits fit in 32 bits, while a tenth could overflow. The count still goes on, so
      // longer fractions skip the scaling below.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.peek() - '0');
      ++count;
      s.bump();
    }
    if (count == 0) return std::unexpected(s.at_end() ? TimestampError::TooShort : TimestampError::Invalid);
    // Scales a short fraction to nanoseconds: ".25" reads as 25 with count 2, and seven
    // multiplications make it 250,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (s.at_end()) return std::unexpected(TimestampError::TooShort);
  std::int64_t offset = 0;
  char z = s.peek();
  if (z == 'Z' || z == 'z') {
    s.bump();
  } else if (z == '+' || z == '-') {
    s.bump();
    RUDIVIR_TRY(oh, s.digits(2));
    if (auto r = s.expect(':'); !r) return std::unexpected(r.error());
    RUDIVIR_TRY(om, s.digits(2));
    if (oh > 23 || om > 59) return std::unexpected(TimestampError::OutOfRange);
    // "-05:30" gives -19800. The offset is how far local time is ahead of UTC, so it is subtracted
    // at the end.
    offset = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(TimestampError::Invalid);
  }
  if (!s.at_end()) return std::unexpected(TimestampError::TooLong);

  // The month must be in range before it indexes kDays. Second 60 passes here, in any minute, and
  // is folded into 59 below.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::unexpected(TimestampError::OutOfRange);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned max_day = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  // Every field in range, but no such day in that month (30 February).
  if (day > max_day) return std::unexpected(TimestampError::Impossible);
  // A leap second (:60) is taken as the last moment of the preceding second.
  if (second == 60) {
    second = 59;
    nanos = 999'999'999;
  }
  // The 64-bit day term comes first, so the unsigned fields are added in signed 64-bit arithmetic
  // even before 1970. "1970-01-01T02:00:00+02:00" gives 0 + 7200 - 7200 = 0.
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{secs, nanos};
}

}  // namespace rudivir::core
#undef RUDIVIR_TRY
