#include "mcp/governance_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::mcp {
namespace {

TEST(McpGovernanceVerdictTest, OnlyTheTwoExactLevelsAllowTheCall) {
  using namespace std::string_view_literals;
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"flagged", true},
      {"auto_approved", true},
      {"held", false},
      {"blocked", false},
      {"Flagged", false},
      {"FLAGGED", false},
      {"auto_approved ", false},
      {" flagged", false},
      {"auto_approve", false},
      {"flagged\0"sv, false},
      {"auto_approvedx", false},
      {"", false},
  };
  for (const auto& [level, allowed] : cases) {
    EXPECT_EQ(mcp_verdict_allows_call(level), allowed) << '"' << std::string(level) << '"';
  }
}

TEST(McpGovernanceVerdictTest, RefusalNamesTheLevelAndTheReason) {
  EXPECT_EQ(mcp_governance_refusal("held", "tool call exceeds the financial limit"),
            "governance held: tool call exceeds the financial limit");
  EXPECT_EQ(mcp_governance_refusal("blocked", ""), "governance blocked: ");
}

}  // namespace
}  // namespace rudivir::mcp
