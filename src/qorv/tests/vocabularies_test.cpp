/*
 * Pins the text names of several enums, the text and equality of action outcomes, and the order of
 * suggested EU AI Act articles. The enum checks walk the values by number, so a reordered
 * enumerator or a swapped name fails the comparison.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "qorv/eu_ai_act.h"
#include "qorv/owasp_agentic.h"
#include "qorv/reasoning_verification_level.h"
#include "qorv/record_enums.h"
#include "qorv/tracked_action.h"

namespace rudivir::qorv {
namespace {

// Casts 0 to count - 1 to the enum, so its values must start at 0 and have no gaps. The count is
// given by the caller, because C++17 and C++20 offer no way to ask an enum for it.
template <class E, class F>
std::vector<std::string_view> texts(std::size_t count, F text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(text(static_cast<E>(i)));
  return out;
}

TEST(TrustVocabularyTest, TextNamesInOrdinalOrder) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(texts<TrackedActionType>(6, tracked_action_type_text),
            (V{"llm_call", "tool_call", "data_access", "sub_agent_spawn", "user_interaction", "policy_decision"}));
  EXPECT_EQ(texts<ConfidentialityLevel>(5, confidentiality_level_text),
            (V{"public", "restricted", "confidential", "secret", "top_secret"}));
  EXPECT_EQ(texts<ReasoningVerificationLevel>(3, reasoning_verification_level_text),
            (V{"quick", "standard", "full"}));
  EXPECT_EQ(texts<OwaspAgenticItem>(10, owasp_agentic_item_text),
            (V{"ExcessiveAgency", "PromptInjection", "InsecureOutputHandling", "ToolMisuse",
               "InsufficientAccessControl", "InadequateLogging", "DataExfiltration", "SupplyChainVulnerability",
               "ModelDenialOfService", "OverRelianceOnAgent"}));
}

TEST(ActionOutcomeTest, TextFormAndEquality) {
  EXPECT_EQ(ActionOutcome::success().to_string(), "success");
  EXPECT_EQ(ActionOutcome::failure("").to_string(), "failure: ");
  // The detail is passed through without escaping, so quotes and the newline survive. An empty
  // detail, as in the line above, still leaves the colon and space.
  EXPECT_EQ(ActionOutcome::partial("3 of \"4\"\n").to_string(), "partial: 3 of \"4\"\n");
  EXPECT_EQ(ActionOutcome::failure("x"), ActionOutcome::failure("x"));
  EXPECT_NE(ActionOutcome::failure("x"), ActionOutcome::failure("X"));
  // The same detail under a different outcome is not equal; the kind takes part in the comparison.
  EXPECT_NE(ActionOutcome::failure("x"), ActionOutcome::partial("x"));
}

TEST(EuAiActSuggestionTest, OrderFollowsTheStepsNotTheArguments) {
  using A = EuAiActArticle;
  struct Case {
    ConstraintCoverage coverage;
    std::vector<A> expected;
  };
  // Article69 closes every list, even when nothing is covered. With only data access, Article15
  // comes before it. Setting all four flags gives seven articles, each listed once.
  const std::vector<Case> cases = {
      {{}, {A::Article69}},
      {{.has_data_access = true}, {A::Article15, A::Article69}},
      {{.has_human_oversight = true, .has_transparency_log = true},
       {A::Article13, A::Article52, A::Article14, A::Article69}},
      {{true, true, true, true},
       {A::Article6, A::Article9, A::Article13, A::Article52, A::Article14, A::Article15, A::Article69}},
  };
  for (const Case& c : cases) EXPECT_EQ(suggest_eu_ai_act_articles(c.coverage), c.expected);
}

}  // namespace
}  // namespace rudivir::qorv
