// The tool-policy gate for tool calls that arrive over the Model Context
// Protocol: default-deny per tool, a fixed list of never-delegated actions held
// for people, a clearance floor and an optional dollar limit checked against
// the call's amount and the agent's projected daily spending. No engine is
// consulted; evaluation never fails, it blocks or holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/string_hash.h"
#include "core/value.h"
#include "zelk/clearance.h"
#include "zelk/zelk_error.h"

namespace rudivir::zelk {

struct ToolPolicy {
  ClassificationLevel required_clearance = ClassificationLevel::Public;
  std::optional<double> financial_limit_usd;
};

struct AgentContext {
  ClassificationLevel effective_clearance = ClassificationLevel::Public;
  double daily_spending_usd = 0.0;
};

struct McpVerdict {
  enum class Kind : std::uint8_t { AutoApproved = 0, Flagged = 1, Held = 2, Blocked = 3 };
  Kind kind = Kind::Blocked;
  std::string tool;
  std::string reason;  // empty for AutoApproved

  bool allowed() const noexcept { return kind <= Kind::Flagged; }
  unsigned severity() const noexcept { return static_cast<unsigned>(kind); }
  // "AUTO_APPROVED: tool 't' within all limits", "HELD: tool 't': <reason>", ...
  std::string to_string() const;
  friend bool operator==(const McpVerdict&, const McpVerdict&) = default;
};

class ZelkMcpBridge {
 public:
  // Re-registration may only raise the clearance and lower the limit.
  std::expected<void, ZelkError> register_tool_policy(std::string_view tool, ClassificationLevel required_clearance,
                                                      std::optional<double> financial_limit_usd);
  bool unregister_tool_policy(std::string_view tool);
  McpVerdict evaluate_tool_call(std::string_view tool, const core::Value& arguments, const AgentContext& context) const;
  std::size_t registered_tool_count() const noexcept { return policies_.size(); }

 private:
  std::unordered_map<std::string, ToolPolicy, core::SeededStringHash, std::equal_to<>> policies_;
};

}  // namespace rudivir::zelk
