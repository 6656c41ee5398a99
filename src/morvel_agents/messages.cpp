/*
 * Converts the agent message types to and from JSON and gives the enum values their wire names.
 * Each function only picks the type for a generic routine; names, field order and nullability come
 * from the EnumTraits and RecordTraits specialisations in messages.h, so a change of format
 * belongs there.
 */
#include "morvel_agents/messages.h"

#include "qorv/value_reader.h"

namespace rudivir::morvel_agents {

std::string_view delegation_priority_name(DelegationPriority priority) { return core::enum_name(priority); }
std::string_view escalation_level_name(EscalationLevel level) { return core::enum_name(level); }
std::string_view escalation_action_name(EscalationAction action) { return core::enum_name(action); }

std::string to_json(const DelegationMessage& message) { return core::record_to_json(message); }
std::string to_json(const EscalationMessage& message) { return core::record_to_json(message); }
std::string to_json(const ClarificationMessage& message) { return core::record_to_json(message); }
std::string to_json(const ResearchResult& result) { return core::record_to_json(result); }

// A parse failure comes back as the error string, so the caller must test the result before using
// the message.
std::expected<DelegationMessage, std::string> delegation_message_from_json(std::string_view text) {
  return qorv::record_from_text<DelegationMessage>(text);
}
std::expected<EscalationMessage, std::string> escalation_message_from_json(std::string_view text) {
  return qorv::record_from_text<EscalationMessage>(text);
}
std::expected<ClarificationMessage, std::string> clarification_message_from_json(std::string_view text) {
  return qorv::record_from_text<ClarificationMessage>(text);
}
std::expected<ResearchResult, std::string> research_result_from_json(std::string_view text) {
  return qorv::record_from_text<ResearchResult>(text);
}
std::expected<DelegateResult, std::string> delegate_result_from_json(std::string_view text) {
  return qorv::record_from_text<DelegateResult>(text);
}

}  // namespace rudivir::morvel_agents
