/*
 * Decides whether an agent's tool call is approved, flagged, held or blocked, from policies
 * registered per tool name. Registering can add or tighten a policy; loosening one takes an
 * unregister first. Evaluation runs its checks in a fixed order and returns at the first that
 * settles the call: never-delegated names, registration, clearance, then the financial limit. It
 * changes nothing: the caller supplies the spending so far, and an approved amount is not added to
 * it.
 */
#include "zelk/mcp_bridge.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::zelk {

namespace {

// Matched exactly and before the policy lookup, so these are held even when unregistered or when
// the agent's clearance is too low.
constexpr std::array<std::string_view, 8> kNeverDelegated{"ksp_create",       "bridge_create",  "posture_upgrade",
                                                          "envelope_modify",  "clearance_change", "emergency_bypass",
                                                          "agent_decommission", "rag_ingest_confirm"};
// Order matters: the first of these keys that holds a number supplies the amount, so with cost 20
// and total 50 both present, 20 is judged.
constexpr std::array<std::string_view, 8> kFinancialKeys{"amount", "cost",   "price",  "total",
                                                         "value",  "fee",    "charge", "transaction_amount"};

std::string debug_limit(const std::optional<double>& v) {
  return v ? fmt::format("Some({})", core::debug_float(*v)) : std::string("None");
}

// "{:.2}" money; NaN and infinities as NaN / inf rather than printf's forms.
std::string money(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.2f}", v);
}
// Rounds to a whole percent, so 99.6 prints as 100 though the limit is not reached. NaN arises
// from 0 / 0, when amount, spending and limit are all zero.
std::string percent(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.0f}", v);
}

McpVerdict verdict(McpVerdict::Kind kind, std::string_view tool, std::string reason = {}) {
  return McpVerdict{kind, std::string(tool), std::move(reason)};
}

}  // namespace

std::string McpVerdict::to_string() const {
  switch (kind) {
    case Kind::AutoApproved: return fmt::format("AUTO_APPROVED: tool '{}' within all limits", tool);
    case Kind::Flagged: return fmt::format("FLAGGED: tool '{}': {}", tool, reason);
    case Kind::Held: return fmt::format("HELD: tool '{}': {}", tool, reason);
    case Kind::Blocked: break;
  }
  // Blocked leaves the switch to end here, so a kind outside the enumerators also reads as
  // BLOCKED.
  return fmt::format("BLOCKED: tool '{}': {}", tool, reason);
}

// A registered tool may keep or raise its clearance and keep or lower its limit. With an old limit
// of 500, a new 500 or 200 passes, while 600 or no limit is refused; a tool without a limit may
// gain one. A refusal leaves the old policy as it was.
std::expected<void, ZelkError> ZelkMcpBridge::register_tool_policy(std::string_view tool,
                                                                   ClassificationLevel required_clearance,
                                                                   std::optional<double> financial_limit_usd) {
  auto it = policies_.find(tool);
  if (it != policies_.end()) {
    const ToolPolicy& old = it->second;
    if (required_clearance < old.required_clearance)
      return std::unexpected(ZelkError::governance(fmt::format(
          "re-registration of tool '{}' would lower the clearance requirement from '{}' to '{}' (a widening — "
          "privilege escalation); unregister the tool first to loosen its policy",
          tool, classification_text(old.required_clearance), classification_text(required_clearance))));
    // NaN on either side fails the comparison.
    if (old.financial_limit_usd && !(financial_limit_usd && *financial_limit_usd <= *old.financial_limit_usd))
      return std::unexpected(ZelkError::governance(fmt::format(
          "re-registration of tool '{}' would loosen the financial limit (from {} to {} USD — a widening); unregister "
          "the tool first to loosen its policy",
          tool, debug_limit(old.financial_limit_usd), debug_limit(financial_limit_usd))));
    it->second = ToolPolicy{required_clearance, financial_limit_usd};
    return {};
  }
  policies_.emplace(std::string(tool), ToolPolicy{required_clearance, financial_limit_usd});
  return {};
}

// Once removed, the tool's next registration has no old policy to be compared with, which is how a
// policy gets loosened.
bool ZelkMcpBridge::unregister_tool_policy(std::string_view tool) {
  auto it = policies_.find(tool);
  if (it == policies_.end()) return false;
  policies_.erase(it);
  return true;
}

McpVerdict ZelkMcpBridge::evaluate_tool_call(std::string_view tool, const core::Value& arguments,
                                             const AgentContext& context) const {
  using Kind = McpVerdict::Kind;
  for (auto name : kNeverDelegated)
    if (name == tool)
      return verdict(Kind::Held, tool, fmt::format("action '{}' is never-delegated and requires human review", tool));
  auto it = policies_.find(tool);
  if (it == policies_.end()) return verdict(Kind::Blocked, tool, "tool is not registered (default-deny)");
  const ToolPolicy& policy = it->second;
  if (context.effective_clearance < policy.required_clearance)
    return verdict(Kind::Blocked, tool,
                   fmt::format("tool requires {} clearance but agent has {}", classification_text(policy.required_clearance),
                               classification_text(context.effective_clearance)));
  if (!policy.financial_limit_usd) return verdict(Kind::AutoApproved, tool);
  const double limit = *policy.financial_limit_usd;
  const double daily = context.daily_spending_usd;
  // A NaN limit would make each comparison below false, and no finite amount exceeds +Infinity, so
  // either could end in AutoApproved.
  if (!std::isfinite(limit))
    return verdict(Kind::Blocked, tool, "tool policy has non-finite financial limit (NaN or Infinity)");
  if (!std::isfinite(daily))
    return verdict(Kind::Blocked, tool, "agent daily spending is non-finite (NaN or Infinity)");
  const core::ValueMap* object = arguments.as_object();
  if (!object || object->empty()) return verdict(Kind::AutoApproved, tool);
  std::optional<double> amount;
  for (auto key : kFinancialKeys) {
    const core::Value* member = object->get(key);
    if (!member) continue;
    // The loop goes on after an amount is found, so a later financial key holding a non-number
    // still blocks the call.
    if (member->is_integer()) {
      if (!amount) amount = static_cast<double>(member->integer_unchecked());
    } else if (member->is_float()) {
      if (!amount) amount = member->float_unchecked();
    } else {
      return verdict(Kind::Blocked, tool,
                     "tool argument carries a financial field that is not a number, so the spending limit cannot be "
                     "evaluated");
    }
  }
  if (!amount) return verdict(Kind::AutoApproved, tool);
  const double a = *amount;
  if (!std::isfinite(a))
    return verdict(Kind::Blocked, tool, "tool argument contains non-finite financial value (NaN or Infinity)");
  // A negative amount or balance would pass every comparison below by
  // lowering the projection: it is refused like any value that cannot be judged.
  if (a < 0 || daily < 0)
    return verdict(Kind::Blocked, tool,
                   "tool argument carries a negative financial value, so the spending limit cannot be evaluated");
  if (a > limit)
    return verdict(Kind::Held, tool,
                   fmt::format("transaction amount ${} exceeds financial limit ${}", money(a), money(limit)));
  // With a limit of 1000 and 500 spent, 600 projects to 1100 and is held, 300 projects to 800 and
  // is flagged, and 200 is approved at 700. A sum that overflows to infinity still exceeds the
  // finite limit and is held.
  const double projected = daily + a;
  if (projected > limit)
    return verdict(Kind::Held, tool,
                   fmt::format("projected daily spending ${} (current ${} + ${}) exceeds limit ${}", money(projected),
                               money(daily), money(a), money(limit)));
  // Flagging starts at 80% inclusive, and an amount equal to the limit is flagged, not held, when
  // nothing was spent before. Both limit checks must come first, or an amount over the limit would
  // only be flagged.
  if (a >= 0.8 * limit)
    return verdict(Kind::Flagged, tool,
                   fmt::format("transaction amount ${} is at {}% of financial limit ${}", money(a),
                               percent(a / limit * 100), money(limit)));
  if (projected >= 0.8 * limit)
    return verdict(Kind::Flagged, tool,
                   fmt::format("projected daily spending ${} is at {}% of limit ${}", money(projected),
                               percent(projected / limit * 100), money(limit)));
  return verdict(Kind::AutoApproved, tool);
}

}  // namespace rudivir::zelk
