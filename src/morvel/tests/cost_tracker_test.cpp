/*
 * Checks the money side of model calls: turning token counts into dollars, dollars into whole
 * microdollars, and holding the sums against limits. CostTracker prices a call and refuses the one
 * that would pass its limit, BudgetTracker sets amounts aside before a call and settles them
 * afterwards, and UnifiedBudgetTracker joins the two but still records a call that overspends.
 * BudgetWindow applies a cap per period and renews it when a call notices that the period has
 * passed. Time comes from a ManualBudgetClock, and price_usage_report prices a usage report after
 * matching it to a request. Amounts at the edge of the 64-bit range saturate or are refused and do
 * not wrap.
 */
#include "morvel/cost_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "morvel/budget_window.h"
#include "morvel/usage_pricing.h"

namespace rudivir::morvel {
namespace {

// The largest amount that fits; sums that would go past it are expected to stop here.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TokenUsage usage(std::uint64_t prompt, std::uint64_t completion) { return {prompt, completion, prompt + completion}; }

// Prices are per token, and no default pricing is set, so any model other than m1 is unknown.
// Without a limit, recording is not capped.
CostConfig priced(std::optional<double> limit) {
  CostConfig c;
  // 0.4 dollar per call of 1 prompt and 1 completion token.
  c.models["m1"] = {0.1, 0.3};
  c.budget_limit = limit;
  return c;
}

TEST(DollarsToMicrodollars, Conversions) {
  struct Case {
    double dollars;
    std::uint64_t micro;
  };
  // Rounds to the nearest microdollar, so half a microdollar becomes 1 and 0.4 becomes 0. Negative
  // amounts count as 0 and are not an error.
  const Case ok[] = {
      {0.0, 0}, {-0.0, 0}, {-3.0, 0}, {1.0, 1'000'000}, {0.0000005, 1}, {0.0000004, 0},
      {kMaxMicrodollarDollars, kMax},
  };
  for (const Case& c : ok) EXPECT_EQ(dollars_to_microdollars(c.dollars).value(), c.micro) << c.dollars;

  struct Bad {
    double dollars;
    const char* message;
  };
  // The last amount lies just above the largest that fits, about 18,446,744,073,709.5516 dollars.
  // It is refused rather than cut down to the maximum, as are NaN and infinity.
  const Bad bad[] = {
      {std::nan(""), "amount not representable in microdollars: USD amount = NaN"},
      {std::numeric_limits<double>::infinity(), "amount not representable in microdollars: USD amount = inf"},
      {18446744073709.56, "amount not representable in microdollars: USD amount = 18446744073709.56"},
  };
  for (const Bad& b : bad) {
    auto r = dollars_to_microdollars(b.dollars);
    ASSERT_FALSE(r) << b.dollars;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(CostTracker, RefusesTheCallThatPassesTheLimit) {
  auto clock = std::make_shared<ManualBudgetClock>(1'700'000'000);
  CostTracker t(priced(1.0), clock);
  ASSERT_TRUE(t.record("m1", usage(1, 1)));
  auto second = t.record("m1", usage(1, 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->model, "m1");
  EXPECT_DOUBLE_EQ(second->cost, 0.4);
  // The check is made on the total that would result: 0.8 + 0.4 = 1.2 dollars, which is also the
  // figure in the message. The refused call leaves the total, the count and the records as they
  // were.
  auto third = t.record("m1", usage(1, 1));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "budget exceeded: spent $1.200000, limit $1.000000");
  EXPECT_EQ(t.total_cost_microdollars(), 800'000u);
  // Can be compared exactly: 800,000 divided by a million gives the double nearest to 0.8, so no
  // rounding error from adding up costs may show here.
  EXPECT_EQ(t.total_cost_usd(), 0.8);
  EXPECT_EQ(t.request_count(), 2u);
  EXPECT_EQ(t.total_prompt_tokens(), 2u);
  ASSERT_EQ(t.records().size(), 2u);
  EXPECT_EQ(t.records()[0].timestamp, UtcTime(std::chrono::seconds(1'700'000'000)));

  t.reset();
  EXPECT_EQ(t.total_cost_microdollars(), 0u);
  EXPECT_EQ(t.request_count(), 0u);
  EXPECT_TRUE(t.records().empty());
  EXPECT_TRUE(t.record("m1", usage(1, 1)));  // the limit stays, the total restarted
}

TEST(CostTracker, PricingAndLimits) {
  CostTracker t(priced(std::nullopt));
  // "m" is the start of "m1" but does not match it. A call that cannot be priced is not counted.
  auto missing = t.record("m", usage(1, 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown model with no default pricing: m");
  EXPECT_FALSE(t.record("M1", usage(1, 1)));  // exact names only
  EXPECT_EQ(t.request_count(), 0u);

  CostConfig with_default = priced(std::nullopt);
  with_default.default_pricing = ModelPricing{-1.0, -1.0};  // negative prices cost nothing
  CostTracker d(with_default);
  auto rec = d.record("other", usage(10, 10));
  ASSERT_TRUE(rec);
  // The record keeps the computed cost as it is, 10 * -1 + 10 * -1 = -20, while the running total
  // treats it as 0. A negative price therefore cannot win back budget, and the request still
  // counts.
  EXPECT_EQ(rec->cost, -20.0);
  EXPECT_EQ(d.total_cost_microdollars(), 0u);
  EXPECT_EQ(d.request_count(), 1u);

  // 0.0000009 dollar truncates to a limit of 0 microdollars.
  CostConfig tiny = priced(0.0000009);
  tiny.models["cheap"] = {0.000001, 0.0};
  CostTracker small(tiny);
  EXPECT_TRUE(small.record("cheap", usage(0, 5)));  // costs 0
  // One prompt token costs 1 microdollar, which is above the limit of 0. The message shows the
  // limit as configured, and 0.0000009 printed with six decimals reads $0.000001, so both figures
  // look equal.
  auto refused = small.record("cheap", usage(1, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "budget exceeded: spent $0.000001, limit $0.000001");

  CostConfig inf_limit = priced(std::numeric_limits<double>::infinity());
  // A limit that cannot be converted shows up as an error from record(), not when the tracker is
  // built.
  auto r = CostTracker(inf_limit).record("m1", usage(1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "amount not representable in microdollars: configured budget limit = inf");

  CostConfig huge = priced(std::nullopt);
  huge.models["gold"] = {1e300, 0.0};
  auto h = CostTracker(huge).record("gold", usage(1, 0));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, CostError::Kind::AmountNotRepresentable);
  // The text says which amount failed, here the cost of the call; above it was the configured
  // limit.
  EXPECT_EQ(h.error().text, "computed request cost");

  // A limit past the microdollar range saturates instead of wrapping.
  CostTracker big(priced(1e30));
  EXPECT_TRUE(big.record("m1", usage(1, 1)));
}

TEST(BudgetTracker, ReservesUpToTheAllocationExactly) {
  BudgetTracker b(1000);
  // Reserving exactly the whole allocation is allowed, and a single microdollar more is refused.
  ASSERT_TRUE(b.try_reserve(1000));
  auto refused = b.try_reserve(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "budget exceeded: cannot reserve 1 microdollars (allocated=1000, reserved=1000, committed=0, "
            "remaining=0)");
  // The first argument is released from the reservations and the second is committed: 1000 - 400 =
  // 600 reserved and 300 committed, which leaves 1000 - 900 = 100.
  b.record(400, 300);  // 600 reserved, 300 committed
  EXPECT_EQ(b.snapshot(), (BudgetSnapshot{1000, 600, 300}));
  EXPECT_EQ(b.remaining(), 100u);
  // Releasing more than is reserved stops at 0, and 300 + kMax stops at kMax. Without that, the
  // unsigned values would wrap and the account would seem to have room again.
  b.record(5000, kMax);  // released to 0, committed saturates
  EXPECT_EQ(b.snapshot(), (BudgetSnapshot{1000, 0, kMax}));
  EXPECT_EQ(b.remaining(), 0u);
  // Here the request plus the committed amount does not fit in 64 bits, and it must still end as
  // an ordinary refusal with the right figures.
  auto overflow = b.try_reserve(kMax);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().committed, kMax);
}

TEST(BudgetTracker, RestoredAccountKeepsItsReservations) {
  // Open reservations still hold their share after a restore: 10 - 4 - 3 = 3, so 4 more do not
  // fit. Releasing the 4 at no cost gives 10 - 3 = 7.
  BudgetTracker b(BudgetSnapshot{10, 4, 3});
  EXPECT_EQ(b.snapshot(), (BudgetSnapshot{10, 4, 3}));
  EXPECT_EQ(b.remaining(), 3u);
  EXPECT_FALSE(b.try_reserve(4));
  b.record(4, 0);
  EXPECT_EQ(b.remaining(), 7u);
  BudgetTracker over(BudgetSnapshot{5, 0, 9});  // taken unchecked
  // More is committed than allocated, so the remainder is 0 and does not wrap below it.
  EXPECT_EQ(over.remaining(), 0u);
  // Only the budget account is restored. The request count starts at 0 although 30 microdollars
  // are already committed.
  UnifiedBudgetTracker unified(CostConfig{}, BudgetSnapshot{100, 20, 30});
  EXPECT_EQ(unified.budget().snapshot(), (BudgetSnapshot{100, 20, 30}));
  EXPECT_EQ(unified.costs().request_count(), 0u);
}

TEST(BudgetTracker, ThresholdAlertFiresOnce) {
  BudgetTracker b(100);
  int calls = 0;
  BudgetSnapshot seen;
  double seen_ratio = 0;
  // Thresholds of 0.0 and 1.5 are refused, and a refused attempt does not use up the one alert
  // that can be set.
  EXPECT_FALSE(b.set_threshold_alert(0.0, [](auto&&...) {}));
  EXPECT_FALSE(b.set_threshold_alert(1.5, [](auto&&...) {}));
  ASSERT_TRUE(b.set_threshold_alert(0.5, [&](const BudgetSnapshot& s, double ratio, double threshold) {
    ++calls;
    seen = s;
    seen_ratio = ratio;
    EXPECT_EQ(threshold, 0.5);
  }));
  EXPECT_FALSE(b.set_threshold_alert(0.9, [](auto&&...) {}));  // set once
  ASSERT_TRUE(b.try_reserve(40));
  EXPECT_EQ(calls, 0);
  // 40 of 100 stayed below the threshold; this brings the ratio to 50 / 100 = 0.5, and reaching
  // the threshold exactly is enough. Reservations count before anything is committed, and the
  // callback has run by the time try_reserve returns.
  ASSERT_TRUE(b.try_reserve(10));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (BudgetSnapshot{100, 50, 0}));
  EXPECT_EQ(seen_ratio, 0.5);
  // Usage rises further above the threshold here, but the alert has fired and stays silent.
  ASSERT_TRUE(b.try_reserve(10));
  b.commit(20);
  EXPECT_EQ(calls, 1);
}

TEST(BudgetTracker, EightThreadsNeverPassTheAllocation) {
  BudgetTracker b(100'000);
  // Mirrors what the tracker should have committed: a successful pass adds 3 and takes 2 back, a
  // net of 1, just as record(3, 1) releases 3 and commits 1.
  std::atomic<std::uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&] {
      // Up to 160,000 attempts against a budget of 100,000, so the threads run into the limit and
      // do not merely come near it.
      for (int i = 0; i < 20'000; ++i) {
        if (b.try_reserve(3)) {
          granted.fetch_add(3);
          const BudgetSnapshot s = b.snapshot();
          // Holds only if both figures come from the same moment. Read one by one, they could
          // count an amount as reserved and again as committed while another thread settles it.
          EXPECT_LE(s.reserved + s.committed, s.allocated);
          b.record(3, 1);  // settle for less than reserved
          granted.fetch_sub(2);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const BudgetSnapshot s = b.snapshot();
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.committed, granted.load());
  EXPECT_LE(s.committed, 100'000u);
  // Reserving 3 needs 3 microdollars left, so once all is settled at most 2 can stay unspent.
  EXPECT_GE(s.committed, 100'000u - 2);  // only the last slivers cannot be reserved
}

TEST(UnifiedBudgetTracker, RecordsPastTheAllocation) {
  // CostTracker has no limit here, so the allocation of 500,000 microdollars is the only bound.
  // One call costs 400,000 and leaves 0.1 dollar.
  UnifiedBudgetTracker u(priced(std::nullopt), 500'000);
  auto first = u.record_usage("m1", usage(1, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total_tokens, 2u);
  EXPECT_DOUBLE_EQ(first->budget_remaining_usd, 0.1);
  auto second = u.record_usage("m1", usage(1, 1));  // over budget: the call happened
  ASSERT_TRUE(second);
  EXPECT_EQ(second->budget_remaining_usd, 0.0);
  // The full cost of both calls is committed, 800,000 against 500,000, and the overspending is not
  // cut off. It takes effect on the next reservation, which finds 0 left and is refused.
  EXPECT_EQ(u.budget().snapshot().committed, 800'000u);
  auto refused = u.try_reserve(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().remaining, 0u);
  EXPECT_EQ(u.record_usage("x", usage(1, 1)).error().message(), "unknown model with no default pricing: x");
}

// Builds a UTC time from calendar parts; parts left out mean midnight.
UtcTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// Rounds down, also for times before 1970, where a plain duration cast would round towards 1970
// and so to a later time.
std::int64_t micros(UtcTime t) { return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count(); }

TEST(BudgetWindow, CalendarStarts) {
  struct Case {
    UtcTime now;
    CalendarUnit unit;
    UtcTime start;
  };
  // Weeks begin on Monday at midnight, and that instant belongs to the new week. The 1969 case
  // lies at a negative time, where division that rounds towards zero would give the first day of
  // 1970 instead.
  const Case cases[] = {
      {at(2026, 3, 15, 23, 0), CalendarUnit::Week, at(2026, 3, 9)},  // Sunday → the Monday before
      {at(2026, 3, 16, 0, 0), CalendarUnit::Week, at(2026, 3, 16)},  // Monday
      {at(2026, 1, 31, 12), CalendarUnit::Month, at(2026, 1, 1)},
      {at(2024, 2, 29, 23, 59, 59), CalendarUnit::Day, at(2024, 2, 29)},
      {at(1969, 12, 31, 23), CalendarUnit::Day, at(1969, 12, 31)},
  };
  for (const Case& c : cases) EXPECT_EQ(calendar_period_start(c.now, c.unit), c.start);
}

TEST(BudgetWindow, CalendarWindowsRollAtTheBoundary) {
  auto clock = std::make_shared<ManualBudgetClock>(0);
  // The clock is set before a window is created because the window takes its first period from it.
  // The monthly one must start in January, since a window does not go back to an earlier period.
  clock->set(at(2026, 3, 15, 23, 0));  // a Sunday
  auto weekly = BudgetWindow::calendar(100, CalendarUnit::Week, clock);
  clock->set(at(2026, 1, 31, 10));
  auto monthly = BudgetWindow::calendar(100, CalendarUnit::Month, clock);
  clock->set(at(2026, 3, 15, 23, 0));
  ASSERT_TRUE(weekly->try_reserve(100));
  EXPECT_FALSE(weekly->try_reserve(1));
  clock->set(at(2026, 3, 15, 23, 59, 59));
  // One second before Monday the window is still fully used; at midnight the whole cap is back.
  EXPECT_EQ(weekly->remaining_microdollars(), 0u);
  clock->set(at(2026, 3, 16, 0, 0));
  EXPECT_EQ(weekly->remaining_microdollars(), 100u);
  EXPECT_EQ(weekly->snapshot().window_start_unix_micros, micros(at(2026, 3, 16)));

  clock->set(at(2026, 1, 31, 10));
  ASSERT_TRUE(monthly->try_reserve(60));
  clock->set(at(2026, 2, 1));
  // Taking a snapshot is enough to roll the window over. The 60 reserved in January are dropped
  // and not carried into February.
  WindowSnapshot s = monthly->snapshot();
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.window_start_unix_micros, micros(at(2026, 2, 1)));
  // A clock moved back never rolls a window back.
  clock->set(at(2026, 1, 20));
  EXPECT_EQ(monthly->snapshot().window_start_unix_micros, micros(at(2026, 2, 1)));
}

TEST(BudgetWindow, RollingWindowsStayOnTheirGrid) {
  auto clock = std::make_shared<ManualBudgetClock>(1'000);
  auto w = BudgetWindow::rolling(500, 60, clock);
  ASSERT_TRUE(w->try_reserve(200));
  w->record(200, 150);
  // From 1,000 to 1,150 seconds two whole periods of 60 have passed, so the window starts at 1,120
  // and not at the moment of the call. What was committed in the old period is gone.
  clock->advance(std::chrono::seconds(150));
  WindowSnapshot s = w->snapshot();
  EXPECT_EQ(s.window_start_unix_micros, (1'000 + 120) * 1'000'000ll);
  EXPECT_EQ(s.committed, 0u);
  EXPECT_EQ(s.remaining, 500u);
  // A late record lands in the new window: nothing left to release, the cost commits.
  ASSERT_TRUE(w->try_reserve(100));
  w->record(300, 50);
  s = w->snapshot();
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.committed, 50u);
  // 500 - 50 leaves 450, so 451 is one too many.
  auto over = w->try_reserve(451);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "budget window reservation denied: cannot reserve 451 microdollars (window cap=500, used=50, "
            "remaining=450)");
  // The time is now 1,090, before the window's start at 1,120. A rollover here would wipe out the
  // 50 already committed.
  clock->advance(std::chrono::seconds(-60));  // back before the start: no rollover
  EXPECT_EQ(w->snapshot().committed, 50u);

  auto zero = BudgetWindow::rolling(10, 0, clock);  // raised to one second
  ASSERT_TRUE(zero->try_reserve(10));
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(zero->remaining_microdollars(), 10u);
}

TEST(BudgetWindow, ActiveSpanIsHalfOpen) {
  auto clock = std::make_shared<ManualBudgetClock>(100);
  const UtcTime from = UtcTime(std::chrono::seconds(100)), until = UtcTime(std::chrono::seconds(200));
  // The period of 3,600 seconds is far longer than the span, so no rollover plays a part in the
  // denials below.
  auto w = BudgetWindow::rolling(1000, 3600, clock, from, until);
  EXPECT_TRUE(w->try_reserve(1));  // exactly at the start
  // The end is the first moment outside the span: 100 still counts as inside and 200 does not. The
  // cap has plenty of room, so the denial comes from the time alone.
  clock->set(until);
  auto denied = w->try_reserve(1);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "budget window reservation denied: now (200000000us) is outside the active window span "
            "(from=Some(100000000), until=Some(200000000))");
  // With no start given, only the end is checked, and None stands in the message for the missing
  // bound.
  auto open_start = BudgetWindow::rolling(1000, 3600, clock, std::nullopt, UtcTime(std::chrono::seconds(50)));
  EXPECT_EQ(open_start->try_reserve(1).error().message(),
            "budget window reservation denied: now (200000000us) is outside the active window span (from=None, "
            "until=Some(50000000))");
  EXPECT_EQ(open_start->snapshot().reserved, 0u);  // a denial reserves nothing
}

TEST(BudgetWindow, SharedClockRollsEveryWindow) {
  auto clock = std::make_shared<ManualBudgetClock>(0);
  auto a = BudgetWindow::rolling(10, 10, clock);
  auto b = BudgetWindow::calendar(10, CalendarUnit::Day, clock);
  ASSERT_TRUE(a->try_reserve(10));
  ASSERT_TRUE(b->try_reserve(10));
  // One day is 8,640 periods for the first window and a single one for the second. Both catch up
  // in one step when they are next asked, without knowing of each other.
  clock->advance(std::chrono::hours(24));
  EXPECT_EQ(a->remaining_microdollars(), 10u);
  EXPECT_EQ(b->remaining_microdollars(), 10u);
}

TEST(UsagePricing, OnlyAReportOfThisOneRequestIsPriced) {
  const PricingProfile profile{"standard", "m1", 3, 0.000001, 0.000002};
  const RequestId id{1, 2, 3};
  const RequestId other{9};
  // 100 * 0.000001 + 50 * 0.000002 = 0.0002 dollar, which is 200 microdollars.
  auto priced = price_usage_report(profile, "m1", id, CountedUsageReport{100, 50, 150, id, 1});
  ASSERT_TRUE(priced);
  EXPECT_EQ(priced->cost_microdollars, 200u);
  EXPECT_EQ(priced->profile_version, 3u);
  EXPECT_EQ(priced->total_tokens, 150u);

  // The report itself would be acceptable, so the model name alone causes this refusal.
  EXPECT_EQ(price_usage_report(profile, "m2", id, CountedUsageReport{1, 1, 2, id, 1}).error().message(),
            "usage model mismatch: profile prices m1 but the call used m2");
  struct Case {
    UsageReportForm report;
    std::uint32_t code, detail;
  };
  // A report for another request and one whose last field is 0 give the same code. When that field
  // is above 1 the code is 0 and the detail is one less than the field, so 3 gives 2 and 4 gives
  // 3. An uncounted report is refused even when its id and last field are right.
  const Case cases[] = {
      {CountedUsageReport{1, 1, 2, other, 1}, 65281, 0},
      {CountedUsageReport{1, 1, 2, id, 0}, 65281, 0},
      {CountedUsageReport{1, 1, 2, id, 3}, 0, 2},
      {UncountedUsageReport{2, 0, id, 1}, 513, 1},  // flags first
      {UncountedUsageReport{2, 1, other, 1}, 65281, 0},
      {UncountedUsageReport{2, 1, id, 4}, 0, 3},
      {UncountedUsageReport{2, 1, id, 1}, 513, 1},  // never priced
  };
  for (const Case& c : cases) {
    auto r = price_usage_report(profile, "m1", id, c.report);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UsagePricingRefusal::Kind::Unattributable);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().detail, c.detail);
  }
  EXPECT_EQ(price_usage_report(profile, "m1", id, UncountedUsageReport{2, 1, id, 1}).error().message(),
            "usage report cannot be attributed to this request (code 513, detail 1)");
  const PricingProfile costly{"x", "m1", 1, 1e300, 0};
  // The report matches the request, but the price cannot be held in microdollars. The refusal
  // carries the cost error inside it, with the same text that CostTracker gives.
  auto refused = price_usage_report(costly, "m1", id, CountedUsageReport{1, 0, 1, id, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UsagePricingRefusal::Kind::Cost);
  EXPECT_EQ(refused.error().cost.text, "computed request cost");
}

}  // namespace
}  // namespace rudivir::morvel
