/*
 * Turns orchestration decisions into log records and one-line descriptions. Named constructors
 * pack each kind of decision into the same few fields, and display() picks out the ones that
 * matter for the kind. TraceEmitter::emit stamps a decision with an id, a time and its description
 * and appends it to the store, whose clock and log it reaches as a friend; the store's queries
 * then work on copies of that log.
 */
#include "morvel_agents/governance/reasoning.h"

#include <algorithm>

#include <fmt/format.h>

namespace rudivir::morvel_agents {

// The values of these constructors are listed in member order: kind, count, text, is_novel.
// Reordering the members would break them.
OrchestrationDecision OrchestrationDecision::decomposition(std::uint64_t subtask_count) {
  return {Kind::Decomposition, subtask_count, {}, false};
}
OrchestrationDecision OrchestrationDecision::design(std::string subtask_description, bool is_novel) {
  return {Kind::Design, 0, std::move(subtask_description), is_novel};
}
OrchestrationDecision OrchestrationDecision::recomposition(std::string strategy, std::uint64_t action_count) {
  return {Kind::Recomposition, action_count, std::move(strategy), false};
}
OrchestrationDecision OrchestrationDecision::context_injection(std::string method, std::uint64_t selected_key_count) {
  return {Kind::ContextInjection, selected_key_count, std::move(method), false};
}
OrchestrationDecision OrchestrationDecision::escalation(std::string action) {
  return {Kind::Escalation, 0, std::move(action), false};
}

std::string OrchestrationDecision::display() const {
  switch (kind) {
    case Kind::Decomposition: return fmt::format("Decomposition: split objective into {} subtasks", count);
    case Kind::Design: return fmt::format("Design: {} agent-spec for \"{}\"", is_novel ? "novel" : "matched", text);
    case Kind::Recomposition: return fmt::format("Recomposition: chose {} strategy ({} actions)", text, count);
    case Kind::ContextInjection: return fmt::format("ContextInjection: {} selected {} keys", text, count);
    case Kind::Escalation: return fmt::format("Escalation: action={}", text);
  }
  return {};
}

// A record without a node id never matches, not even when node_id is empty.
std::vector<ReasoningRecord> ReasoningStore::records_for_node(std::string_view node_id) const {
  return log_.copy_if([&](const ReasoningRecord& r) { return r.node_id && *r.node_id == node_id; });
}

std::vector<std::string> ReasoningStore::summary() const {
  std::vector<std::string> out;
  for (const auto& r : log_.copy()) out.push_back(r.kind.display());
  return out;
}

std::expected<ReasoningRecord, ExecutorError> TraceEmitter::emit(OrchestrationDecision decision, std::string rationale,
                                                                 std::vector<std::string> alternatives,
                                                                 std::uint32_t confidence_bps,
                                                                 std::optional<std::string> node_id) {
  // Minted first, so a failure returns before anything reaches the log.
  auto id = mint_governance_id();
  if (!id) return std::unexpected(std::move(id.error()));
  ReasoningRecord record;
  record.id = *id;
  // Clamped before narrowing to 16 bits: 70000 becomes 10000, while a bare cast would wrap it to
  // 4464.
  record.confidence_bps = static_cast<std::uint16_t>(std::min<std::uint32_t>(confidence_bps, 10000));
  record.timestamp = store_->clock_();
  // Rendered while the decision is still intact; it is moved into the record further down.
  record.decision = decision.display();
  record.rationale = std::move(rationale);
  record.alternatives = std::move(alternatives);
  record.node_id = std::move(node_id);
  record.kind = std::move(decision);
  store_->log_.append(record);
  return record;
}

}  // namespace rudivir::morvel_agents
