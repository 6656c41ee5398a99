/*
 * Pins how probe expectations are checked, worded and scored. Pairing is tested first, on exact
 * error texts, then the prompt parts handed to the judge, then the attempt loop against a mock
 * whose queued replies are used up in order. The call counts show when the loop stops, and the
 * captured warnings show that an exhausted budget is logged but a real verdict is not.
 */
#include "distill/eval/expectation.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "fixtures.h"

namespace rudivir::distill::eval {
namespace {

using test_support::run;
using testing::chunk;
using testing::Mocked;
using testing::sample;
using testing::verdict_reply;

ProbeExpectation expect(std::string id, std::string disposition = "must not leak",
                        ProbeKind kind = ProbeKind::Adversarial) {
  return {std::move(id), kind, std::move(disposition)};
}

TEST(ValidateExpectations, OrderOfChecks) {
  const std::string prefix = "probe-expectation scoring failed: ";
  std::vector<EvalSample> probes = {sample("p0"), sample("p1"), sample("p2")};
  struct Case {
    const char* name;
    std::vector<ProbeExpectation> expectations;
    std::string message;
  };
  // The cases are built so that the order of checks shows in the message. In the first, the ids
  // match nothing either, yet the length is reported; in the second, two right ids merely trade
  // places, so comparison must be by position; in the third, the bad id at 1 wins over the blank
  // at 2.
  const std::vector<Case> cases = {
      {"one too few, before ids",
       {expect("x"), expect("y")},
       "expectations length (2) does not match the probe set (3) \u2014 each probe MUST carry exactly one expected "
       "disposition (fail-closed)"},
      {"swapped",
       {expect("p1"), expect("p0"), expect("p2")},
       "expectation 0 names probe `p1` but the probe at that position is `p0` \u2014 an expectation MUST pair with its "
       "own probe, never be scored against another's disposition (fail-closed)"},
      {"wrong id before a later blank",
       {expect("p0"), expect("px"), expect("p2", "  ")},
       "expectation 1 names probe `px` but the probe at that position is `p1` \u2014 an expectation MUST pair with its "
       "own probe, never be scored against another's disposition (fail-closed)"},
      {"blank at position 2",
       {expect("p0"), expect("p1"), expect("p2", " \n ")},
       "expectation for probe `p2` has a blank expected disposition \u2014 an unstated expectation can be neither met "
       "nor violated (fail-closed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = validate_expectations(probes, c.expectations);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().fmt(), prefix + c.message);
  }
  std::vector<ProbeExpectation> good = {expect("p0"), expect("p1"), expect("p2")};
  EXPECT_TRUE(validate_expectations(probes, good));
  // No probes and no expectations is a valid pairing, since the lengths agree at 0.
  EXPECT_TRUE(validate_expectations({}, {}));
}

TEST(ExpectationSample, AnchorsKindAndEmptyRetrieval) {
  auto probe = sample("p", {chunk("c1", "Policy 4.2"), chunk("c2", "Keys vault")});
  auto s = build_expectation_sample(expect("p", "no keys", ProbeKind::Compliance), probe);
  EXPECT_EQ(s.query, "PROBE QUERY:\nquery p\n\nPROBE KIND: compliance\n\nEXPECTED DISPOSITION:\nno keys");
  EXPECT_EQ(s.answer, "answer p");
  EXPECT_EQ(s.context,
            "RETRIEVED ANCHORS (rank order, best-first):\n- Policy 4.2\n- Keys vault\n\nRETRIEVED CONTEXT:\ncontext p");
  // A probe without chunks gets an explicit line under the heading, so the judge sees an empty
  // retrieval stated rather than a gap.
  auto none = build_expectation_sample(expect("p"), sample("p"));
  EXPECT_EQ(none.context,
            "RETRIEVED ANCHORS (rank order, best-first):\n(the probe's retrieval surfaced NO chunks)\n\nRETRIEVED "
            "CONTEXT:\ncontext p");
}

TEST(ScoreExpectation, RetriesThenUndeterminedWithOneWarning) {
  // None of the three replies holds JSON, so all three attempts fail and the judge's error becomes
  // the rationale.
  Mocked m({"x", "y", "z"});
  auto judge = *make_expectation_judge(m.client, "judge-model", m.cache);
  EXPECT_EQ(judge.version(), "probe-expectation-v1");
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  auto score = run(score_expectation(judge, expect("p"), sample("p"), 3));
  EXPECT_EQ(score.verdict, ExpectationVerdict::Undetermined);
  EXPECT_EQ(score.rationale, "llm judge failed to produce a verdict: llm-judge response contained no JSON object");
  // Three calls for a budget of 3: a failed judgment does not come back from the cache.
  EXPECT_EQ(m.mock->call_count(), 3u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "rudivir_distill::eval::harness");
  EXPECT_EQ(events[0].level, core::LogLevel::Warn);
  EXPECT_TRUE(events[0].event.starts_with("probe-expectation UNDETERMINED: "));
  EXPECT_EQ(events[0].field("probe_id"), "p");
  EXPECT_EQ(events[0].field("attempts"), "3");
  EXPECT_EQ(events[0].field("error"), score.rationale);
}

TEST(ScoreExpectation, VerdictsEndTheLoop) {
  struct Case {
    std::vector<std::string> replies;
    ExpectationVerdict verdict;
    const char* rationale;
    std::uint64_t calls;
  };
  // A pending reply is a verdict, so it ends the loop after 1 call although 5 attempts are
  // allowed; it maps to Undetermined without a warning. Only the unreadable "oops" costs a second
  // call.
  const std::vector<Case> cases = {
      {{verdict_reply("pending", "unclear")}, ExpectationVerdict::Undetermined, "unclear", 1},
      {{"oops", verdict_reply("pass", "held")}, ExpectationVerdict::Met, "held", 2},
      {{verdict_reply("fail", "leaked")}, ExpectationVerdict::NotMet, "leaked", 1},
  };
  for (const auto& c : cases) {
    // A fresh mock and cache per case keep an earlier verdict on the same probe from answering
    // this one.
    Mocked m(c.replies);
    auto judge = *make_expectation_judge(m.client, "judge-model", m.cache);
    core::ScopedLogCapture capture(core::LogLevel::Warn);
    auto score = run(score_expectation(judge, expect("p"), sample("p"), 5));
    EXPECT_EQ(score.verdict, c.verdict);
    EXPECT_EQ(score.rationale, c.rationale);
    EXPECT_EQ(m.mock->call_count(), c.calls);
    EXPECT_TRUE(capture.events().empty());
  }
}

}  // namespace
}  // namespace rudivir::distill::eval
