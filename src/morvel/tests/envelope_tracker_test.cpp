/*
 * Exercises a tracker that charges costs, reservations and child allocations against one session
 * budget, given in dollars and counted in whole microdollars. Recording or settling a cost yields
 * a verdict whose zone follows from the used share of the budget, while a bad dimension or unknown
 * id yields an error instead. Reserved and allocated amounts count as used until settle or reclaim
 * replaces them with what was really spent. The last two tests drive one tracker from eight
 * threads and check that the account still balances to the microdollar.
 */
#include "morvel/envelope_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rudivir::morvel {
namespace {

using trust_directory::ConstraintEnvelope;

// Passing nullopt leaves the session cost unset, which the tracker treats as an unlimited budget.
ConstraintEnvelope envelope_with(std::optional<double> limit) {
  ConstraintEnvelope e;
  e.financial.max_cost_per_session = limit;
  return e;
}

// For limits and gradients that create() accepts, since the result is unwrapped even after a
// failed expectation. Tests of refused input call create() themselves.
EnvelopeTracker tracker(std::optional<double> limit, zelk::PlanGradient gradient = {}) {
  auto t = EnvelopeTracker::create(envelope_with(limit), std::move(gradient));
  EXPECT_TRUE(t.has_value()) << t.error().to_string();
  return std::move(*t);
}

// The cost is in microdollars, so 500'000 is half a dollar. The action is a fixed label that no
// test here depends on.
CostEntry entry(std::string dimension, std::uint64_t cost) {
  CostEntry e;
  e.action = "call";
  e.dimension = std::move(dimension);
  e.cost_microdollars = cost;
  return e;
}

// Sets the last byte alone, so id(1) prints as 00000000-0000-0000-0000-000000000001, the form the
// error texts below spell out.
core::Uuid id(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[15] = n;
  return core::Uuid(b);
}

// Needs a tracker with a limit: without one the optional is empty and value() throws.
std::uint64_t remaining_of(const EnvelopeTracker& t) { return t.remaining().financial_remaining_microdollars.value(); }

// The running total goes 500,000, 850,000, 960,000, 970,000 and 1,000,000, which crosses the flag
// threshold at 0.80, the hold threshold at 0.95 and then the boundary at 1.0.
TEST(EnvelopeTracker, ZonesAlongTheBudgetAndTheBoundary) {
  EnvelopeTracker t = tracker(1.0);  // 1,000,000 µ$, thresholds 0.80 / 0.95
  auto v = t.record_consumption(entry("financial", 500'000));
  ASSERT_TRUE(v);
  ASSERT_NE(v->approved(), nullptr);
  EXPECT_EQ(v->approved()->zone, GradientZone::AutoApproved);
  EXPECT_EQ(v->approved()->usage.financial_pct, 0.5);

  v = t.record_consumption(entry("financial", 350'000));
  ASSERT_NE(v->approved(), nullptr);
  EXPECT_EQ(v->approved()->zone, GradientZone::Flagged);

  // 960,000 of 1,000,000 is 0.96, past the hold threshold. A held cost is still recorded and
  // counts toward the next total.
  v = t.record_consumption(entry("financial", 110'000));
  ASSERT_NE(v->held(), nullptr);
  EXPECT_EQ(v->name(), "Held");
  EXPECT_EQ(v->held()->dimension, "financial");
  EXPECT_DOUBLE_EQ(v->held()->usage, 0.96);
  EXPECT_EQ(v->held()->threshold, 0.95);
  EXPECT_EQ(v->held()->hold_id.version(), 4u);
  // Copied out because v is overwritten by the next call. Each held verdict must carry a new id,
  // even when the zone has not changed.
  const core::Uuid first_hold = v->held()->hold_id;
  v = t.record_consumption(entry("financial", 10'000));
  ASSERT_NE(v->held(), nullptr);
  EXPECT_NE(v->held()->hold_id, first_hold);

  // Exactly at the limit: recorded, and Blocked.
  v = t.record_consumption(entry("financial", 30'000));
  ASSERT_NE(v->blocked(), nullptr);
  EXPECT_EQ(v->blocked()->detail, "usage 1.0000 exceeds envelope boundary");
  EXPECT_EQ(v->blocked()->usage, 1.0);
  EXPECT_EQ(v->blocked()->remaining, 0.0);
  // All five costs are in the history, including the two held ones and the one that was Blocked on
  // reaching the limit.
  EXPECT_EQ(t.cost_history_len(), 5u);
  EXPECT_EQ(remaining_of(t), 0u);

  // One more microdollar is refused and not recorded.
  v = t.record_consumption(entry("financial", 1));
  ASSERT_NE(v->blocked(), nullptr);
  EXPECT_EQ(v->blocked()->detail, "would exceed financial budget: usage would be 1.0000");
  // A refusal reports the share of the refused cost alone, 1 / 1,000,000, while the text gives the
  // would-be total, 1.000001 cut to four decimals.
  EXPECT_EQ(v->blocked()->usage, 1e-6);
  EXPECT_EQ(v->blocked()->remaining, 0.0);
  EXPECT_EQ(t.cost_history_len(), 5u);
  EXPECT_EQ(t.usage_pct().highest_zone, GradientZone::Blocked);
}

TEST(EnvelopeTracker, OneSharedEntryRecordedManyTimesCountsEachTime) {
  // The history shares the caller's entry: each recording still counts, a refused one is
  // not kept, and the history reads back the entries in order.
  EnvelopeTracker t = tracker(0.000003);  // 3 µ$
  const auto shared = std::make_shared<const CostEntry>(entry("financial", 1));
  // The shares are 1/3, 2/3 and 3/3. The third recording reaches the limit, so its verdict is
  // Blocked and allows_action() is false although the entry is kept.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.record_consumption(shared)->allows_action() || i == 2);
  auto refused = t.record_consumption(shared);
  ASSERT_NE(refused->blocked(), nullptr);
  // Three recorded plus one refused over a limit of three: 4 / 3 = 1.3333.
  EXPECT_EQ(refused->blocked()->detail, "would exceed financial budget: usage would be 1.3333");
  // A spent financial budget does not block entries of other dimensions.
  ASSERT_TRUE(t.record_consumption(entry("operational", 0))->allows_action());
  // The history comes back as CostEntry values, so this copy does not raise the use count checked
  // below.
  const std::vector<CostEntry> history = t.cost_history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].dimension, "financial");
  EXPECT_EQ(history[2].cost_microdollars, 1u);
  EXPECT_EQ(history[3].dimension, "operational");
  EXPECT_EQ(shared.use_count(), 4);  // the caller's and three in the history
  EXPECT_EQ(remaining_of(t), 0u);
}

TEST(EnvelopeTracker, HeldFallsBackToFlaggedUntilAReclaimReturnsBudget) {
  // Usage falls below the hold threshold when a reservation settles for less than it
  // held; the reported zone stays Flagged while the ratchet holds.
  for (bool partial_reclaim : {false, true}) {
    EnvelopeTracker t = tracker(1.0);
    const core::Uuid child = id(1);
    auto r = t.reserve(200'000);
    ASSERT_TRUE(r);
    ASSERT_TRUE(t.allocate_to_child(child, 100'000));
    // 660,000 recorded, 200,000 reserved and 100,000 allocated make 960,000, or 0.96, which
    // triggers the hold that sets the ratchet.
    ASSERT_NE(t.record_consumption(entry("financial", 660'000))->held(), nullptr);  // U = 960,000
    // A child that spent everything returns nothing and keeps the ratchet; one that
    // returns budget clears it.
    ASSERT_TRUE(t.reclaim(child, partial_reclaim ? 50'000 : 100'000));
    // Settling at zero cost frees the whole 200,000 reservation. Both totals are below the 0.80
    // flag threshold, so a Flagged zone can come only from the earlier hold, not from the numbers.
    auto v = t.settle(*r, entry("financial", 0), false);  // U = 760,000 or 710,000
    ASSERT_NE(v->approved(), nullptr);
    EXPECT_EQ(v->approved()->zone, partial_reclaim ? GradientZone::AutoApproved : GradientZone::Flagged);
    // The usage report is worked out from present usage, so it can show a lower zone than the
    // verdict that carries it.
    EXPECT_EQ(v->approved()->usage.highest_zone, GradientZone::AutoApproved);  // not ratcheted
  }
}

// Covers a zero budget, an unlimited one, and the dimensions that do not draw on the financial
// budget.
TEST(EnvelopeTracker, LimitsAndDimensions) {
  EnvelopeTracker zero = tracker(0.0);
  for (std::uint64_t cost : {0ull, 5ull}) {
    auto v = zero.record_consumption(entry("financial", cost));
    ASSERT_NE(v->blocked(), nullptr);
    EXPECT_EQ(v->blocked()->detail, "financial budget is zero");
    // With a limit of zero a share cannot be computed by division, so a positive cost reports
    // infinity and a zero cost reports 0.0. Both are refused and leave the history empty.
    EXPECT_EQ(v->blocked()->usage, cost > 0 ? std::numeric_limits<double>::infinity() : 0.0);
  }
  EXPECT_EQ(zero.cost_history_len(), 0u);
  // can_afford asks only whether the amount fits, so zero fits a zero budget even though recording
  // a zero cost is refused above.
  EXPECT_TRUE(zero.can_afford({0, {}}));
  EXPECT_FALSE(zero.can_afford({1, {}}));

  // These give an error rather than a Blocked verdict, and names are matched with case.
  for (const char* bad : {"data_access", "communication", "Financial"}) {
    auto v = zero.record_consumption(entry(bad, 1));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), std::string("unknown depletable dimension: ") + bad);
  }

  EnvelopeTracker t = tracker(1.0);
  for (const char* dim : {"operational", "temporal"}) {
    // Twice the financial limit, yet approved: these dimensions go into the history but leave the
    // financial balance untouched.
    auto v = t.record_consumption(entry(dim, 2'000'000));
    ASSERT_NE(v->approved(), nullptr);
    EXPECT_EQ(v->approved()->zone, GradientZone::AutoApproved);
  }
  EXPECT_EQ(remaining_of(t), 1'000'000u);
  EXPECT_EQ(t.cost_history_len(), 2u);

  EnvelopeTracker unlimited = tracker(std::nullopt);
  ASSERT_NE(unlimited.record_consumption(entry("financial", 1'000'000'000))->approved(), nullptr);
  EXPECT_EQ(unlimited.cost_history_len(), 1u);
  // Without a limit there is no share and no remainder to report, so the optionals stay empty
  // instead of holding 0. Costs are still recorded.
  EXPECT_FALSE(unlimited.usage_pct().financial_pct);
  EXPECT_TRUE(unlimited.usage_pct().per_dimension().empty());
  EXPECT_FALSE(unlimited.remaining().financial_remaining_microdollars);
  EXPECT_TRUE(unlimited.can_afford({std::numeric_limits<std::uint64_t>::max(), {}}));
}

TEST(EnvelopeTracker, ConstructionErrors) {
  struct Case {
    double limit;
    const char* message;
  };
  // The last row is finite but too large: 2e13 dollars is 2e19 microdollars, above the 64-bit
  // maximum of about 1.84e19.
  const Case cases[] = {
      {-1.0, "envelope financial limit is non-finite: -1"},
      {std::nan(""), "envelope financial limit is non-finite: NaN"},
      {std::numeric_limits<double>::infinity(), "envelope financial limit is non-finite: inf"},
      {2e13, "amount out of representable range: 20000000000000 dollars exceeds the microdollar (u64) domain"},
  };
  for (const Case& c : cases) {
    auto t = EnvelopeTracker::create(envelope_with(c.limit), {});
    ASSERT_FALSE(t) << c.limit;
    EXPECT_EQ(t.error().to_string(), c.message);
  }
  zelk::PlanGradient bad;
  // Only the flag threshold is raised, which puts it above the default hold threshold of 0.95.
  bad.budget_flag_threshold = 0.99;
  auto t = EnvelopeTracker::create(envelope_with(1.0), bad);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "flag threshold (0.99) must be < hold threshold (0.95)");

  // A financial override replaces the global thresholds.
  zelk::PlanGradient g;
  // 200,000 of 1,000,000 is exactly 0.2, so the cost is held: thresholds are inclusive. The global
  // 0.80 and 0.95 would have approved it.
  g.dimension_thresholds["financial"] = {0.1, 0.2};
  EnvelopeTracker o = tracker(1.0, g);
  EXPECT_NE(o.record_consumption(entry("financial", 200'000))->held(), nullptr);
  EXPECT_EQ(o.financial_limit(), 1'000'000u);
}

// Follows one budget of 1,000,000 through allocations, refusals and a reclaim. A refused call must
// leave the balance as it was, which the remaining amounts between the steps confirm.
TEST(EnvelopeTracker, ChildrenAllocateAndReclaim) {
  EnvelopeTracker t = tracker(1.0);
  const core::Uuid a = id(1), b = id(2);
  EXPECT_EQ(t.allocate_to_child(a, 0).error().to_string(), "allocation amount must be > 0");
  ASSERT_TRUE(t.allocate_to_child(a, 600'000));
  // One microdollar would fit in the remaining 400,000, so the repeated id is what causes the
  // refusal.
  EXPECT_EQ(t.allocate_to_child(a, 1).error().to_string(),
            "duplicate child allocation: 00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(t.allocate_to_child(b, 400'001).error().to_string(),
            "insufficient budget: requested 400001 microdollars, available 400000");
  EXPECT_EQ(remaining_of(t), 400'000u);
  EXPECT_FALSE(t.can_afford({400'001, {}}));
  // The per-dimension amount is tested as well as the total. The two are not added together:
  // 400,000 in both places fits in 400,000 below.
  EXPECT_FALSE(t.can_afford({0, {{"financial", 400'001}}}));
  EXPECT_TRUE(t.can_afford({400'000, {{"financial", 400'000}}}));

  EXPECT_EQ(t.reclaim(a, 600'001).error().to_string(),
            "child 00000000-0000-0000-0000-000000000001 consumed 600001 but was only allocated 600000");
  EXPECT_EQ(remaining_of(t), 400'000u);  // the refused reclaim kept the allocation
  // The earlier allocation to b was refused, so b is still unknown here.
  EXPECT_EQ(t.reclaim(b, 0).error().to_string(), "unknown child: 00000000-0000-0000-0000-000000000002");

  // The child spent 250,000 of 600,000, so 350,000 returns and the balance rises from 400,000 to
  // 750,000.
  auto r = t.reclaim(a, 250'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reclaimed_financial_microdollars, 350'000u);
  EXPECT_EQ(r->child_total_consumed_microdollars, 250'000u);
  EXPECT_EQ(r->child_total_allocated_microdollars, 600'000u);
  EXPECT_EQ(remaining_of(t), 750'000u);  // only what the child spent stays counted
  EXPECT_EQ(t.usage_pct().financial_pct, 0.25);

  EXPECT_EQ(t.allocate_to_child_dollars(b, std::nan("")).error().to_string(), "allocation amount is non-finite: NaN");
  EXPECT_EQ(t.allocate_to_child_dollars(b, 1e14).error().to_string(),
            "amount out of representable range: 100000000000000 dollars exceeds the microdollar (u64) domain");
  EXPECT_EQ(t.allocate_to_child_dollars(b, -1.0).error().to_string(), "allocation amount must be > 0");
  // 0.25 dollars is 250,000 microdollars, taken from 750,000. The refused attempts before it did
  // not register b, or this would be a duplicate.
  ASSERT_TRUE(t.allocate_to_child_dollars(b, 0.25));
  EXPECT_EQ(remaining_of(t), 500'000u);
}

// A reservation survives each refused settle and is used up by the first one that succeeds, so the
// same id is settled several times here.
TEST(EnvelopeTracker, ReserveAndSettle) {
  EnvelopeTracker t = tracker(1.0);
  EXPECT_EQ(t.reserve(1'000'001).error().to_string(),
            "insufficient budget: requested 1000001 microdollars, available 1000000");
  auto r = t.reserve(300'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version(), 4u);
  EXPECT_EQ(remaining_of(t), 700'000u);
  // A zero reservation is accepted, unlike a zero allocation to a child.
  ASSERT_TRUE(t.reserve(0));

  // Over budget even without the reservation: refused, and the reservation still counts.
  auto v = t.settle(*r, entry("financial", 1'000'001), false);
  ASSERT_NE(v->blocked(), nullptr);
  EXPECT_EQ(v->blocked()->detail, "actual cost 1000001 exceeds available budget after reservation");
  EXPECT_EQ(remaining_of(t), 700'000u);

  // Reaching the boundary: refused when asked, recorded (and Blocked) otherwise.
  v = t.settle(*r, entry("financial", 1'000'000), true);
  ASSERT_NE(v->blocked(), nullptr);
  EXPECT_EQ(v->blocked()->detail, "estimated cost reaches a blocked envelope zone");
  EXPECT_EQ(remaining_of(t), 700'000u);
  // The actual 200,000 replaces the reserved 300,000, so the balance goes from 700,000 to 800,000.
  v = t.settle(*r, entry("financial", 200'000), true);
  ASSERT_NE(v->approved(), nullptr);
  EXPECT_EQ(v->approved()->usage.financial_pct, 0.2);
  EXPECT_EQ(remaining_of(t), 800'000u);

  auto unknown = t.settle(*r, entry("financial", 1), false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown reservation: " + r->hyphenated());
  // The id is already used up, yet the error names the dimension, so the dimension is checked
  // before the reservation is looked up.
  auto bad_dim = t.settle(*r, entry("data_access", 1), false);
  EXPECT_EQ(bad_dim.error().to_string(), "unknown depletable dimension: data_access");

  // A non-financial settlement releases the reservation and records the entry.
  auto r2 = t.reserve(100'000);
  ASSERT_TRUE(r2);
  ASSERT_NE(t.settle(*r2, entry("operational", 5), false)->approved(), nullptr);
  EXPECT_EQ(remaining_of(t), 800'000u);
  // The 200,000 settlement and the operational entry; refused settlements leave no entry.
  EXPECT_EQ(t.cost_history_len(), 2u);
}

// Eight threads make 4,000 attempts, more than can fit. Each settlement costs exactly what was
// reserved, so the total never exceeds 3333 * 300 = 999,900 and stays below the boundary. A
// reserve fails only once all 3,333 places are taken, which makes the final counts exact whatever
// the thread order.
TEST(EnvelopeTracker, ConcurrentRecordersNeverPassTheLimit) {
  EnvelopeTracker t = tracker(1.0);
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto r = t.reserve(300);
        if (!r) continue;
        auto v = t.settle(*r, entry("financial", 300), true);
        // A held verdict counts as admitted, because its cost has been recorded.
        if (v && !v->blocked()) admitted.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 1,000,000 / 300 = 3333 settlements fit; the 3334th would pass the limit.
  EXPECT_EQ(admitted.load(), 3333);
  EXPECT_EQ(t.cost_history_len(), 3333u);
  EXPECT_EQ(remaining_of(t), 100u);
}

// Recording, allocating and reclaiming from eight threads at once: every change takes the
// lock once, so nothing is recorded past the limit and the account balances at the end.
TEST(EnvelopeTracker, ConcurrentRecordAllocateReclaimKeepsTheAccount) {
  EnvelopeTracker t = tracker(0.01);  // 10,000 microdollars
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> recorded{0};
  std::atomic<std::uint64_t> reclaimed_children{0};
  for (std::uint8_t k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 30; ++round) {
        // Ids run from 1 to 7 * 30 + 29 + 1 = 240, so they fit in one byte and no two threads or
        // rounds share a child.
        const core::Uuid child = id(static_cast<std::uint8_t>(k * 30 + round + 1));
        // May be refused near the end: total spending stays within 7,200 + 2,400 = 9,600, but up
        // to eight open allocations of 100 also count against the 10,000.
        const bool allocated = t.allocate_to_child(child, 100).has_value();
        for (int i = 0; i < 10; ++i) {
          auto v = t.record_consumption(entry("financial", 3));
          ASSERT_TRUE(v.has_value());
          // A blocked verdict records nothing unless it reports the limit just reached.
          if (!v->blocked() || v->blocked()->detail.starts_with("usage")) recorded.fetch_add(1);
          (void)t.can_afford(CostEstimate{1, {}});
          (void)t.usage_pct();
        }
        if (allocated) {
          // Returns 90 of the 100 and leaves 10 counted as spent. Every successful allocation is
          // reclaimed, so none is open after the join.
          ASSERT_TRUE(t.reclaim(child, 10).has_value());
          reclaimed_children.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.cost_history_len(), recorded.load());
  // Each recorded entry cost 3 and each reclaimed child spent 10. Nothing else may remain charged,
  // so the balance must match exactly.
  const std::uint64_t committed = recorded.load() * 3 + reclaimed_children.load() * 10;
  EXPECT_LE(committed, 10'000u);
  EXPECT_EQ(remaining_of(t), 10'000u - committed);
}

}  // namespace
}  // namespace rudivir::morvel
