// The reasoning store: why the orchestrator decided what it decided. Each record holds a
// typed decision, its rationale, the alternatives considered and a confidence in basis
// points; a TraceEmitter appends them. The store only grows and reads return copies.
//
//   auto store = std::make_shared<ReasoningStore>();
//   TraceEmitter emitter(store);
//   emitter.emit(OrchestrationDecision::decomposition(3), "three parts", {}, 9000);
//   store->summary();   // {"Decomposition: split objective into 3 subtasks"}
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents {

struct OrchestrationDecision {
  enum class Kind : std::uint8_t { Decomposition, Design, Recomposition, ContextInjection, Escalation };
  Kind kind = Kind::Decomposition;
  // Decomposition: the subtask count; Recomposition: the action count; ContextInjection:
  // the selected key count.
  std::uint64_t count = 0;
  // Design: the subtask description; Recomposition: the strategy; ContextInjection: the
  // method; Escalation: the action.
  std::string text;
  bool is_novel = false;  // Design

  static OrchestrationDecision decomposition(std::uint64_t subtask_count);
  static OrchestrationDecision design(std::string subtask_description, bool is_novel);
  static OrchestrationDecision recomposition(std::string strategy, std::uint64_t action_count);
  static OrchestrationDecision context_injection(std::string method, std::uint64_t selected_key_count);
  static OrchestrationDecision escalation(std::string action);

  // "Decomposition: split objective into 3 subtasks", "Design: novel agent-spec for \"x\"", ...
  std::string display() const;
  friend bool operator==(const OrchestrationDecision&, const OrchestrationDecision&) = default;
};

struct ReasoningRecord {
  core::Uuid id;
  core::Timestamp timestamp;
  std::string decision;  // kind.display() at emission
  std::string rationale;
  std::vector<std::string> alternatives;
  std::uint16_t confidence_bps = 0;  // at most 10000
  std::optional<std::string> node_id;
  OrchestrationDecision kind;

  double confidence() const noexcept { return confidence_bps / 10000.0; }
};

class ReasoningStore {
 public:
  explicit ReasoningStore(GovernanceClock clock = system_governance_clock()) : clock_(std::move(clock)) {}

  std::vector<ReasoningRecord> records() const { return log_.copy(); }
  // Records whose node id is present and equal byte for byte.
  std::vector<ReasoningRecord> records_for_node(std::string_view node_id) const;
  std::size_t len() const { return log_.size(); }
  bool is_empty() const { return len() == 0; }
  std::vector<std::string> summary() const;

 private:
  friend class TraceEmitter;
  GovernanceClock clock_;
  AppendLog<ReasoningRecord> log_;
};

class TraceEmitter {
 public:
  explicit TraceEmitter(std::shared_ptr<ReasoningStore> store) : store_(std::move(store)) {}

  // Clamps the confidence to 10000; returns a copy of the appended record.
  std::expected<ReasoningRecord, ExecutorError> emit(OrchestrationDecision decision, std::string rationale,
                                                     std::vector<std::string> alternatives,
                                                     std::uint32_t confidence_bps,
                                                     std::optional<std::string> node_id = std::nullopt);
  const std::shared_ptr<ReasoningStore>& store() const noexcept { return store_; }

 private:
  std::shared_ptr<ReasoningStore> store_;
};

}  // namespace rudivir::morvel_agents
