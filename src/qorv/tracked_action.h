// What an agent did and how it ended, as the trust tracker records it: the kind of
// action (TrackedActionType, with its text name) and its outcome (ActionOutcome,
// success or a failure or partial result carrying a text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace rudivir::qorv {

enum class TrackedActionType : std::uint8_t {
  LlmCall,
  ToolCall,
  DataAccess,
  SubAgentSpawn,
  UserInteraction,
  PolicyDecision,
};

// "llm_call", "tool_call", "data_access", "sub_agent_spawn", "user_interaction",
// "policy_decision".
std::string_view tracked_action_type_text(TrackedActionType type) noexcept;

class ActionOutcome {
 public:
  enum class Kind : std::uint8_t { Success, Failure, Partial };

  static ActionOutcome success() { return ActionOutcome(Kind::Success, {}); }
  static ActionOutcome failure(std::string reason) { return ActionOutcome(Kind::Failure, std::move(reason)); }
  static ActionOutcome partial(std::string detail) { return ActionOutcome(Kind::Partial, std::move(detail)); }

  Kind kind() const noexcept { return kind_; }
  // The failure reason or partial detail; empty for success.
  const std::string& text() const noexcept { return text_; }

  // "success", "failure: <reason>" or "partial: <detail>", the text inserted as it
  // is (no quotes, no escaping).
  std::string to_string() const;

  friend bool operator==(const ActionOutcome&, const ActionOutcome&) = default;

 private:
  ActionOutcome(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace rudivir::qorv
