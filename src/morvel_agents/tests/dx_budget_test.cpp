/*
 * Checks the budget helpers, the text formatting and the guided journeys, mostly through exact
 * values and messages. The allocators split a budget between children, the injectors choose
 * context keys, and the evaluator maps usage to a warning zone; unusable numbers lead to an error,
 * a floor or a cautious fallback. A journey runs its steps in order against one agent, reads "key:
 * value" lines from each reply, and fills them into the prompts of later steps.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "morvel_agents/budget_warnings.h"
#include "morvel_agents/dx/journey.h"
#include "morvel_agents/dx/ux.h"
#include "morvel_agents/tests/agent_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_agents {
namespace {

using namespace testing;  // NOLINT
using test_support::run;

TEST(EnvelopeAllocatorTest, RatiosAndReserveChecks) {
  auto equal = *allocate_equal({"a", "b", "c"}, 0.1);
  ASSERT_EQ(equal.size(), 3u);
  for (const auto& a : equal) {
    // A reserve of 0.1 leaves 0.9, and 0.9 / 3 gives 0.3 for each child, the same for both ratios.
    EXPECT_NEAR(a.financial_ratio, 0.3, 1e-12);
    EXPECT_EQ(a.financial_ratio, a.temporal_ratio);
  }
  // The upper bound of 0.5 is itself allowed; 0.51 is the first value tried past it.
  EXPECT_TRUE(allocate_equal({"a"}, 0.5));
  EXPECT_EQ(allocate_equal({"a"}, 0.51).error().message(), "invalid allocation: reserve_pct must be in [0.0, 0.5], got 0.51");
  // Both arguments are bad here, and the message shows that the missing children are reported
  // before the reserve.
  EXPECT_EQ(allocate_equal({}, NAN).error().message(), "invalid allocation: at least one child required");
  EXPECT_EQ(allocate_weighted({{"a", 1}}, INFINITY).error().message(), "invalid allocation: reserve_pct must be finite, got inf");

  // A zero weight is raised to a floor of 0.01, so the sum is 0.5 + 0.01 = 0.51 and the child
  // still gets a small share.
  auto weighted = *allocate_weighted({{"a", 0.5}, {"b", 0.0}}, 0.0);
  EXPECT_DOUBLE_EQ(weighted[0].financial_ratio, 0.5 / 0.51);
  EXPECT_DOUBLE_EQ(weighted[1].financial_ratio, 0.01 / 0.51);
  // Weights are clamped to at most 1 and NaN takes the floor: 1 + 1 + 0.01 = 2.01. Without the NaN
  // rule the sum, and with it every ratio, would be NaN.
  auto clamped = *allocate_weighted({{"a", 2.0}, {"b", 1.0}, {"c", NAN}}, 0.0);
  EXPECT_DOUBLE_EQ(clamped[0].financial_ratio, clamped[1].financial_ratio);
  EXPECT_DOUBLE_EQ(clamped[2].financial_ratio, 0.01 / 2.01);
}

TEST(ContextInjectorTest, Methods) {
  // The missing keys are listed in the order they were asked for, and one of them is enough to
  // fail the whole request.
  auto missing = inject_deterministic({"a", "b"}, {"c", "a", "d"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "required context key(s) missing: c, d");
  auto chosen = *inject_deterministic({"a", "b"}, {"b"});
  EXPECT_EQ(chosen.selected_keys, (std::vector<std::string>{"b"}));
  EXPECT_EQ(chosen.excluded_keys, (std::vector<std::string>{"a"}));
  EXPECT_EQ(injection_method_name(chosen.method), "deterministic");

  const std::map<std::string, double> scores = {{"a", 0.7}, {"c", NAN}};
  // Negative zero is a valid threshold. Key b has no score and counts as 0, which passes at 0 but
  // not at 0.5 below; a NaN score is left out even at 0.
  auto zero = inject_semantic({"a", "b", "c"}, scores, -0.0);
  EXPECT_EQ(zero.selected_keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(zero.excluded_keys, (std::vector<std::string>{"c"}));
  auto half = inject_semantic({"a", "b"}, scores, 0.5);
  EXPECT_EQ(half.selected_keys, (std::vector<std::string>{"a"}));
  EXPECT_EQ(half.method, InjectionMethod::Semantic);
  // An unusable threshold doesn't drop context: all keys are selected, and the method tells the
  // caller that no scoring took place.
  for (double bad : std::vector<double>{-1.0, NAN, INFINITY}) {
    auto fallback = inject_semantic({"a", "b"}, scores, bad);
    EXPECT_EQ(fallback.method, InjectionMethod::Fallback);
    EXPECT_EQ(fallback.selected_keys.size(), 2u);
  }
}

TEST(BudgetEvaluatorTest, Zones) {
  struct Case {
    double usage;
    BudgetWarningConfig config;
    std::string message;  // empty: no warning
    std::string zone;
  };
  // The default thresholds are 0.80 and 0.95, and reaching one is enough to enter its zone. NaN
  // usage or an unusable threshold ends in "exhausted" even at a usage of 0.1, so bad numbers
  // can't pass as a healthy budget.
  const std::vector<Case> cases = {
      {0.79, {}, "", ""},
      {0.80, {}, "financial budget at 80.0% (flag threshold: 80.0%)", "flagged"},
      {0.95, {}, "financial budget at 95.0% (hold threshold: 95.0%)", "held"},
      {1.0, {}, "financial budget exhausted (100.0%)", "exhausted"},
      {NAN, {}, "financial budget usage is non-finite (NaN)", "exhausted"},
      {0.1, {1.5, 0.95}, "financial budget thresholds are unusable (flag: 1.5, hold: 0.95); usable range is [0.0, 1.0]",
       "exhausted"},
      {0.1, {0.8, NAN}, "financial budget thresholds are unusable (flag: 0.8, hold: NaN); usable range is [0.0, 1.0]",
       "exhausted"},
  };
  for (const auto& c : cases) {
    auto w = evaluate_budget("financial", c.usage, c.config, "n1");
    if (c.message.empty()) {
      EXPECT_FALSE(w) << c.usage;
      continue;
    }
    ASSERT_TRUE(w) << c.message;
    EXPECT_EQ(w->message, c.message);
    EXPECT_EQ(budget_zone_name(w->zone), c.zone);
    EXPECT_EQ(w->node_id, "n1");
  }
  // The threshold field holds the limit that was crossed and not the usage: 0.85 reports 0.80, and
  // 1.2 reports 1.0.
  EXPECT_DOUBLE_EQ(evaluate_budget("f", 0.85, {})->threshold, 0.80);
  EXPECT_DOUBLE_EQ(evaluate_budget("f", 1.2, {})->threshold, 1.0);
}

TEST(UxTextTest, Functions) {
  EXPECT_EQ(format_response("Hello world", 5), "Hello...");
  // Eight characters would end inside "world", so the cut moves back to the last whole word. The
  // limit covers the kept text only, and the dots come on top.
  EXPECT_EQ(format_response("Hello world", 8), "Hello...");
  EXPECT_EQ(format_response("Hello world", 100), "Hello world");
  EXPECT_EQ(format_response("x", 0), "...");
  // The limit counts bytes. The second letter takes two of them in UTF-8, so a cut after two bytes
  // would split it, and only "h" is kept.
  EXPECT_EQ(format_response("héllo", 2), "h...");
  // The bar has 20 cells: 50% fills 10, the last drawn as an arrow head. At 4% the share is 0.8 of
  // a cell, which rounds down to none.
  EXPECT_EQ(format_progress(50, 100), "[=========>          ] 50% (50/100)");
  EXPECT_EQ(format_progress(4, 100), "[                    ] 4% (4/100)");
  EXPECT_EQ(format_progress(150, 100), "[====================] 100% (150/100)");
  // A zero total would divide by zero, so it is shown as 0%, and the count reads 0/0 although 3
  // was passed.
  EXPECT_EQ(format_progress(3, 0), "[                    ] 0% (0/0)");
  EXPECT_EQ(format_agent_card("bot", "helps", "gpt"),
            "+----------------------------------------+\n"
            "| Agent: bot                             |\n"
            "| Model: gpt                             |\n"
            "| helps                                  |\n"
            "+----------------------------------------+");
  EXPECT_EQ(format_error("bad"), "Error: bad");
  EXPECT_EQ(summarize_long_text("One. Two! Three? Four.", 2), "One. Two!");
  // A full stop ends a sentence only when a space or the end of the text follows, so the one in
  // 3.14 is passed over.
  EXPECT_EQ(summarize_long_text("3.14 is pi. Yes.", 1), "3.14 is pi.");
  EXPECT_EQ(summarize_long_text("  no end  ", 3), "no end");
  EXPECT_EQ(summarize_long_text("x.", 0), "");
}

TEST(JourneyTest, CarriesFieldsIntoLaterPrompts) {
  // Lines split at their first colon, so the value "b: c" keeps its own. A line without a key or a
  // value is skipped, both sides are trimmed, and the later k wins.
  EXPECT_EQ(parse_response_fields("note:\n: x\na: b: c\r\n  k : v \nk: w"),
            (std::map<std::string, std::string>{{"a", "b: c"}, {"k", "w"}}));

  // Any prompt other than the name question gets the theme reply. The strict journey below relies
  // on that.
  auto agent = std::make_shared<ScriptedAgent>("guide", [](const std::string& prompt) {
    return Answer(answer(prompt == "What is your name?" ? "user_name: Ada" : "theme: dark"));
  });
  JourneyOrchestrator journey("onboarding");
  journey.add_step({"greeting", "What is your name?", {}, {}, {}, {}, {}});
  // The placeholder is made of the step name and the field name. It can only be filled because the
  // first step's reply was parsed into the context before this prompt was built.
  journey.add_step({"prefs", "Hello {greeting.user_name}, theme?", {"theme"}, {}, {}, {}, {}});
  auto r = run(journey.run(agent, {}, std::nullopt));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(agent->inputs().back(), "Hello Ada, theme?");
  EXPECT_EQ(*r->context.find("greeting.user_name"), "Ada");
  EXPECT_EQ(*r->context.find("greeting.response"), "user_name: Ada");
  EXPECT_EQ(r->steps.size(), 2u);

  // Resuming at step 1 skips the greeting, so its field has to come from the saved context. The
  // result lists only the steps that ran in this call.
  JourneyContext saved;
  saved.insert("greeting.user_name", "Bo");
  auto resumed = run(journey.run(agent, saved, 1));
  ASSERT_TRUE(resumed);
  ASSERT_EQ(resumed->steps.size(), 1u);
  EXPECT_EQ(resumed->steps[0].name, "prefs");
  EXPECT_EQ(agent->inputs().back(), "Hello Bo, theme?");
  EXPECT_EQ(run(journey.run(agent, {}, 2)).error().message(),
            "configuration error: resume_from_step 2 is out of range: journey has 2 steps (0-indexed)");

  JourneyOrchestrator strict("strict");
  strict.add_step({"ask", "q", {"theme", "size"}, {}, {}, {}, {}});
  // The scripted reply supplies theme but not size, so the error names the one absent field and
  // quotes the reply.
  EXPECT_EQ(run(strict.run(agent, {}, std::nullopt)).error().message(),
            "configuration error: step \"ask\" missing required field \"size\" in response: \"theme: dark\"");
  EXPECT_EQ(run(JourneyOrchestrator("empty").run(agent, {}, std::nullopt)).error().message(),
            "configuration error: journey has no steps: add at least one step before running");
  JourneyOrchestrator governed("g", std::make_shared<DenyAll>());
  governed.add_step({"ask", "q", {}, {}, {}, {}, {}});
  EXPECT_EQ(run(governed.run(agent, {}, std::nullopt)).error().kind, AgentError::Kind::HookBlocked);
}

}  // namespace
}  // namespace rudivir::morvel_agents
