#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "morvel_agents/governance/budget.h"
#include "governance_clock.h"

namespace rudivir::morvel_agents {
namespace {

TEST(BudgetTracker, AdmitsUpToTheAllocationAndNoFurther) {
  GovernanceBudgetTracker b(10.0);
  EXPECT_EQ(b.total_allocated(), 10'000'000u);
  auto all = b.record_consumption("financial", 10.0);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->within_budget);
  auto more = b.record_consumption("financial", 0.000001);
  ASSERT_TRUE(more);
  EXPECT_FALSE(more->within_budget);
  EXPECT_EQ(more->requested_microdollars, 1u);
  EXPECT_EQ(more->available_microdollars, 0u);
  EXPECT_TRUE(b.is_exhausted());
  EXPECT_EQ(b.events().size(), 1u);  // a refusal books nothing

  GovernanceBudgetTracker zero(0.0);
  EXPECT_TRUE(zero.record_consumption("financial", 0.0)->within_budget);
  EXPECT_TRUE(zero.record_consumption("financial", -0.0)->within_budget);
}

TEST(BudgetTracker, ConvertsDollarsAndRefusesUnbookableAmounts) {
  GovernanceBudgetTracker b(1.0);
  ASSERT_TRUE(b.record_consumption("financial", 0.0000005));
  EXPECT_EQ(b.total_consumed(), 1u);
  ASSERT_TRUE(b.record_consumption("financial", 0.0000004));
  EXPECT_EQ(b.total_consumed(), 1u);
  EXPECT_EQ(b.events().back().amount_microdollars, 0u);

  struct Case {
    double amount;
    const char* text;
  } cases[] = {
      {-1.0, "financial: -1 is not a representable budget amount: allocation amount is non-finite: -1"},
      {std::nan(""), "financial: NaN is not a representable budget amount: allocation amount is non-finite: NaN"},
      {1e20, "financial: 100000000000000000000 is not a representable budget amount: amount out of representable "
             "range: 100000000000000000000 dollars exceeds the microdollar (u64) domain"},
  };
  for (const auto& c : cases) {
    for (int op = 0; op < 3; ++op) {
      std::string text = op == 0   ? b.record_allocation("financial", c.amount).error().message()
                         : op == 1 ? b.record_consumption("financial", c.amount).error().message()
                                   : b.record_reclamation("financial", c.amount).error().message();
      EXPECT_EQ(text, c.text);
    }
  }
  EXPECT_EQ(b.events().size(), 2u);
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e20})
    EXPECT_EQ(GovernanceBudgetTracker(bad).total_allocated(), 0u);
  EXPECT_EQ(GovernanceBudgetTracker(-0.0).total_allocated(), 0u);
}

TEST(BudgetTracker, ReclamationAllocationAndReset) {
  governance_testing::ManualClock clock;
  GovernanceBudgetTracker b(5.0, clock.clock());
  const auto agent = governance_testing::uuid(4);
  ASSERT_TRUE(b.record_consumption("financial", 2.0, agent));
  EXPECT_EQ(*b.record_reclamation("financial", 3.0, agent), 2'000'000u);
  EXPECT_EQ(b.total_consumed(), 0u);
  auto events = b.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event_type.kind, BudgetEventType::Kind::Reclamation);
  EXPECT_EQ(events[1].amount_microdollars, 2'000'000u);
  EXPECT_EQ(events[1].agent_id, agent);
  EXPECT_EQ(events[1].timestamp, clock.now());

  ASSERT_TRUE(b.record_allocation("financial", 1.5));
  EXPECT_EQ(b.total_allocated(), 6'500'000u);
  // The total saturates: two allocations near the top of the range never wrap.
  ASSERT_TRUE(b.record_allocation("financial", 1.8e13));
  ASSERT_TRUE(b.record_allocation("financial", 1.8e13));
  EXPECT_EQ(b.total_allocated(), UINT64_MAX);

  ASSERT_TRUE(b.record_consumption("financial", 1.0));
  b.reset_consumption();
  EXPECT_EQ(b.total_consumed(), 0u);
  EXPECT_TRUE(b.events().empty());
  EXPECT_EQ(b.total_allocated(), UINT64_MAX);
}

TEST(BudgetTracker, EventsKeepTheirDimensionsAgentsAndTimes) {
  governance_testing::ManualClock clock;
  GovernanceBudgetTracker b(5.0, clock.clock());
  const auto agent = governance_testing::uuid(7);
  struct Booking {
    std::string dimension;
    std::optional<core::Uuid> agent;
  };
  const std::vector<Booking> bookings = {
      {"financial", agent}, {"tokens", std::nullopt}, {"financial", std::nullopt}, {"", agent}, {"费用", agent},
      {"tokens", agent}};
  std::vector<core::Timestamp> times(bookings.size());
  auto check = [&](std::size_t from) {
    auto events = b.events();
    ASSERT_EQ(events.size(), bookings.size() - from);
    for (std::size_t i = from; i < bookings.size(); ++i) {
      EXPECT_EQ(events[i - from].dimension, bookings[i].dimension) << i;
      EXPECT_EQ(events[i - from].agent_id, bookings[i].agent) << i;
      EXPECT_EQ(events[i - from].amount_microdollars, i + 1) << i;
      EXPECT_EQ(events[i - from].timestamp, times[i]) << i;
    }
  };
  for (std::size_t i = 0; i < bookings.size(); ++i) {
    times[i] = clock.now();
    ASSERT_TRUE(b.record_consumption(bookings[i].dimension, static_cast<double>(i + 1) / 1e6, bookings[i].agent));
    clock.advance_nanos(1'000'000'007);
  }
  check(0);
  // A reset forgets the names its events used; later events still name their own.
  b.reset_consumption();
  for (std::size_t i = 3; i < bookings.size(); ++i) {
    times[i] = clock.now();
    ASSERT_TRUE(b.record_consumption(bookings[i].dimension, static_cast<double>(i + 1) / 1e6, bookings[i].agent));
    clock.advance_nanos(1'000'000'007);
  }
  check(3);
}

TEST(BudgetTracker, SnapshotZonesAndRemainingPercent) {
  struct Case {
    double consumed;
    const char* zone;
    bool exhausted;
  } cases[] = {{0, "normal", false},     {59.99, "normal", false}, {60, "warning", false},
               {80, "flagged", false},   {95, "held", false},      {100, "blocked", true}};
  for (const auto& c : cases) {
    GovernanceBudgetTracker b(100.0);
    ASSERT_TRUE(b.record_consumption("financial", c.consumed)->within_budget);
    auto s = b.snapshot();
    ASSERT_EQ(s.dimensions.size(), 1u);
    EXPECT_EQ(s.dimensions[0].name, "financial");
    EXPECT_EQ(s.dimensions[0].zone, c.zone) << c.consumed;
    EXPECT_EQ(s.is_exhausted, c.exhausted);
    EXPECT_DOUBLE_EQ(s.dimensions[0].allocated, 100.0);
    EXPECT_DOUBLE_EQ(s.dimensions[0].consumed, c.consumed);
    EXPECT_NEAR(s.dimensions[0].remaining_pct, 100.0 - c.consumed, 1e-9);
    EXPECT_EQ(s.total_cost_microdollars, static_cast<std::uint64_t>(std::llround(c.consumed * 1e6)));
  }
  GovernanceBudgetTracker none(0.0);
  EXPECT_EQ(none.snapshot().dimensions[0].zone, "blocked");
  EXPECT_TRUE(none.snapshot().is_exhausted);
  EXPECT_EQ(none.remaining_pct(), 0.0);
  EXPECT_EQ(budget_remaining_pct(10, 20), 0.0);
}

TEST(BudgetTracker, EightThreadsNeverPassTheAllocation) {
  GovernanceBudgetTracker b(1.0);  // 1,000,000 microdollars
  std::atomic<std::uint64_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i)
        if (b.record_consumption("financial", 0.000007)->within_budget) admitted += 7;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), b.total_consumed());
  EXPECT_LE(b.total_consumed(), 1'000'000u);
  EXPECT_GT(b.total_consumed(), 1'000'000u - 7);  // filled to within one step
  EXPECT_EQ(b.events().size(), admitted.load() / 7);
}

TEST(BudgetTracker, EightThreadsKeepTotalsAndRefusalsExact) {
  // Consumptions and reclamations race from eight threads until the budget runs out; the
  // totals, the log and every refusal's available amount agree with what was admitted.
  // The threads stop one after another, so the last ones meet the end of the budget while
  // the others still hold slices they drew and never spent.
  GovernanceBudgetTracker b(0.4);  // 400,000 microdollars
  std::atomic<std::uint64_t> admitted{0}, reclaimed{0}, bad_refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3'000 * (t + 1); ++i) {
        const std::uint64_t step = 1 + (i + t) % 9;
        if (i % 97 == 0) {
          reclaimed += *b.record_reclamation("financial", static_cast<double>(step * 3) / 1e6);
          continue;
        }
        auto answer = b.record_consumption("financial", static_cast<double>(step) / 1e6);
        if (answer->within_budget) {
          admitted += step;
        } else if (answer->available_microdollars >= step || answer->requested_microdollars != step) {
          ++bad_refusals;  // refused although the rest of the budget would have covered it
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_refusals.load(), 0u);
  const std::uint64_t total = admitted.load() - reclaimed.load();
  ASSERT_LE(total, 400'000u);
  // What is left can be taken whole by one thread, whatever the others left unused, and
  // not a microdollar more (asked before anything reads the total).
  const std::uint64_t left = 400'000u - total;
  auto over = b.record_consumption("financial", static_cast<double>(left + 1) / 1e6);
  EXPECT_FALSE(over->within_budget);
  EXPECT_EQ(over->available_microdollars, left);
  auto rest = b.record_consumption("financial", static_cast<double>(left) / 1e6);
  EXPECT_TRUE(rest->within_budget);
  std::int64_t logged = 0;
  for (const BudgetEvent& e : b.events())
    logged += e.event_type.kind == BudgetEventType::Kind::Reclamation ? -static_cast<std::int64_t>(e.amount_microdollars)
                                                                      : static_cast<std::int64_t>(e.amount_microdollars);
  EXPECT_EQ(logged, 400'000);
  auto more = b.record_consumption("financial", 0.000001);
  EXPECT_FALSE(more->within_budget);
  EXPECT_EQ(more->available_microdollars, 0u);
  EXPECT_EQ(b.total_consumed(), 400'000u);
  EXPECT_TRUE(b.is_exhausted());
  EXPECT_EQ(*b.record_reclamation("financial", 1.0), 400'000u);
  EXPECT_EQ(b.total_consumed(), 0u);
}

TEST(BudgetTracker, ReadingsDuringEightThreadsAreExact) {
  // Each reading lies between the consumptions finished before it began and those begun
  // before it ended: a reading that counted slices drawn ahead but not yet spent would run
  // ahead of both.
  GovernanceBudgetTracker b(1e6);
  std::atomic<std::uint64_t> begun{0}, finished{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        begun.fetch_add(1);
        ASSERT_TRUE(b.record_consumption("financial", 0.000001)->within_budget);
        finished.fetch_add(1);
      }
    });
  while (finished.load() < 20'000) std::this_thread::yield();  // the threads are racing by now
  int out_of_range = 0;
  for (int i = 0; i < 2'000; ++i) {
    const std::uint64_t low = finished.load();
    const std::uint64_t read = i % 2 ? b.total_consumed() : b.snapshot().total_cost_microdollars;
    const std::uint64_t high = begun.load();
    if (read < low || read > high) ++out_of_range;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(out_of_range, 0);
  EXPECT_EQ(b.total_consumed(), finished.load());
  EXPECT_EQ(b.events().size(), finished.load());
}

TEST(BudgetTracker, TheLogKeepsTheOrderOfBookingsHandedBetweenThreads) {
  // Two threads take turns, each booking once and then handing over: the log lists the
  // bookings in the order they happened, though each thread appends to a log of its own.
  GovernanceBudgetTracker b(1e6);
  std::atomic<int> turn{0};
  constexpr int kTurns = 2'000;
  auto player = [&](int me) {
    for (int i = me; i < kTurns; i += 2) {
      while (turn.load() != i) {
      }
      ASSERT_TRUE(b.record_consumption("financial", static_cast<double>(i + 1) / 1e6));
      turn.store(i + 1);
    }
  };
  std::thread a(player, 0), c(player, 1);
  a.join();
  c.join();
  auto events = b.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) ASSERT_EQ(events[i].amount_microdollars, static_cast<std::uint64_t>(i + 1)) << i;
}

TEST(BudgetTracker, TheLogAgreesWithTheTotalAcrossConcurrentResets) {
  // A consumption swapped in before a reset must not land in the log after it (nor the
  // other way round): the log's events always add up to the consumed total. The slow
  // clock keeps every consumer inside its booking most of the time.
  GovernanceBudgetTracker b(1e6, [] {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    return core::Timestamp{};
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3'000; ++i) ASSERT_TRUE(b.record_consumption("financial", 0.000003)->within_budget);
    });
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    b.reset_consumption();
  }
  for (auto& t : threads) t.join();
  std::uint64_t logged = 0;
  for (const BudgetEvent& e : b.events()) logged += e.amount_microdollars;
  EXPECT_EQ(logged, b.total_consumed());
}

TEST(ShardedAppendLog, ConcurrentReadsSeeWholePrefixesInAppendOrder) {
  ShardedAppendLog<std::pair<int, int>> log;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) log.append({t, i});
    });
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<int> next(6, 0);
      for (const auto& [t, i] : log.copy()) {
        ASSERT_EQ(i, next[t]);  // each writer's appends in order, none missing before a later one
        ++next[t];
      }
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(log.size(), 30000u);
  bool ran = false;
  log.clear_and([&](auto) { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(log.size(), 0u);
}

TEST(ShardedAppendLog, CallerStampsThatGoBackKeepTheAppendOrder) {
  // A wall clock stepped back hands a later append an earlier reading: one thread's
  // entries still list in the order it made them, after another thread's earlier ones.
  ShardedAppendLog<int> log;
  const auto keep = [](int&, std::monostate&) { return true; };
  std::thread([&] { ASSERT_TRUE(log.append_if(std::uint64_t{100}, 0, keep)); }).join();
  for (auto [stamp, item] : {std::pair{std::uint64_t{500}, 1}, {400, 2}, {300, 3}, {600, 4}})
    ASSERT_TRUE(log.append_if(stamp, int{item}, keep));
  EXPECT_EQ(log.copy(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(GovernanceClock, OnlyTheSystemClockCountsAsOne) {
  EXPECT_TRUE(is_system_governance_clock(system_governance_clock()));
  EXPECT_FALSE(is_system_governance_clock([] { return core::Timestamp::now(); }));
  EXPECT_FALSE(is_system_governance_clock(GovernanceClock()));
}

}  // namespace
}  // namespace rudivir::morvel_agents
