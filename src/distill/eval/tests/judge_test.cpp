/*
 * Exercises the model-backed judge from its prompts through to its stored verdicts. Most cases run
 * a scripted client and an in-memory cache, so the number of model calls and of cache entries
 * shows which path a judgment took. A judgment is looked up by a key made from the judge's pins
 * and the sample; on a miss the model's reply is parsed, and a usable verdict is stored. The live
 * cases go through a local server instead, to check the request as sent and how a provider error
 * is reported.
 */
#include "distill/eval/judge.h"

#include <gtest/gtest.h>

#include "distill/eval/prompts.h"
#include "fixtures.h"

namespace rudivir::distill::eval {
namespace {

using test_support::run;
using testing::Mocked;
using testing::verdict_reply;

// Sizes count bytes, so each em dash adds three in UTF-8. An edit that keeps the length passes
// these checks, which is why two phrases holding a dash are matched as text too.
TEST(EvalPrompts, ExactLengths) {
  EXPECT_EQ(kFaithfulnessPrompt.size(), 628u);
  EXPECT_EQ(kGroundednessPrompt.size(), 611u);
  EXPECT_EQ(kContextRelevancePrompt.size(), 474u);
  EXPECT_EQ(kAnswerRelevancePrompt.size(), 453u);
  EXPECT_EQ(kContextRecallPrompt.size(), 537u);
  EXPECT_EQ(kJudgeReplyInstructions.size(), 564u);
  EXPECT_EQ(kProbeSeederPrompt.size(), 1053u);
  EXPECT_EQ(kProbeExpectationPrompt.size(), 1580u);
  EXPECT_NE(kFaithfulnessPrompt.find("inferable from \u2014 entailed by \u2014 the context"), std::string_view::npos);
  EXPECT_TRUE(kJudgeReplyInstructions.starts_with("Judge by MEANING \u2014 reason"));
}

// Judges built from one fixture share its cache, so a second judge with equal pins finds what the
// first one stored.
LlmJudge judge(Mocked& m, EvalMetric metric = EvalMetric::Faithfulness) {
  return *LlmJudge::create(metric, m.client, "judge-model", m.cache);
}

TEST(JudgmentCacheKey, PinnedAndBoundarySafe) {
  Mocked m;
  auto j = *LlmJudge::create("m", "faithfulness-v1", "p", m.client, m.cache);
  // The literal digest fixes the key format: a change in how fields are hashed would orphan stored
  // judgments, and it fails here first.
  EXPECT_EQ(judgment_cache_key(j, {"q", "a", "c"}),
            "judge:v1:f627e608670c1f1637d47dfc3c8da0f5576a2439ef037daed69f89556d55430c");
  // Both samples join to "abc", so the keys differ only if the boundary between query and answer
  // is part of what is hashed.
  EXPECT_NE(judgment_cache_key(j, {"ab", "c", ""}), judgment_cache_key(j, {"a", "bc", ""}));
  // Every judge field enters the key; the client and cache do not.
  Mocked other;
  EXPECT_EQ(judgment_cache_key(*LlmJudge::create("m", "faithfulness-v1", "p", other.client, other.cache), {"q", "a", "c"}),
            judgment_cache_key(j, {"q", "a", "c"}));
  EXPECT_NE(judgment_cache_key(*LlmJudge::create("m", "faithfulness-v2", "p", m.client, m.cache), {"q", "a", "c"}),
            judgment_cache_key(j, {"q", "a", "c"}));
}

TEST(LlmJudge, RefusesBlankPinsInOrder) {
  Mocked m;
  struct Case {
    const char* model;
    const char* version;
    const char* prompt;
    const char* message;
  };
  // Each row leaves the later pins blank as well, so the message shows which check ran first:
  // model, then version, then prompt. The no-break space in the second row means that blank covers
  // Unicode whitespace, not just ASCII.
  const std::vector<Case> cases = {
      {"   ", "", "", "llm judge failed to produce a verdict: llm judge model is empty (must be supplied from .env, never hardcoded)"},
      {"m", "\u00a0\t", "", "llm judge failed to produce a verdict: llm judge version is empty (the judge must be model+version pinned)"},
      {"m", "v", "\n", "llm judge failed to produce a verdict: llm judge system prompt is empty (a metric-specific prompt is required)"},
  };
  for (const auto& c : cases) {
    auto j = LlmJudge::create(c.model, c.version, c.prompt, m.client, m.cache);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().kind(), DistillError::Kind::LlmJudgeFailed);
    EXPECT_EQ(j.error().fmt(), c.message);
  }
  // text() is the bare message; fmt() puts the error kind's prefix in front of it, as the table
  // above expects.
  EXPECT_EQ(LlmJudge::create(EvalMetric::ContextRecall, m.client, " ", m.cache).error().text(),
            "llm judge model is empty (must be supplied from .env, never hardcoded)");
}

TEST(LlmJudge, RepeatsAreServedFromTheSharedCache) {
  // A single reply is queued, wrapped in prose that the parser must skip. Pending is a real
  // verdict here, so it is cached like a pass or a fail.
  Mocked m({"Here you go: " + verdict_reply("pending", "cannot tell") + " hope it helps"});
  auto j = judge(m);
  auto first = run(j.judge({"q", "a", "c"}));
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(first->verdict, Verdict::Pending);
  EXPECT_EQ(first->rationale, "cannot tell");
  auto second = run(j.judge({"q", "a", "c"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(m.mock->call_count(), 1u);

  // Another client handle with the same pins shares the entry.
  Mocked other;
  auto sharing = *LlmJudge::create(EvalMetric::Faithfulness, other.client, "judge-model", m.cache);
  ASSERT_TRUE(run(sharing.judge({"q", "a", "c"})));
  EXPECT_EQ(other.mock->call_count(), 0u);
  // A different metric is a different key space.
  m.add(verdict_reply("pass"));
  ASSERT_TRUE(run(judge(m, EvalMetric::Groundedness).judge({"q", "a", "c"})));
  EXPECT_EQ(m.mock->call_count(), 2u);
  EXPECT_EQ(m.cache->size(), 2u);
}

TEST(LlmJudge, ReplyFailuresStoreNothing) {
  const std::string prefix = "llm judge failed to produce a verdict: ";
  struct Case {
    std::string reply;
    std::string message;
  };
  // The text parsed runs from the first opening brace to the last closing one, and columns count
  // from that first brace. In the fourth row the first object ends at column 18 and a space
  // follows, so the stray "and" is reported at column 20. In the last row the closing brace comes
  // first, which leaves no object at all.
  const std::vector<Case> cases = {
      {R"({"verdict":"PASS","rationale":"x"})",
       "llm-judge response was not the expected JSON: unknown variant `PASS`, expected one of `pass`, `fail`, "
       "`pending` at line 1 column 17"},
      {R"({"rationale":"x"})", "llm-judge response was not the expected JSON: missing field `verdict` at line 1 column 17"},
      {R"({"verdict":"pass","verdict":"fail"})",
       "llm-judge response was not the expected JSON: duplicate field `verdict` at line 1 column 27"},
      {R"({"verdict":"pass"} and {"verdict":"fail"})",
       "llm-judge response was not the expected JSON: trailing characters at line 1 column 20"},
      {"no braces here", "llm-judge response contained no JSON object"},
      {"} backwards {", "llm-judge response contained no JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Mocked m({c.reply});
    auto out = run(judge(m).judge({"q", "a", "c"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().fmt(), prefix + c.message);
    // An empty cache after a failure means that the next attempt asks the model again instead of
    // replaying a bad reply.
    EXPECT_EQ(m.cache->size(), 0u);
  }
  // Unknown fields are ignored and a missing rationale becomes an empty string; a verdict is the
  // one field the reply cannot omit.
  Mocked bare({R"({"verdict":"fail","extra":1})"});
  auto no_rationale = run(judge(bare).judge({"q", "a", "c"}));
  ASSERT_TRUE(no_rationale) << no_rationale.error().fmt();
  EXPECT_EQ(no_rationale->verdict, Verdict::Fail);
  EXPECT_EQ(no_rationale->rationale, "");
}

class JudgeLive : public testing::LiveProvider {};

TEST_F(JudgeLive, SendsTheExactRequest) {
  server_.answer({completion(verdict_reply("pass", "entailed"))});
  auto cache = std::make_shared<InMemoryJudgmentCache>();
  auto j = *LlmJudge::create(EvalMetric::AnswerRelevance, client_, "gpt-judge", cache);
  auto out = run(j.judge({"What?", "This.", "Some context"}));
  ASSERT_TRUE(out) << out.error().fmt();
  EXPECT_EQ(out->rationale, "entailed");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The system text is the metric's prompt, a blank line and the shared reply instructions; the
  // sample travels separately under its three labels.
  expect_wire(requests[0], "gpt-judge", std::string(kAnswerRelevancePrompt) + "\n\n" + std::string(kJudgeReplyInstructions),
              "QUERY:\nWhat?\n\nANSWER:\nThis.\n\nCONTEXT:\nSome context");
}

TEST_F(JudgeLive, ClientFailureIsPrefixedWithoutTheKey) {
  // The provider's own error body repeats a key, so passing that body through unchanged would leak
  // it into the message.
  server_.answer({{401, {{"Content-Type", "application/json"}}, R"({"error":{"message":"bad key sk-test-secret"}})"}});
  auto j = *LlmJudge::create(EvalMetric::Faithfulness, client_, "gpt-judge", std::make_shared<InMemoryJudgmentCache>());
  auto out = run(j.judge({"q", "a", "c"}));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().fmt().starts_with("llm judge failed to produce a verdict: llm-judge call failed: "))
      << out.error().fmt();
  EXPECT_EQ(out.error().fmt().find("sk-test-secret"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::distill::eval
