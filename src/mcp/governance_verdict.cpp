#include "mcp/governance_verdict.h"

namespace rudivir::mcp {

bool mcp_verdict_allows_call(std::string_view level) noexcept {
  // string_view equality compares the lengths first, then the bytes.
  return level == std::string_view("flagged") || level == std::string_view("auto_approved");
}

std::string mcp_governance_refusal(std::string_view level, std::string_view reason) {
  std::string out = "governance ";
  out.append(level).append(": ").append(reason);
  return out;
}

}  // namespace rudivir::mcp
