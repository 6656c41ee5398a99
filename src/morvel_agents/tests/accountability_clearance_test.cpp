/*
 * Tests the D/T/R address grammar, the accountability tracker keyed by such addresses, and the
 * clearance enforcer. The address tests hold the fast reader against the slower pattern, then pin
 * the grammar and its error text. The tracker and enforcer tests use small numbered UUIDs, and the
 * action records take their time from a manual clock, so order, timestamps and messages can be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include <random>

#include <string>

#include "morvel_agents/governance/accountability.h"
#include "morvel_agents/governance/clearance.h"
#include "governance_clock.h"

namespace rudivir::morvel_agents {
namespace {

using governance_testing::uuid;

// The one-pass reader for ASCII addresses agrees with the pattern: a table of near
// misses, then random texts over the grammar's bytes and a few strangers.
TEST(DtrAddress, LinearReaderAgreesWithThePattern) {
  using internal::dtr_address_matches;
  using internal::dtr_address_matches_pattern;
  using namespace std::string_view_literals;
  // The sv literals keep their full length, so the last entry really ends in a NUL byte; a plain C
  // string would stop before it and test D1-R1 instead.
  for (std::string_view text : {"D1-R1"sv, "R1"sv, "r1-R22"sv, "D1-T1-T2-R1"sv, "D1-R1-T3-R2"sv, "D1-R1-D2-T9-R1"sv,
                                "D1-R1-T1"sv, "D1-R1-T1-T2-R2"sv, "R1-D1-R1"sv, "D1-D2-R1"sv, "T1-R1"sv, "-D1-R1"sv,
                                "D1-R1-"sv, "D1R1"sv, "D1-R"sv, "d0-t00-r000"sv, "D1-R1\n"sv, " D1-R1"sv, "E1-R1"sv,
                                "D1-\x80R1"sv, "\xc4\xb0"sv, "D1-R1\0"sv})
    EXPECT_EQ(dtr_address_matches(text), dtr_address_matches_pattern(text)) << text;
  // Random addresses: one to six tokens of a letter and digits, sometimes with a byte
  // dropped, doubled or replaced, so near misses of every shape come up.
  const std::string_view letters = "DTRdtrDR";
  // The replacement bytes include characters that are valid in some positions, so a replaced byte
  // can also leave a valid address.
  const std::string_view strangers = "-x 0R";
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::size_t accepted = 0;
  for (int n = 0; n < 50000; ++n) {
    std::string text;
    const std::size_t tokens = 1 + random() % 6;
    for (std::size_t t = 0; t < tokens; ++t) {
      if (t > 0) text += '-';
      text += letters[random() % letters.size()];
      // Starting at 0, 1 or 2 and counting up to 3 gives three, two or one digits, never none.
      for (std::size_t d = random() % 3; d < 3; ++d) text += static_cast<char>('0' + random() % 10);
    }
    // About one text in four is damaged. The text holds at least a letter and a digit here, so the
    // modulo never divides by zero.
    if (random() % 4 == 0) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, text[at]); break;
        default: text[at] = strangers[random() % strangers.size()]; break;
      }
    }
    // The pattern serves as the reference; the fast reader only has to give the same verdict.
    const bool expected = dtr_address_matches_pattern(text);
    accepted += expected;
    ASSERT_EQ(dtr_address_matches(text), expected) << text;
  }
  // Guards against a sample of nothing but rejects, on which two readers that refuse everything
  // would agree.
  EXPECT_GT(accepted, 1000u);  // the sample reaches valid addresses too
}

// Roles may follow each other at the start (R1-R2), but once a department appears each D or T
// group must end in exactly one role: D1-R1-D2-R1 passes, D1-R1-R2 and D1-T1 do not.
TEST(DtrAddress, GrammarAcceptsRoleChainsAndDepartmentGroups) {
  for (const char* ok : {"D1-R1", "d1-t2-r3", "R1-R2", "R1", "D1-T1-T2-R1", "D1-R1-T3-R2", "D1-R1-D2-R1", "D007-R01",
                         "D\u0661-R\u0662"})  // Arabic-Indic digits are digits
    EXPECT_TRUE(validate_dtr_address(ok)) << ok;
  EXPECT_EQ(validate_dtr_address("").error().message(), "governance violation: address must not be empty");
  // Trailing blanks and newlines are refused, not trimmed, and the message quotes the text
  // unchanged.
  for (const char* bad : {"D1", "T1-R1", "D1-T1", "D1-R1-R2", "D1-R1 ", "D1-R1\n", "DX-R1", "D-R1", "D1--R1"})
    EXPECT_EQ(validate_dtr_address(bad).error().message(),
              std::string("governance violation: invalid D/T/R address format: '") + bad +
                  "'. Expected ZELK pattern like D1-R1 or D1-T1-R1")
        << bad;
}

TEST(AccountabilityTracker, AssignmentsAreSortedDeduplicatedAndKeyedAsWritten) {
  AccountabilityTracker t;
  const auto a = uuid(3), b = uuid(1), c = uuid(2);
  ASSERT_TRUE(t.assign("D1-R1", a));
  ASSERT_TRUE(t.assign("D1-R1", b));
  ASSERT_TRUE(t.assign("D1-R1", a));  // repeated: kept once
  ASSERT_TRUE(t.assign("D1-R1", c));
  // The order is by UUID, not by assignment: 3, 1, 2 went in and 1, 2, 3 come out.
  EXPECT_EQ(t.lookup("D1-R1"), (std::vector<core::Uuid>{b, c, a}));
  ASSERT_TRUE(t.assign("d1-r1", a));  // another key
  EXPECT_EQ(t.assignment_count(), 2u);
  EXPECT_EQ(t.lookup("d1-r1"), (std::vector<core::Uuid>{a}));

  // An address without a role is refused and must leave no empty entry behind, hence the second
  // count.
  EXPECT_FALSE(t.assign("D1", a));
  EXPECT_EQ(t.assignment_count(), 2u);

  EXPECT_TRUE(t.unassign("d1-r1", a));  // the last agent: the address goes
  EXPECT_EQ(t.assignment_count(), 1u);
  EXPECT_TRUE(t.lookup("d1-r1").empty());
  // Unassigning reports whether something was removed, so an unknown address, an agent not
  // assigned there and a malformed address all give false.
  EXPECT_FALSE(t.unassign("d1-r1", a));
  EXPECT_FALSE(t.unassign("D1-R1", uuid(9)));
  EXPECT_FALSE(t.unassign("not an address", a));
  EXPECT_TRUE(t.unassign("D1-R1", c));
  EXPECT_EQ(t.lookup("D1-R1"), (std::vector<core::Uuid>{b, a}));
}

TEST(AccountabilityTracker, RecordsActionsPerAgentAndExactAddress) {
  governance_testing::ManualClock clock;
  AccountabilityTracker t(clock.clock());
  const auto a = uuid(1), b = uuid(2);
  ASSERT_TRUE(t.record_action("D1-R1", a, "n1", AccountabilityOutcome::success()));
  // record_outcome takes the agent first and the address third, unlike record_action, but both
  // feed the same log.
  ASSERT_TRUE(t.record_outcome(b, AccountabilityOutcome::failure("boom"), "d1-r1", "n2"));
  ASSERT_TRUE(t.record_action("D1-R1", a, "n3", AccountabilityOutcome::cascaded()));
  auto bad = t.record_action("D1-T1", a, "n4", AccountabilityOutcome::escalated("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ExecutorError::Kind::GovernanceViolation);
  // The refused action on D1-T1 is not logged, so three of the four calls count.
  EXPECT_EQ(t.record_count(), 3u);

  auto for_a = t.records_for_agent(a);
  ASSERT_EQ(for_a.size(), 2u);
  EXPECT_EQ(for_a[0].action, "n1");
  EXPECT_EQ(for_a[1].outcome, AccountabilityOutcome::cascaded());
  // The manual clock is never advanced, so the record carries exactly the time it still shows.
  EXPECT_EQ(for_a[0].timestamp, clock.now());
  auto upper = t.records_for_address("D1-R1");
  EXPECT_EQ(upper.size(), 2u);
  auto lower = t.records_for_address("d1-r1");
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_EQ(lower[0].outcome, AccountabilityOutcome::failure("boom"));
  EXPECT_EQ(lower[0].agent_id, b);
}

TEST(ClearanceEnforcer, GrantsOnlyRaiseAndAccessNeedsAnEstablishedLevel) {
  ClearanceEnforcer e;
  const auto a = uuid(1), b = uuid(2), never = uuid(3);
  e.set_clearance(a, ClearanceLevel::Secret);
  // A lower grant after a higher one is ignored without an error; the agent stays at Secret.
  e.set_clearance(a, ClearanceLevel::Public);
  EXPECT_EQ(e.get_clearance(a), ClearanceLevel::Secret);
  e.set_clearance(b, ClearanceLevel::Confidential);
  EXPECT_EQ(e.agent_count(), 2u);
  EXPECT_FALSE(e.get_clearance(never));

  EXPECT_TRUE(e.check_access(a, ClearanceLevel::Secret));
  EXPECT_TRUE(e.check_access(a, ClearanceLevel::Public));
  auto low = e.check_access(b, ClearanceLevel::Secret);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message(), "clearance violation: agent level 2 < required 3");
  // An agent with no record is refused even at Public, level 0: a missing clearance is not treated
  // as the lowest one.
  auto none = e.check_access(never, ClearanceLevel::Public);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "clearance not established for agent " + never.hyphenated() +
                ": no clearance record exists, so access is denied at every level (required 0)");
  EXPECT_EQ(zelk::parse_classification_level("TopSecret"), ClearanceLevel::TopSecret);
  EXPECT_FALSE(zelk::parse_classification_level("ultra"));
}

}  // namespace
}  // namespace rudivir::morvel_agents
