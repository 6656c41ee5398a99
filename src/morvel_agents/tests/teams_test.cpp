/*
 * Covers ways of merging several agents' results into one, and the trust scores of DxTrustManager.
 * The reducers are tried first on hand-made member results, then inside EnsembleAgent and
 * MapReduceAgent, which run their members and pass the collected results on. A failed member
 * travels as an entry in MemberResults, so the reducer decides what the failure means for the
 * whole.
 */
#include <gtest/gtest.h>

#include "morvel_agents/dx/trust.h"
#include "morvel_agents/orchestration/ensemble.h"
#include "morvel_agents/tests/agent_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_agents {
namespace {

using namespace testing;  // NOLINT
using std::chrono::milliseconds;
using test_support::run;

// A leading ! makes a failed member whose message is the rest of the text. Successful members each
// get 3 iterations, 10 tokens, 5 ms and one fixed session id, so a test can tell whether a reducer
// passed on a member's result or built a new one.
MemberResults outcomes(std::vector<std::string> texts) {
  MemberResults out;
  for (auto& t : texts) {
    if (t.starts_with("!")) {
      out.push_back(failure(t.substr(1)));
    } else {
      auto r = answer(t, 3, 10);
      r.duration_ms = 5;
      r.session_id = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
      out.push_back(r);
    }
  }
  return out;
}

TEST(ReducersTest, BuiltInReducers) {
  struct Case {
    Reducer reducer;
    std::vector<std::string> members;
    std::string expected;  // response, or "!" + error message
  };
  // The cases fix the tie and failure rules. A tied vote goes to the earlier answer, and
  // best_score picks abc over the equally long xyz that follows it. Failed members are skipped
  // while another succeeded; if all failed, the first error is returned.
  const std::vector<Case> cases = {
      {majority_vote, {"yes", "no", "yes"}, "yes"},
      {majority_vote, {"a", "b"}, "a"},
      {majority_vote, {"!e1", "b", "c", "c"}, "c"},
      {concat, {"x", "!mid", "y"}, "x\ny"},
      {best_score, {"ab", "abc", "xyz"}, "abc"},
      {majority_vote, {"!first", "!second"}, "!first"},
      {concat, {"!first", "!second"}, "!first"},
      {best_score, {"!first", "!second"}, "!first"},
      {concat, {}, "!configuration error: no results to reduce"},
  };
  for (const auto& c : cases) {
    auto r = c.reducer(outcomes(c.members));
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r) << c.expected;
      EXPECT_EQ(r.error().message(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(r) << c.expected;
      EXPECT_EQ(r->response, c.expected);
    }
  }
  // A vote builds a fresh result: tokens and time are summed over the members, 3 * 10 = 30 and 3 *
  // 5 = 15, while iterations is 1 and the session id is new.
  auto voted = majority_vote(outcomes({"yes", "no", "yes"}));
  EXPECT_EQ(voted->total_tokens, 30u);
  EXPECT_EQ(voted->duration_ms, 15u);
  EXPECT_EQ(voted->iterations, 1u);
  EXPECT_EQ(voted->prompt_tokens, 0u);
  EXPECT_NE(voted->session_id, *core::Uuid::parse("11111111-2222-4333-8444-555555555555"));
  // best_score instead hands back the winning member's result, so its session id and its 3
  // iterations survive.
  auto best = best_score(outcomes({"ab", "abc"}));
  EXPECT_EQ(best->session_id, *core::Uuid::parse("11111111-2222-4333-8444-555555555555"));
  EXPECT_EQ(best->iterations, 3u);
}

TEST(TeamsTest, EnsembleVotesInMemberOrderWhateverFinishesFirst) {
  // The delays make b finish first and a last, so an order taken from completion would differ from
  // member order.
  auto team = *EnsembleAgent::create("panel", {says("a", "yes", milliseconds(40)), says("b", "no"), says("c", "yes", milliseconds(10))});
  EXPECT_EQ(team->description(), "Ensemble agent 'panel' voting across members");
  auto r = run(team->run("q"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "yes");

  team->set_reducer(concat);
  // Concatenation exposes the order, which must be the same in parallel and in sequence.
  for (bool parallel : {true, false}) {
    team->set_parallel(parallel);
    EXPECT_EQ(run(team->run("q"))->response, "yes\nno\nyes");
  }
  EXPECT_EQ(EnsembleAgent::create("x\"y", {}).error().message(),
            "ensemble agent \"x\\\"y\" requires at least one member agent");
  team->set_governance(std::make_shared<DenyAll>());
  EXPECT_EQ(run(team->run("q")).error().kind, AgentError::Kind::HookBlocked);
}

TEST(TeamsTest, MapReduceSplitsTheInputAndKeepsPanickedMembersAsEntries) {
  // Appending an empty string makes each worker return its input unchanged, so the response shows
  // which part each one received.
  auto w1 = appends("w1", "");
  auto w2 = appends("w2", "");
  auto w3 = appends("w3", "");
  auto team = *MapReduceAgent::create("mr", {w1, w2, w3}, concat);
  EXPECT_EQ(team->description(), "MapReduce agent 'mr' mapping across workers");
  // One part for three workers: the other two run on empty input, which gives p1 followed by two
  // empty lines in the joined text.
  team->set_mapper([](const std::string&) { return std::vector<std::string>{"p1"}; });
  EXPECT_EQ(run(team->run("in"))->response, "p1\n\n");
  // Five parts for three workers: parts 4 and 5 are dropped. The inputs recorded by w3 show both
  // runs, first the empty filler and then 3.
  team->set_mapper([](const std::string&) { return std::vector<std::string>{"1", "2", "3", "4", "5"}; });
  EXPECT_EQ(run(team->run("in"))->response, "1\n2\n3");
  EXPECT_EQ(w3->inputs(), (std::vector<std::string>{"", "3"}));

  auto thrower = says("t", "T");
  thrower->throws_ = true;
  MemberResults seen;
  // The reducer copies what it was given into seen, which is captured by reference and so must
  // outlive the run.
  auto observed = *MapReduceAgent::create("mr", {says("a", "A"), thrower, says("c", "C")}, [&seen](const MemberResults& r) {
    seen = r;
    return concat(r);
  });
  auto r = run(observed->run("in"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "A\nC");
  // The thrown exception became an error entry at the member's own position, between the two
  // successes, and concat skipped it.
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_FALSE(seen[1]);
  EXPECT_EQ(seen[1].error().message(), "tool execution error: map task panicked: task panicked: boom");
  EXPECT_EQ(MapReduceAgent::create("m", {}, concat).error().message(), "map-reduce agent \"m\" requires at least one map agent");
}

TEST(DxTrustManagerTest, PostureGrantsAndScores) {
  DxTrustManager m;
  EXPECT_EQ(m.posture(), "cautious");
  EXPECT_DOUBLE_EQ(m.evaluate_trust("anyone").second, 0.3);
  EXPECT_TRUE(m.set_posture("BALANCED"));
  EXPECT_EQ(m.posture(), "balanced");
  // A refused posture leaves the old one in place. The message quotes the lower-cased input
  // because case is folded before the lookup.
  auto bad = m.set_posture("Paranoid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown trust posture: \"paranoid\"; expected \"cautious\", \"balanced\", or \"trusting\"");
  EXPECT_EQ(m.posture(), "balanced");

  struct Case {
    std::string posture;
    int grants;
    double score;
  };
  // One grant adds 0.05 and the bonus stops at 0.1. Cautious starts at 0.3, so one grant gives
  // 0.35 and three give 0.4, not 0.45; trusting starts at 0.9 and reaches 1.0 with two.
  for (const Case& c : std::vector<Case>{{"trusting", 2, 1.0}, {"cautious", 1, 0.35}, {"cautious", 3, 0.4}, {"trusting", 0, 0.9}}) {
    DxTrustManager t;
    ASSERT_TRUE(t.set_posture(c.posture));
    for (int i = 0; i < c.grants; ++i) t.grant_capability("a", "cap" + std::to_string(i));
    auto [posture, score] = t.evaluate_trust("a");
    EXPECT_EQ(posture, c.posture);
    EXPECT_NEAR(score, c.score, 1e-12) << c.posture << c.grants;
  }
  // The list comes back sorted with the capital letter first, and the repeated grant of exec is
  // held once.
  m.grant_capability("a", "write");
  m.grant_capability("a", "Read");
  m.grant_capability("a", "exec");
  m.grant_capability("a", "exec");
  EXPECT_EQ(m.agent_capabilities("a"), (std::vector<std::string>{"Read", "exec", "write"}));
  DxTrustManager one;
  one.grant_capability("b", "x");
  // Revoking the last grant returns the score to the cautious base of 0.3, and revoking from an
  // agent never seen does nothing.
  one.revoke_capability("b", "x");
  one.revoke_capability("ghost", "x");
  EXPECT_TRUE(one.agent_capabilities("b").empty());
  EXPECT_FALSE(one.check_capability("b", "x"));
  EXPECT_DOUBLE_EQ(one.evaluate_trust("b").second, 0.3);
}

}  // namespace
}  // namespace rudivir::morvel_agents
