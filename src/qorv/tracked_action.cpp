/*
 * Turns action kinds and their outcomes into plain text, prefixing the text of a failure or
 * partial result with its kind.
 */
#include "qorv/tracked_action.h"

namespace rudivir::qorv {

std::string_view tracked_action_type_text(TrackedActionType type) noexcept {
  switch (type) {
    case TrackedActionType::LlmCall: return "llm_call";
    case TrackedActionType::ToolCall: return "tool_call";
    case TrackedActionType::DataAccess: return "data_access";
    case TrackedActionType::SubAgentSpawn: return "sub_agent_spawn";
    case TrackedActionType::UserInteraction: return "user_interaction";
    case TrackedActionType::PolicyDecision: return "policy_decision";
  }
  // Reached just by a value outside the six enumerators, such as a cast integer; the function
  // still returns valid text then.
  return "llm_call";
}

std::string ActionOutcome::to_string() const {
  switch (kind_) {
    case Kind::Success: return "success";
    case Kind::Failure: return "failure: " + text_;
    case Kind::Partial: return "partial: " + text_;
  }
  return "success";
}

}  // namespace rudivir::qorv
