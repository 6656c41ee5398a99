/*
 * Tests two governance parts under a clock moved by hand, so deadlines are hit to the nanosecond
 * without sleeping. The detector stamps activity from its clock, compares it with the check time
 * passed in, and raises the severity as findings repeat for an agent. The bypass manager keeps
 * held actions in a pending queue until they are approved, rejected or found to be expired. An
 * approval needs an attributable name and a deadline that has not passed, while a rejection only
 * needs a name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json.h"
#include "morvel_agents/governance/bypass.h"
#include "morvel_agents/governance/dereliction.h"
#include "governance_clock.h"

namespace rudivir::morvel_agents {
namespace {

using governance_testing::uuid;

// The clock is declared first because members are initialised in order and the detector is built
// from it. Each test gets a new fixture, so no finding counts carry over.
struct Dereliction : ::testing::Test {
  governance_testing::ManualClock clock;
  std::shared_ptr<DerelictionDetector> detector = *DerelictionDetector::create({}, clock.clock());
  core::Uuid agent = uuid(1);

  // Shifts a copy of the present time and leaves the clock alone, so one recorded activity can be
  // checked at many instants.
  core::Timestamp after(std::int64_t secs) const {
    auto t = clock.now();
    t.secs += secs;
    return t;
  }
};

TEST_F(Dereliction, ThresholdsGiveOneWarningEachWithTheirEvidence) {
  EXPECT_TRUE(detector->check_agent(agent, after(10'000)).empty());  // never active: no silence yet
  detector->record_activity(agent);
  EXPECT_TRUE(detector->check_agent(agent, after(59)).empty());
  // A check time before the last activity counts as no silence and yields no finding.
  EXPECT_TRUE(detector->check_agent(agent, after(-1)).empty());

  // The limit is inclusive: 59 seconds of silence pass, 60 are reported.
  auto at60 = detector->check_agent(agent, after(60));
  ASSERT_EQ(at60.size(), 1u);
  EXPECT_EQ(at60[0].duty, DutyType::RespondToMessages);
  EXPECT_EQ(at60[0].severity, DerelictionSeverity::Warning);
  EXPECT_EQ(at60[0].evidence, "no activity for 60s (heartbeat timeout: 60s)");
  EXPECT_EQ(at60[0].detected_at, after(60));

  // A new id keeps this apart from the finding already counted for the first agent. At 601 seconds
  // the limits of 60, 300 and 600 are all passed, and the findings come in that order.
  const auto other = uuid(2);
  detector->record_activity(other);
  auto all = detector->check_agent(other, after(601));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].duty, DutyType::RespondToMessages);
  EXPECT_EQ(all[1].duty, DutyType::ReportProgress);
  EXPECT_EQ(all[1].evidence, "no progress report for 601s (interval: 300s)");
  EXPECT_EQ(all[2].duty, DutyType::CompleteAssignedTasks);
  EXPECT_EQ(all[2].evidence, "idle for 601s (max idle: 600s)");
  EXPECT_EQ(duty_text(all[2].duty), "complete_assigned_tasks");
}

TEST_F(Dereliction, RepeatedNeglectEscalatesAndNeverFallsBack) {
  detector->record_activity(agent);
  std::vector<DerelictionSeverity> seen;
  // Each check that finds the neglect counts, even at the same instant, so three calls step
  // through the three severities.
  for (int i = 0; i < 3; ++i) seen.push_back(detector->check_agent(agent, after(61)).at(0).severity);
  EXPECT_EQ(seen, (std::vector{DerelictionSeverity::Warning, DerelictionSeverity::Serious,
                               DerelictionSeverity::Critical}));
  detector->record_activity(agent);  // new activity does not lower the count
  EXPECT_EQ(detector->check_agent(agent, after(61)).at(0).severity, DerelictionSeverity::Critical);
}

TEST(DerelictionConfig, NonFiniteOverspendThresholdIsRefused) {
  DerelictionConfig config;
  // NaN compares false with everything, so a threshold like this could never be crossed. create
  // refuses it up front and returns an error in place of a detector.
  config.budget_overspend_threshold = std::nan("");
  EXPECT_EQ(DerelictionDetector::create(config).error(), "budget_overspend_threshold must be finite, got: NaN");
  config.budget_overspend_threshold = 2.5;
  EXPECT_TRUE(DerelictionDetector::create(config));
}

struct Bypass : ::testing::Test {
  governance_testing::ManualClock clock;
  BypassManager bypass{clock.clock()};
  core::Uuid agent = uuid(7);
};

TEST_F(Bypass, AnonymousApproversAreRefusedAndTheHoldStays) {
  auto id = *bypass.hold(agent, "deploy", core::Duration::from_secs(60));
  // The last two names contain letters and are still refused, one for a zero-width space and one
  // for a control character. A refusal leaves the hold pending, so a proper approver can still act
  // on it.
  for (std::string who : {"", "   ", "-_-", "a\u200bb", "bob\x01"}) {
    auto r = bypass.approve(id, who, "because");
    ASSERT_FALSE(r) << who;
    EXPECT_TRUE(r.error().message().starts_with("governance violation: approved_by ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(" (anonymous bypass is blocked)"));
  }
  EXPECT_EQ(bypass.approve(id, "", "x").error().message(),
            "governance violation: approved_by must contain at least one letter or digit (an identifier that is "
            "empty, whitespace-only, punctuation-only, or made only of invisible characters attributes the action to "
            "nobody) (anonymous bypass is blocked)");
  EXPECT_EQ(bypass.pending_count(), 1u);
  // Rejection checks the name separately and has its own message. The hold survives this refusal
  // too.
  EXPECT_EQ(bypass.reject(id, "  \t", "no").error().message(),
            "governance violation: rejected_by must not be empty (no anonymous rejections)");

  // The approver is stored trimmed. Approval takes the hold out of the queue, so a second approval
  // or a late rejection of the same id finds nothing.
  auto ok = bypass.approve(id, "  Alice  ", "checked");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->approved_by, "Alice");
  EXPECT_EQ(ok->justification, "checked");
  EXPECT_EQ(bypass.pending_count(), 0u);
  EXPECT_EQ(bypass.approved_count(), 1u);
  EXPECT_EQ(bypass.approve(id, "Alice", "again").error().message(),
            "governance violation: held action " + id.hyphenated() + " not found in pending queue");
  EXPECT_EQ(bypass.reject(id, "Bob", "late").error().message(),
            "governance violation: held action " + id.hyphenated() + " not found in pending queue");
}

TEST_F(Bypass, ExpiredHoldsCannotBeApprovedButCanBeRejected) {
  // Five holds cover the range of timeouts: none left after the first instant, exactly five
  // seconds, one second, no timeout at all, and a duration so large that adding it to the present
  // time must not overflow.
  auto zero = *bypass.hold(agent, "a", core::Duration::zero());
  auto edge = *bypass.hold(agent, "b", core::Duration::from_secs(5));
  auto expired = *bypass.hold(agent, "c", core::Duration::from_secs(1));
  auto ctx = *bypass.hold_with_context(agent, "d", *core::read_json_value(R"({"k":"v"})"));
  auto far = *bypass.hold(agent, "e", core::Duration::max());
  // Pending holds keep the order they were made in, so index 3 is the one with context.
  EXPECT_EQ(bypass.pending_holds().at(3).with_context, true);
  EXPECT_FALSE(bypass.pending_holds().at(3).timeout);

  clock.advance_nanos(1);  // a later instant
  // Approving an expired hold also removes it, which takes the queue from 5 to 4 while both
  // counters stay at 0.
  auto r = bypass.approve(zero, "Ann", "j");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "governance violation: held action " + zero.hyphenated() + " has timed out and can no longer be approved");
  EXPECT_EQ(bypass.pending_count(), 4u);  // dropped, neither approved nor rejected
  for (const auto& h : bypass.pending_holds()) EXPECT_NE(h.id, zero);
  EXPECT_EQ(bypass.approved_count(), 0u);
  EXPECT_EQ(bypass.rejected_count(), 0u);

  clock.advance_secs(5);
  // The steps add up to 1 ns + 5 s - 1 ns, exactly five seconds after the holds were made. The
  // deadline itself still counts as in time.
  clock.advance_nanos(-1);  // exactly at the deadline: still approvable
  EXPECT_TRUE(bypass.approve(edge, "Ann", "j"));
  clock.advance_secs(1'000'000);
  // The one-second hold ran out long ago but was not touched since, so it is still queued.
  // Rejection ignores the timeout, and unlike approval it keeps the name untrimmed.
  ASSERT_TRUE(bypass.reject(expired, "  Bob ", "too late"));
  EXPECT_EQ(bypass.rejections().at(0).rejected_by, "  Bob ");  // as written
  EXPECT_TRUE(bypass.approve(ctx, "Ann", "never expires"));
  EXPECT_TRUE(bypass.approve(far, "Ann", "beyond every calendar"));
  EXPECT_EQ(bypass.pending_count(), 0u);
  // The three approvals are edge, ctx and far, and the rejection is expired. The hold dropped for
  // its timeout shows up in neither count.
  EXPECT_EQ(bypass.approved_count(), 3u);
  EXPECT_EQ(bypass.rejected_count(), 1u);
}

}  // namespace
}  // namespace rudivir::morvel_agents
