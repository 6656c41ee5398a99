/*
 * Binds the plan recovery and agent design records to the shared JSON reader and writer. Each
 * function is one call to a core template steered by the trait specialisations beside the records,
 * so a key, tag or default is changed there.
 */
#include "morvel_executor_core/plan_records.h"

namespace rudivir::morvel_executor_core {

// Both directions use the one variants table of EnumTraits: "SKIP" gives Skip, and Skip gives
// "SKIP".
std::optional<RecoveryStrategy> recovery_strategy_from_name(std::string_view name) {
  return core::enum_from_name<RecoveryStrategy>(name);
}

std::string_view recovery_strategy_name(RecoveryStrategy strategy) { return core::enum_name(strategy); }

std::string to_json(const RecompositionAction& action) { return core::record_to_json(action); }
std::string to_json(const RecompositionResult& result) { return core::record_to_json(result); }
std::string to_json(const DesignedAgentSpec& spec) { return core::record_to_json(spec); }

std::expected<RecompositionResult, core::JsonError> deserialize_recomposition_result(std::string_view text) {
  return core::record_from_json<RecompositionResult>(text);
}
std::expected<DesignedAgentSpec, core::JsonError> deserialize_designed_agent_spec(std::string_view text) {
  return core::record_from_json<DesignedAgentSpec>(text);
}
std::expected<RecompositionAction, core::JsonError> deserialize_recomposition_action(std::string_view text) {
  return core::record_from_json<RecompositionAction>(text);
}

}  // namespace rudivir::morvel_executor_core
