// The records a model answers with when a plan is recovered or an agent designed:
// the recovery strategy, the six recomposition actions, the recomposition result and
// the designed-agent specification, with their JSON forms.
//
// Writing is compact, keys in declaration order, an absent optional text as null.
// Reading takes an object (keys in any order, unknown keys skipped) or an array of
// the field values in order; an action's "type" tag may stand anywhere in its object.
// The checks on the contents belong to the stages that produce the records.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/record.h"

namespace rudivir::morvel_executor_core {

enum class RecoveryStrategy : std::uint8_t { Retry, Replace, Skip, Restructure, Abort };

// "RETRY", ...; nothing for any other name (case matters).
std::optional<RecoveryStrategy> recovery_strategy_from_name(std::string_view name);
std::string_view recovery_strategy_name(RecoveryStrategy strategy);

namespace recomposition {
struct RetryNode {
  std::string node_id;
  friend bool operator==(const RetryNode&, const RetryNode&) = default;
};
struct ReplaceNode {
  std::string old_node_id;
  std::string new_description;
  std::vector<std::string> new_capabilities;
  friend bool operator==(const ReplaceNode&, const ReplaceNode&) = default;
};
struct SkipNode {
  std::string node_id;
  std::string reason;
  friend bool operator==(const SkipNode&, const SkipNode&) = default;
};
struct AddNode {
  std::string description;
  std::vector<std::string> capabilities;
  std::vector<std::string> depends_on;  // node ids
  friend bool operator==(const AddNode&, const AddNode&) = default;
};
struct RemoveNode {
  std::string node_id;
  friend bool operator==(const RemoveNode&, const RemoveNode&) = default;
};
struct AbortPlan {
  std::string reason;
  friend bool operator==(const AbortPlan&, const AbortPlan&) = default;
};
}  // namespace recomposition

// One change to a running plan; written {"type":"skip_node","node_id":..,"reason":..}.
using RecompositionAction =
    std::variant<recomposition::RetryNode, recomposition::ReplaceNode, recomposition::SkipNode,
                 recomposition::AddNode, recomposition::RemoveNode, recomposition::AbortPlan>;

struct RecompositionResult {
  RecoveryStrategy strategy = RecoveryStrategy::Retry;
  std::string description;
  std::vector<RecompositionAction> actions;  // may be empty
  friend bool operator==(const RecompositionResult&, const RecompositionResult&) = default;
};

struct DesignedAgentSpec {
  std::string name;
  std::string description;
  std::vector<std::string> capabilities;
  std::vector<std::string> tool_ids;
  std::optional<std::string> system_prompt;
  bool is_novel = false;
  friend bool operator==(const DesignedAgentSpec&, const DesignedAgentSpec&) = default;
};

// The compact JSON form; writing cannot fail.
std::string to_json(const RecompositionAction& action);
std::string to_json(const RecompositionResult& result);
std::string to_json(const DesignedAgentSpec& spec);

// The whole text read as one record; the reader's error (with its position) otherwise.
std::expected<RecompositionResult, core::JsonError> deserialize_recomposition_result(std::string_view text);
std::expected<DesignedAgentSpec, core::JsonError> deserialize_designed_agent_spec(std::string_view text);
std::expected<RecompositionAction, core::JsonError> deserialize_recomposition_action(std::string_view text);

}  // namespace rudivir::morvel_executor_core

template <>
struct rudivir::core::EnumTraits<rudivir::morvel_executor_core::RecoveryStrategy> {
  using S = rudivir::morvel_executor_core::RecoveryStrategy;
  static constexpr std::string_view name = "RecoveryStrategy";
  static constexpr std::array variants{
      std::pair{S::Retry, std::string_view("RETRY")}, std::pair{S::Replace, std::string_view("REPLACE")},
      std::pair{S::Skip, std::string_view("SKIP")}, std::pair{S::Restructure, std::string_view("RESTRUCTURE")},
      std::pair{S::Abort, std::string_view("ABORT")}};
};

#define RUDIVIR_RECOMPOSITION_RECORD(T, ...)                                                 \
  template <>                                                                               \
  struct rudivir::core::RecordTraits<rudivir::morvel_executor_core::recomposition::T> {     \
    using R = rudivir::morvel_executor_core::recomposition::T;                              \
    static constexpr std::string_view name = #T;                                            \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);                            \
  };

RUDIVIR_RECOMPOSITION_RECORD(RetryNode, field("node_id", &R::node_id))
RUDIVIR_RECOMPOSITION_RECORD(ReplaceNode, field("old_node_id", &R::old_node_id),
                             field("new_description", &R::new_description),
                             field("new_capabilities", &R::new_capabilities))
RUDIVIR_RECOMPOSITION_RECORD(SkipNode, field("node_id", &R::node_id), field("reason", &R::reason))
RUDIVIR_RECOMPOSITION_RECORD(AddNode, field("description", &R::description),
                             field("capabilities", &R::capabilities), field("depends_on", &R::depends_on))
RUDIVIR_RECOMPOSITION_RECORD(RemoveNode, field("node_id", &R::node_id))
RUDIVIR_RECOMPOSITION_RECORD(AbortPlan, field("reason", &R::reason))
#undef RUDIVIR_RECOMPOSITION_RECORD

template <>
struct rudivir::core::TaggedTraits<rudivir::morvel_executor_core::RecompositionAction> {
  static constexpr std::string_view name = "RecompositionAction";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 6> tags{"retry_node",  "replace_node", "skip_node",
                                                        "add_node",    "remove_node",  "abort_plan"};
  static constexpr std::array<std::string_view, 6> variant_names{"RetryNode",  "ReplaceNode", "SkipNode",
                                                                 "AddNode",    "RemoveNode",  "AbortPlan"};
};

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_executor_core::RecompositionResult> {
  using R = rudivir::morvel_executor_core::RecompositionResult;
  static constexpr std::string_view name = "RecompositionResult";
  static constexpr auto fields = std::make_tuple(field("strategy", &R::strategy),
                                                 field("description", &R::description),
                                                 field("actions", &R::actions));
};

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_executor_core::DesignedAgentSpec> {
  using R = rudivir::morvel_executor_core::DesignedAgentSpec;
  static constexpr std::string_view name = "DesignedAgentSpec";
  static constexpr auto fields = std::make_tuple(
      field("name", &R::name), field("description", &R::description), field("capabilities", &R::capabilities),
      field("tool_ids", &R::tool_ids), field_nullable("system_prompt", &R::system_prompt),
      field_default("is_novel", &R::is_novel));
};
