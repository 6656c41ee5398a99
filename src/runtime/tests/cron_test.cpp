/*
 * Pins down cron parsing and fire-time search from single fields up to whole expressions. The
 * field tests fix the accepted values and the exact error texts, which the expression tests then
 * expect again behind a common prefix. The search tests compare next_after with known dates and
 * feed each result back into matches, so the two have to agree. Times are written as RFC 3339 text
 * and converted by two small helpers.
 */
#include "runtime/cron.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::runtime {
namespace {

using Values = std::vector<std::uint32_t>;

// value() throws on text that does not parse, so a mistyped time in a table fails the test instead
// of passing as some other moment.
core::Timestamp at(std::string_view text) { return core::parse_rfc3339(text).value(); }
std::string text(core::Timestamp t) { return core::format_rfc3339(t); }

TEST(CronFieldTest, ValidFields) {
  struct Case {
    std::string_view field;
    std::uint32_t min, max;
    Values expected;
  };
  const Case cases[] = {
      {"*/15", 0, 59, {0, 15, 30, 45}},
      {"*/10", 1, 31, {1, 11, 21, 31}},
      {"*/+5", 0, 23, {0, 5, 10, 15, 20}},
      {"*/100", 0, 59, {0}},
      {"*/4294967295", 1, 31, {1}},
      {"5,1,5,3", 0, 59, {1, 3, 5}},
      {"22-2", 0, 23, {}},
      {"1-5-9", 0, 59, {1, 2, 3, 4, 5}},
      {"MON", 0, 6, {1}},
      {"mon-Fri", 0, 6, {1, 2, 3, 4, 5}},
      {"mon", 0, 59, {1}},
      {"007,+8", 0, 59, {7, 8}},
      {"*", 1, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"*,3", 0, 6, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    auto values = parse_cron_field(c.field, c.min, c.max);
    ASSERT_TRUE(values.has_value()) << c.field << ": " << values.error();
    EXPECT_EQ(*values, c.expected) << c.field;
  }
}

TEST(CronFieldTest, InvalidFields) {
  struct Case {
    std::string_view field;
    std::uint32_t min, max;
    std::string_view message;
  };
  // The message quotes only the piece that failed: "-5" splits at the dash and leaves an empty
  // left part, hence the blank after the colon. Names turn into numbers before the range check, so
  // "sun" among months is reported as value 0. 4294967295 still fits 32 bits and fails on range,
  // while 4294967296 does not and fails as a value.
  const Case cases[] = {
      {"*/0", 0, 59, "step cannot be 0"},
      {"*/x", 0, 59, "invalid step: */x"},
      {"*/", 0, 59, "invalid step: */"},
      {"*/+", 0, 59, "invalid step: */+"},
      {"*/++1", 0, 59, "invalid step: */++1"},
      {"*/99999999999", 0, 59, "invalid step: */99999999999"},
      {"1,,2", 0, 59, "invalid value: "},
      {"1,", 0, 59, "invalid value: "},
      {"1-10/2", 0, 59, "invalid value: 10/2"},
      {"5/2", 0, 59, "invalid value: 5/2"},
      {"-5", 0, 59, "invalid value: "},
      {"5-", 0, 59, "invalid value: "},
      {"7", 0, 6, "value 7 out of range [0, 6]"},
      {"jan", 1, 12, "invalid value: jan"},
      {"JAN", 1, 12, "invalid value: JAN"},
      {"60", 1, 31, "value 60 out of range [1, 31]"},
      {"0", 1, 31, "value 0 out of range [1, 31]"},
      {"sun", 1, 12, "value 0 out of range [1, 12]"},
      {"4294967296", 0, 59, "invalid value: 4294967296"},
      {"4294967295", 0, 59, "value 4294967295 out of range [0, 59]"},
      {"+", 0, 59, "invalid value: +"},
      {"-3", 0, 59, "invalid value: "},
      {" 3", 0, 59, "invalid value:  3"},
  };
  for (const auto& c : cases) {
    auto values = parse_cron_field(c.field, c.min, c.max);
    ASSERT_FALSE(values.has_value()) << c.field;
    EXPECT_EQ(values.error(), c.message) << c.field;
  }
}

TEST(CronExpressionTest, ParseErrorsBecomeInvalidCron) {
  struct Case {
    std::string_view expr;
    std::string_view message;
  };
  const Case cases[] = {
      {"0 0 9 * *", "invalid cron expression: expected 6 fields, got 5"},
      {"", "invalid cron expression: expected 6 fields, got 0"},
      {"   ", "invalid cron expression: expected 6 fields, got 0"},
      {"0 0 9 * * * *", "invalid cron expression: expected 6 fields, got 7"},
      {"0 0 24 * * *", "invalid cron expression: value 24 out of range [0, 23]"},
      // The first failing field wins.
      {"x 0 24 * * *", "invalid cron expression: invalid value: x"},
  };
  for (const auto& c : cases) {
    auto expr = CronExpression::parse(c.expr);
    ASSERT_FALSE(expr.has_value()) << c.expr;
    EXPECT_EQ(expr.error().kind(), SchedulerError::Kind::InvalidCron);
    EXPECT_EQ(expr.error().to_string(), c.message) << c.expr;
  }
}

TEST(CronExpressionTest, SplitsAtAnyUnicodeWhiteSpace) {
  // Tab, no-break space, em space and ideographic space separate fields; edges are ignored.
  auto expr = CronExpression::parse("\t0\xC2\xA0" "0\xE2\x80\x83" "9\xE3\x80\x80* * *\n");
  // In the literal above, the pieces break after each multi-byte space because a hex escape takes
  // in all hex digits that follow; "\xA0" joined to "0" would be read as one longer escape.
  ASSERT_TRUE(expr.has_value()) << expr.error().to_string();
  EXPECT_EQ(expr->hours(), Values{9});
}

TEST(CronExpressionTest, MatchesRequiresEveryField) {
  auto daily = CronExpression::parse("0 0 9 * * *").value();
  // Arguments are second, minute, hour, day, month, weekday. Day and weekday vary along with the
  // month to show that the starred fields accept them all.
  for (std::uint32_t month = 1; month <= 12; ++month) {
    EXPECT_TRUE(daily.matches(0, 0, 9, 1 + month, month, month % 7));
  }
  EXPECT_FALSE(daily.matches(1, 0, 9, 1, 1, 0));
  EXPECT_FALSE(daily.matches(0, 0, 10, 1, 1, 0));

  // Day of month and day of week both have to match: a Friday the 13th.
  auto friday13 = CronExpression::parse("0 0 0 13 * fri").value();
  // matches only compares the numbers it is given, so the weekday need not belong to a real date;
  // the next line changes nothing but that weekday.
  EXPECT_TRUE(friday13.matches(0, 0, 0, 13, 6, 5));
  EXPECT_FALSE(friday13.matches(0, 0, 0, 13, 6, 4));
  EXPECT_FALSE(friday13.matches(0, 0, 0, 14, 6, 5));

  auto never = CronExpression::parse("0 0 22-2 * * *").value();
  EXPECT_TRUE(never.hours().empty());
  for (std::uint32_t h = 0; h < 24; ++h) EXPECT_FALSE(never.matches(0, 0, h, 1, 1, 0));
  // A second outside 0 to 59 matches nothing and is not folded back into range, although 64 modulo
  // 64 would give the listed 0.
  EXPECT_FALSE(daily.matches(64, 0, 9, 1, 1, 0));
}

TEST(CronExpressionTest, NextFireTable) {
  struct Case {
    std::string_view expr;
    std::string_view after;
    std::string_view next;
  };
  // Some rows force a long search: February 29 on a Monday is 18 years away, and from 2096 the
  // next leap day is in 2104, since 2100 is not a leap year.
  const Case cases[] = {
      // Strictly after, on whole seconds.
      {"* * * * * *", "2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z"},
      {"* * * * * *", "2026-03-01T10:00:00.999Z", "2026-03-01T10:00:01Z"},
      {"0 0 9 * * *", "2026-03-01T09:00:00Z", "2026-03-02T09:00:00Z"},
      {"0 0 9 * * *", "2026-03-01T08:59:59Z", "2026-03-01T09:00:00Z"},
      {"*/15 * * * * *", "2026-03-01T10:00:46Z", "2026-03-01T10:01:00Z"},
      {"30 59 23 * * *", "2026-12-31T23:59:30Z", "2027-01-01T23:59:30Z"},
      // Month ends: the 31st skips short months.
      {"0 0 0 31 * *", "2026-01-31T00:00:00Z", "2026-03-31T00:00:00Z"},
      {"0 0 0 31 * *", "2026-04-01T00:00:00Z", "2026-05-31T00:00:00Z"},
      {"0 0 12 30 * *", "2026-01-30T12:00:00Z", "2026-03-30T12:00:00Z"},
      // Leap years, century rule included.
      {"0 0 0 29 2 *", "2026-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
      {"0 0 0 29 2 *", "1999-03-01T00:00:00Z", "2000-02-29T00:00:00Z"},
      // Day of week: Sunday is 0; both day rules must hold.
      {"0 0 8 * * sun", "2026-12-17T00:00:00Z", "2026-12-20T08:00:00Z"},
      {"0 0 0 13 * fri", "2026-03-14T00:00:00Z", "2026-11-13T00:00:00Z"},
      {"0 0 0 29 2 mon", "2026-01-01T00:00:00Z", "2044-02-29T00:00:00Z"},
      {"0 0 9-17 * * mon-fri", "2026-12-18T17:00:00Z", "2026-12-21T09:00:00Z"},
      // Backtracking inside a day: the minute list resets when the hour moves on.
      {"0 0,30 9,10 * * *", "2026-03-01T09:30:00Z", "2026-03-01T10:00:00Z"},
      {"0 0,30 9,10 * * *", "2026-03-01T10:30:00Z", "2026-03-02T09:00:00Z"},
      // Before the epoch.
      {"0 0 0 1 1 *", "1969-06-01T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto expr = CronExpression::parse(c.expr).value();
    auto next = expr.next_after(at(c.after));
    ASSERT_TRUE(next.has_value()) << c.expr << " after " << c.after;
    EXPECT_EQ(text(*next), c.next) << c.expr << " after " << c.after;
    // The result itself matches.
    std::int64_t y = 0;
    unsigned mo = 0, d = 0;
    // Division truncates toward zero, so a negative remainder needs one day less: -1 second gives
    // 0 - 1 = day -1, the last day of 1969.
    const std::int64_t day = next->secs / 86400 - (next->secs % 86400 < 0 ? 1 : 0);
    core::civil_from_days(day, y, mo, d);
    const std::int64_t tod = next->secs - day * 86400;
    // Day 0 was a Thursday, which is 4 with Sunday as 0, and 11 % 7 is 4. Adding 11 rather than 4
    // keeps the sum positive for days before the epoch, where day % 7 can be as low as -6.
    EXPECT_TRUE(expr.matches(tod % 60, tod / 60 % 60, tod / 3600, d, mo, ((day % 7) + 11) % 7));
  }
}

TEST(CronExpressionTest, NextFireNeverForImpossibleDates) {
  // All three parse, yet no date fits: February has no 30th, the listed months have 30 days, and
  // the backward hour range is empty. The search has to give up rather than run forever.
  for (std::string_view never : {"0 0 0 30 2 *", "0 0 0 31 4,6,9,11 *", "0 0 22-2 * * *"}) {
    auto expr = CronExpression::parse(never).value();
    EXPECT_FALSE(expr.next_after(at("2026-01-01T00:00:00Z")).has_value()) << never;
  }
  auto any = CronExpression::parse("* * * * * *").value();
  // No later second can be represented after INT64_MAX, so the answer is empty instead of an
  // overflowed time. The smallest value gives no result either.
  EXPECT_FALSE(any.next_after(core::Timestamp{INT64_MAX, 0}).has_value());
  EXPECT_FALSE(any.next_after(core::Timestamp{INT64_MIN, 0}).has_value());
  EXPECT_EQ(any.next_after(core::Timestamp{-1, 0}), (core::Timestamp{0, 0}));
  // One second before a midnight that itself lies before the epoch, so the step crosses a day
  // boundary in negative time.
  EXPECT_EQ(any.next_after(core::Timestamp{-86401, 0}), (core::Timestamp{-86400, 0}));
}

}  // namespace
}  // namespace rudivir::runtime
