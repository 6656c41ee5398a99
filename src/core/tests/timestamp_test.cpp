/*
 * Pins down format_rfc3339 and parse_rfc3339 against tables of timestamps and texts. The format
 * table runs twice, forwards with one call per case, then backwards with two, so that a result
 * depending on an earlier call would fail. The parse test has one table of accepted spellings,
 * checked by value, and one of refused ones, checked by error kind. Each table row stands alone,
 * so rows can be added in any order.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace rudivir::core {
namespace {

// A Timestamp here is whole seconds since 1970 plus nanoseconds that count forward from that
// second. Expected texts are written out in full, so a change in digits, zone spelling or year
// width shows up as a plain difference.
TEST(Timestamp, Format) {
  // 2026-01-15T10:30:00Z
  const std::int64_t base = 1768473000;
  struct Case {
    Timestamp t;
    Rfc3339Fraction f;
    Rfc3339Zone z;
    std::string_view text;
  };
  // Auto writes no fraction for 0 and otherwise the shortest of 3, 6 or 9 digits that loses
  // nothing: 250'000'000 gives .250, 250'100'000 gives .250100, 1 gives .000000001. Fixed widths
  // cut and do not round: 987'654'320 as Millis is .987, and 999'999'999 as Secs leaves the second
  // at 00.
  Case cases[] = {
      {{base, 0}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "2026-01-15T10:30:00Z"},
      {{base, 250'000'000}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "2026-01-15T10:30:00.250Z"},
      {{base, 250'100'000}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "2026-01-15T10:30:00.250100Z"},
      {{base, 1}, Rfc3339Fraction::Auto, Rfc3339Zone::PlusZero, "2026-01-15T10:30:00.000000001+00:00"},
      {{base, 250'000'000}, Rfc3339Fraction::Micros, Rfc3339Zone::Z, "2026-01-15T10:30:00.250000Z"},
      {{base, 0}, Rfc3339Fraction::Nanos, Rfc3339Zone::Z, "2026-01-15T10:30:00.000000000Z"},
      {{base, 123'456'789}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "2026-01-15T10:30:00.123456789Z"},
      {{base, 987'654'320}, Rfc3339Fraction::Millis, Rfc3339Zone::PlusZero, "2026-01-15T10:30:00.987+00:00"},
      {{base, 999'999'999}, Rfc3339Fraction::Secs, Rfc3339Zone::PlusZero, "2026-01-15T10:30:00+00:00"},
      {{0, 0}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "1970-01-01T00:00:00Z"},
      {{-1, 0}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "1969-12-31T23:59:59Z"},
      {{951868800, 0}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "2000-03-01T00:00:00Z"},
      // Either side of the four-digit years.
      {{253402300799, 7}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "9999-12-31T23:59:59.000000007Z"},
      {{253402300800, 0}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "+10000-01-01T00:00:00Z"},
      {{-62167219200, 0}, Rfc3339Fraction::Auto, Rfc3339Zone::Z, "0000-01-01T00:00:00Z"},
      // The longest texts: the ends of the second's range, with every fraction digit and the long zone.
      {{INT64_MAX, 999'999'999}, Rfc3339Fraction::Nanos, Rfc3339Zone::PlusZero,
       "+292277026596-12-04T15:30:07.999999999+00:00"},
      {{INT64_MIN, 1}, Rfc3339Fraction::Auto, Rfc3339Zone::PlusZero, "-292277022657-01-27T08:29:52.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t, c.f, c.z), c.text);
  // Again in the other order, each case twice: a text depends on its own timestamp alone,
  // whatever this thread formatted before.
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
    // The first call follows a different timestamp and the second follows the same one, which
    // covers both ways that text kept from an earlier call could leak into the result.
    EXPECT_EQ(format_rfc3339(c->t, c->f, c->z), c->text);
    EXPECT_EQ(format_rfc3339(c->t, c->f, c->z), c->text);
  }
}

TEST(Timestamp, Parse) {
  const std::int64_t base = 1768473000;
  struct Case {
    std::string_view text;
    Timestamp t;
  };
  // The separator may be T, t or a blank, and the zone may be z. An offset is taken off to reach
  // UTC: 12:30 at +02:00 is 10:30, hence base again. Fraction digits past the ninth are dropped,
  // and a short fraction is scaled, so .25 is 250'000'000.
  Case cases[] = {
      {"2026-01-15T10:30:00Z", {base, 0}},
      {"2026-01-15t10:30:00.25z", {base, 250'000'000}},
      {"2026-01-15 12:30:00+02:00", {base, 0}},
      {"2026-01-15T10:30:00.1234567891234-00:00", {base, 123'456'789}},
      {"2024-02-29T23:59:30Z", {1709251170, 0}},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // Stops the test here on a failure, because the next line dereferences the result.
    ASSERT_TRUE(t) << c.text << ": " << to_string(t.error());
    EXPECT_EQ(*t, c.t) << c.text;
  }
  struct Bad {
    std::string_view text;
    TimestampError e;
  };
  // OutOfRange means a field is wrong whatever the others say, such as month 13, day 32 or hour
  // 24. Impossible means each field passes alone but the date does not exist, such as 29 February
  // 2025. A text without its zone is TooShort, and one with a character after the zone is TooLong.
  Bad bad[] = {
      {"", TimestampError::TooShort},
      {"2026-01-15", TimestampError::TooShort},
      {"2026-01-15T10:30:00", TimestampError::TooShort},
      {"2026/01/15T10:30:00Z", TimestampError::Invalid},
      {"2026-01-15X10:30:00Z", TimestampError::Invalid},
      {"2026-01-15T10:30:00Zx", TimestampError::TooLong},
      {"2026-13-15T10:30:00Z", TimestampError::OutOfRange},
      {"2025-02-29T10:30:00Z", TimestampError::Impossible},
      {"2026-04-31T10:30:00Z", TimestampError::Impossible},
      {"2026-01-32T10:30:00Z", TimestampError::OutOfRange},
      {"2026-01-15T24:00:00Z", TimestampError::OutOfRange},
      {"2026-01-15T10:30:00+24:00", TimestampError::OutOfRange},
  };
  for (const auto& b : bad) {
    auto t = parse_rfc3339(b.text);
    ASSERT_FALSE(t) << b.text;
    EXPECT_EQ(t.error(), b.e) << b.text;
  }
  EXPECT_EQ(to_string(TimestampError::Invalid), "input contains invalid characters");
}

}  // namespace
}  // namespace rudivir::core
