// The MCP server's test of a tool call's governance verdict: only the level texts
// "flagged" and "auto_approved" let the call reach its handler, and the refusal text
// of every other verdict.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::mcp {

// True for exactly "flagged" or "auto_approved": whole-text byte comparison, no
// trimming, no case folding ("held", "blocked" and anything else are refusals).
bool mcp_verdict_allows_call(std::string_view level) noexcept;

// "governance " + level + ": " + reason, the message of a refused tool call.
std::string mcp_governance_refusal(std::string_view level, std::string_view reason);

}  // namespace rudivir::mcp
