/*
 * Checks how the bridge judges a tool call and how its stored policies may change. A policy pairs
 * a required clearance with an optional spending limit. A call is judged from the tool name, the
 * JSON arguments and the agent's context, which carries its clearance and what it has already
 * spent that day. The verdict is compared as text, so the outcome, the reason and the rounded
 * amounts are all fixed. Policies must be registered before calls are evaluated, and later
 * registrations are compared with the policy already held.
 */
#include "zelk/mcp_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"

namespace rudivir::zelk {
namespace {

// Takes the parsed value without checking for failure, so callers must pass valid JSON.
core::Value args(std::string_view json) { return *core::read_json_value(json); }

TEST(McpBridge, DecisionsInOrder) {
  ZelkMcpBridge bridge;
  ASSERT_TRUE(bridge.register_tool_policy("pay", ClassificationLevel::Restricted, 100.0));
  ASSERT_TRUE(bridge.register_tool_policy("free", ClassificationLevel::Public, std::nullopt));
  // Registered at the lowest clearance and without a limit, yet still held: the never-delegated
  // check comes before the policy is consulted. ksp_create is held without any registration.
  ASSERT_TRUE(bridge.register_tool_policy("emergency_bypass", ClassificationLevel::Public, std::nullopt));
  ASSERT_TRUE(bridge.register_tool_policy("zero", ClassificationLevel::Public, 0.0));
  // Registration accepts a NaN limit. The call is what gets blocked, since comparisons with NaN
  // are false and could not enforce a limit.
  ASSERT_TRUE(bridge.register_tool_policy("nan", ClassificationLevel::Public, std::nan("")));
  const AgentContext secret{ClassificationLevel::Secret, 0.0};
  const double inf = std::numeric_limits<double>::infinity();
  // With a limit of 100, a payment of 79.99 passes, 80 up to and including 100 is flagged, and
  // 100.01 is held. The day's total is judged too: 20 alone would pass, but 90 already spent makes
  // 110 and is held, while 75 + 10 = 85 is flagged.
  struct Case {
    const char* tool;
    // Amounts matter only where the policy has a limit: "free" passes with a text amount, which
    // blocks "pay". Arguments without a financial field, or that are not an object, count as no
    // spending.
    const char* json;
    // Negative figures are blocked because they would make room under the limit: 90 spent plus
    // -500 would project to -410.
    AgentContext context;
    std::string text;
  };
  const Case cases[] = {
      {"emergency_bypass", "{}", secret,
       "HELD: tool 'emergency_bypass': action 'emergency_bypass' is never-delegated and requires human review"},
      {"ksp_create", "{}", secret, "HELD: tool 'ksp_create': action 'ksp_create' is never-delegated and requires human review"},
      {"unknown", "{}", secret, "BLOCKED: tool 'unknown': tool is not registered (default-deny)"},
      {"pay", "{}", {ClassificationLevel::Public, 0.0},
       "BLOCKED: tool 'pay': tool requires restricted clearance but agent has public"},
      {"free", R"({"amount":"x"})", secret, "AUTO_APPROVED: tool 'free' within all limits"},
      {"nan", R"({"amount":1})", secret,
       "BLOCKED: tool 'nan': tool policy has non-finite financial limit (NaN or Infinity)"},
      {"pay", R"({"amount":1})", {ClassificationLevel::Secret, inf},
       "BLOCKED: tool 'pay': agent daily spending is non-finite (NaN or Infinity)"},
      {"pay", "[1]", secret, "AUTO_APPROVED: tool 'pay' within all limits"},
      {"pay", R"({"note":"hi"})", secret, "AUTO_APPROVED: tool 'pay' within all limits"},
      {"pay", R"({"amount":"12"})", secret,
       "BLOCKED: tool 'pay': tool argument carries a financial field that is not a number, so the spending limit "
       "cannot be evaluated"},
      {"pay", R"({"amount":5,"fee":null})", secret,
       "BLOCKED: tool 'pay': tool argument carries a financial field that is not a number, so the spending limit "
       "cannot be evaluated"},
      {"pay", R"({"total":90,"amount":10})", secret, "AUTO_APPROVED: tool 'pay' within all limits"},
      {"pay", R"({"amount":79.99})", secret, "AUTO_APPROVED: tool 'pay' within all limits"},
      {"pay", R"({"amount":80})", secret,
       "FLAGGED: tool 'pay': transaction amount $80.00 is at 80% of financial limit $100.00"},
      {"pay", R"({"amount":100})", secret,
       "FLAGGED: tool 'pay': transaction amount $100.00 is at 100% of financial limit $100.00"},
      {"pay", R"({"amount":100.01})", secret,
       "HELD: tool 'pay': transaction amount $100.01 exceeds financial limit $100.00"},
      {"pay", R"({"amount":20})", {ClassificationLevel::Secret, 90.0},
       "HELD: tool 'pay': projected daily spending $110.00 (current $90.00 + $20.00) exceeds limit $100.00"},
      {"pay", R"({"cost":10})", {ClassificationLevel::Secret, 75.0},
       "FLAGGED: tool 'pay': projected daily spending $85.00 is at 85% of limit $100.00"},
      {"zero", R"({"amount":0})", secret, "FLAGGED: tool 'zero': transaction amount $0.00 is at NaN% of financial limit $0.00"},
      {"pay", R"({"amount":-500})", {ClassificationLevel::Secret, 90.0},
       "BLOCKED: tool 'pay': tool argument carries a negative financial value, so the spending limit cannot be "
       "evaluated"},
      {"pay", R"({"amount":50})", {ClassificationLevel::Secret, -1000.0},
       "BLOCKED: tool 'pay': tool argument carries a negative financial value, so the spending limit cannot be "
       "evaluated"},
  };
  for (const auto& c : cases) {
    // Evaluating does not add to the day's spending, which comes from the context alone. Otherwise
    // the 80 row, run after 79.99 was approved, would project 159.99 and be held.
    auto v = bridge.evaluate_tool_call(c.tool, args(c.json), c.context);
    EXPECT_EQ(v.to_string(), c.text) << c.tool << " " << c.json;
  }
}

// The steps build on each other: each registration is measured against the policy left by the
// calls before it, so their order matters.
TEST(McpBridge, PoliciesOnlyTighten) {
  ZelkMcpBridge bridge;
  ASSERT_TRUE(bridge.register_tool_policy("t", ClassificationLevel::Secret, 100.0));
  // Accepted because both parts get stricter: a higher clearance and a limit halved from 100 to
  // 50.
  ASSERT_TRUE(bridge.register_tool_policy("t", ClassificationLevel::TopSecret, 50.0));
  // A stricter limit does not make up for a lower clearance; each part is compared on its own.
  auto lower = bridge.register_tool_policy("t", ClassificationLevel::Public, 10.0);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().text(),
            "re-registration of tool 't' would lower the clearance requirement from 'top_secret' to 'public' (a "
            "widening — privilege escalation); unregister the tool first to loosen its policy");
  // Having no limit counts as looser than any number. The message still names 50.0, which shows
  // that the refused call before it changed nothing.
  auto no_limit = bridge.register_tool_policy("t", ClassificationLevel::TopSecret, std::nullopt);
  ASSERT_FALSE(no_limit);
  EXPECT_EQ(no_limit.error().text(),
            "re-registration of tool 't' would loosen the financial limit (from Some(50.0) to None USD — a widening); "
            "unregister the tool first to loosen its policy");
  // 60 is below the first limit of 100 but above the current 50, and the current one decides.
  EXPECT_FALSE(bridge.register_tool_policy("t", ClassificationLevel::TopSecret, 60.0));
  EXPECT_EQ(bridge.registered_tool_count(), 1U);
  EXPECT_TRUE(bridge.unregister_tool_policy("t"));
  EXPECT_FALSE(bridge.unregister_tool_policy("t"));
  // With the old policy gone there is nothing to compare with, so even the loosest policy is
  // accepted.
  EXPECT_TRUE(bridge.register_tool_policy("t", ClassificationLevel::Public, std::nullopt));
}

}  // namespace
}  // namespace rudivir::zelk
