/*
 * Runs a production and a shadow threshold configuration side by side on the same resource usage
 * and checks what is recorded about their disagreement. An evaluation returns the production
 * verdict and stores both verdicts as a record; the report turns the records into rates and a
 * recommendation. Promotion makes the shadow configuration the production one and empties the
 * records. The last test does this while eight threads evaluate.
 */
#include "morvel/shadow_enforcer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rudivir::morvel {
namespace {

using Kind = qorv::VerificationVerdict::Kind;
using Level = qorv::TrustPostureLevel;

// Both values are fractions of a limit: usage at or above flag is flagged, at or above hold is
// held.
GradientSettings settings(double flag, double hold) { return GradientSettings{qorv::VerificationConfig{flag, hold}, false}; }

// The tests vary only the first figure, so 2 calls are 4% of the limit and 30 calls are 60%.
const qorv::ResourceLimits kLimits{50, 20, 100000, 300};

qorv::ResourceUsage llm_calls(std::uint64_t n) { return qorv::ResourceUsage{n, 0, 0, 0}; }

TEST(ShadowEnforcer, GradesBothSidesAndReportsTheirDisagreement) {
  ShadowEnforcer enforcer(settings(0.80, 0.95), settings(0.50, 0.70), kDefaultShadowRecords);
  // 5 of 50 calls: both approve; 30: production approves, the shadow flags; 48: both hold.
  struct Case {
    std::uint64_t used;
    Kind production;
    Kind shadow;
  };
  // 40 of 50 is exactly the production flag bound of 0.80, which already flags, and lies above the
  // shadow's hold bound of 0.70.
  for (const Case& c : {Case{5, Kind::AutoApproved, Kind::AutoApproved}, Case{30, Kind::AutoApproved, Kind::Flagged},
                        Case{40, Kind::Flagged, Kind::Held}, Case{48, Kind::Held, Kind::Held}}) {
    auto verdict = enforcer.evaluate(ShadowActionType::LlmCall, Level::Supervised, llm_calls(c.used), kLimits);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->kind, c.production) << c.used;
    // The caller gets the production verdict only; the shadow's is visible through the newest
    // record, at the back.
    EXPECT_EQ(enforcer.records().back().shadow.kind, c.shadow) << c.used;
    EXPECT_EQ(enforcer.records().back().divergent, c.production != c.shadow) << c.used;
  }
  const ShadowEnforcerReport report = enforcer.report();
  EXPECT_EQ(report.total_evaluated, 4u);
  // The calls with 30 and 40 used diverge, 2 of 4, and in both the shadow is the stricter side, so
  // the whole 0.5 counts as more restrictive.
  EXPECT_EQ(report.divergent_count, 2u);
  EXPECT_DOUBLE_EQ(report.divergence_rate, 0.5);
  EXPECT_DOUBLE_EQ(report.more_restrictive_rate, 0.5);
  EXPECT_DOUBLE_EQ(report.less_restrictive_rate, 0.0);
  EXPECT_EQ(report.recommendation, ShadowVerdictRecommendation::Revert);

  enforcer.promote();
  EXPECT_TRUE(enforcer.records().empty());
  auto after = enforcer.evaluate(ShadowActionType::LlmCall, Level::Supervised, llm_calls(30), kLimits);
  ASSERT_TRUE(after);
  // The same 60% was approved before the promotion; now the 0.50 bound flags it on both sides, so
  // the pair agrees.
  EXPECT_EQ(after->kind, Kind::Flagged);
  EXPECT_FALSE(enforcer.records().back().divergent);
}

TEST(ShadowEnforcer, RecommendationBoundsAndHistoryLimit) {
  // 1 in 20 divergent is exactly 5%: Keep; 5 in 20 is 25%: Revert.
  for (auto [divergent, expected] : {std::pair{1, ShadowVerdictRecommendation::Keep},
                                     std::pair{4, ShadowVerdictRecommendation::Keep},
                                     std::pair{5, ShadowVerdictRecommendation::Revert}}) {
    // A fresh enforcer for each row keeps earlier records out of the rate.
    ShadowEnforcer enforcer(settings(0.80, 0.95), settings(0.50, 0.70), kDefaultShadowRecords);
    for (int i = 0; i < 20; ++i) {
      // The first calls, as many as the row asks for, sit at 60%, where the sides differ; the rest
      // sit at 10%, where both approve.
      ASSERT_TRUE(enforcer.evaluate(ShadowActionType::LlmCall, Level::Supervised, llm_calls(i < divergent ? 30 : 5),
                                    kLimits));
    }
    EXPECT_EQ(enforcer.report().recommendation, expected) << divergent;
  }
  // With nothing evaluated, no divergence is on record and the advice is Promote.
  EXPECT_EQ(ShadowEnforcer(settings(0.8, 0.95), settings(0.5, 0.7), kDefaultShadowRecords).report().recommendation,
            ShadowVerdictRecommendation::Promote);

  // With room for two records, the third evaluation pushes out the oldest (2%), leaving 4% and 6%
  // in order.
  ShadowEnforcer bounded(settings(0.80, 0.95), settings(0.50, 0.70), 2);
  for (std::uint64_t used : {1, 2, 3}) {
    ASSERT_TRUE(bounded.evaluate(ShadowActionType::ToolCall, Level::Autonomous, llm_calls(used), kLimits));
  }
  // A limit of 0 still keeps the newest record.
  ShadowEnforcer zero(settings(0.80, 0.95), settings(0.50, 0.70), 0);
  for (std::uint64_t used : {1, 2}) {
    ASSERT_TRUE(zero.evaluate(ShadowActionType::LlmCall, Level::Full, llm_calls(used), kLimits));
  }
  ASSERT_EQ(zero.records().size(), 1u);
  EXPECT_EQ(zero.records()[0].production.reason, "within safe bounds (4% peak utilization)");
  auto records = bounded.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].production.reason, "within safe bounds (4% peak utilization)");
  EXPECT_EQ(records[1].production.reason, "within safe bounds (6% peak utilization)");
}

// Evaluations from eight threads while the candidate is promoted: each evaluation sees one
// whole configuration, nothing is lost beyond the history the promotion drops, and after the
// promotion no pair diverges.
TEST(ShadowEnforcer, EightThreadsEvaluateDuringAPromotion) {
  // The limit is above the 8 * 2000 evaluations, so only the promotion can drop records.
  ShadowEnforcer enforcer(settings(0.80, 0.95), settings(0.50, 0.70), 100000);
  std::atomic<bool> promoted{false};
  std::atomic<int> after_promotion_divergent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The flag must be read before evaluating. If it is already true, promote() has returned,
        // and the verdict below has to come from the new configuration; read afterwards, it could
        // blame an evaluation that began earlier.
        const bool seen_promoted = promoted.load(std::memory_order_acquire);
        auto verdict = enforcer.evaluate(static_cast<ShadowActionType>(t % 6), Level::Full, llm_calls(30), kLimits);
        ASSERT_TRUE(verdict);
        // Production is either the old (approve at 0.6) or the promoted (flag at 0.6) one.
        ASSERT_TRUE(verdict->kind == Kind::AutoApproved || verdict->kind == Kind::Flagged);
        if (seen_promoted && verdict->kind != Kind::Flagged) after_promotion_divergent.fetch_add(1);
        if (i % 100 == 0) (void)enforcer.report();
      }
    });
  }
  // Lets the threads get going; the checks hold wherever in their loops the promotion lands.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  enforcer.promote();
  // Stored only after promote() has returned; set earlier, a thread could see true while the old
  // thresholds still apply.
  promoted.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(after_promotion_divergent.load(), 0);
  // Only records made with the configuration read before the promotion can diverge, and
  // at most one per thread can land after the queue was emptied.
  EXPECT_LE(enforcer.report().divergent_count, 8u);
  EXPECT_LE(enforcer.records().size(), 16000u);
}

}  // namespace
}  // namespace rudivir::morvel
