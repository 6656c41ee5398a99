// The plan monitor's event log, the result of a run and the execution outcome derived
// from that log. The outcome trusts no stored flag: it replays the node events against
// the plan and checks the one terminal event, so an inconsistent log is undetermined
// rather than a success.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "core/record.h"
#include "core/record_codecs.h"
#include "core/uuid.h"
#include "morvel_agents/governance/hooks.h"
#include "morvel_agents/plan_records.h"
#include "zelk/plan_gradient.h"

namespace rudivir::morvel_agents {

// Why an execution could not be resolved (the monitor's hold codes).
enum class ExecutionHoldCode : std::uint8_t {
  // Each enumerator gets its JSON text from the enum table further down; one added here needs an
  // entry there as well.
  ReceiptBindingMismatch,
  FactoryRefused,
  AccountingPending,
  ExecutionFailed,
  ExecutionUnavailable,
  ExecutionRefused,
  ExecutionHeld,
};
// Only RecoveryRefusedByEffect carries this among the hold alternatives, written as "applied" or
// "unreconciled".
enum class EffectState : std::uint8_t { Applied, Unreconciled };

namespace hold {
// The enum goes under "reason" because "code" is already taken by the variant's tag. A failed node
// n1 gives "code":"execution_unresolved", "node_id":"n1" and "reason":"execution_failed".
struct ExecutionUnresolved {
  std::string node_id;
  ExecutionHoldCode reason = ExecutionHoldCode::ExecutionFailed;
  friend bool operator==(const ExecutionUnresolved&, const ExecutionUnresolved&) = default;
};
struct RecoveryNotApplied {
  std::string node_id;
  std::uint32_t cycle = 0;
  std::uint64_t action_count = 0;
  friend bool operator==(const RecoveryNotApplied&, const RecoveryNotApplied&) = default;
};
// The action kind is free text rather than an enum, so a reader of the log has to accept any
// string here.
struct RecoveryUnsupported {
  std::string node_id;
  std::string action_kind;
  friend bool operator==(const RecoveryUnsupported&, const RecoveryUnsupported&) = default;
};
// Adds to the unsupported case the state of the effect that stood in the way. The default is
// Applied, so set the field explicitly when the effect is unreconciled.
struct RecoveryRefusedByEffect {
  std::string node_id;
  std::string action_kind;
  EffectState effect = EffectState::Applied;
  friend bool operator==(const RecoveryRefusedByEffect&, const RecoveryRefusedByEffect&) = default;
};
}  // namespace hold

// Written {"code":"recovery_not_applied","node_id":..,"cycle":..,"action_count":..}.
using HoldReason =
    std::variant<hold::ExecutionUnresolved, hold::RecoveryNotApplied, hold::RecoveryUnsupported, hold::RecoveryRefusedByEffect>;
// Works for any hold, since all four alternatives carry a node_id. The result is a reference, so
// copy the text if it has to outlive the reason passed in.
const std::string& hold_node_id(const HoldReason& reason);

// Unlike a hold, a refusal is a plain record whose "code" is an ordinary enum field and not a
// variant tag. Both shapes still read alike in JSON, for example "code":"gradient_blocked" beside
// "node_id":"n1".
enum class RefusalCode : std::uint8_t { NodeEntryDenied, GradientBlocked };
struct RefusalReason {
  RefusalCode code = RefusalCode::NodeEntryDenied;
  std::string node_id;
  friend bool operator==(const RefusalReason&, const RefusalReason&) = default;
};

namespace event {
// The event structs hold data only. Each needs a place in the MonitorEvent variant, a field record
// and an entry in both name tables at the end of the header.
struct DecompositionStarted { std::string objective; };
struct SubtasksProduced { std::uint64_t count = 0; };
struct SpecsDesigned { std::uint64_t spawn_count = 0; std::uint64_t inline_count = 0; };
struct PlanComposed { std::uint64_t node_count = 0; std::uint64_t edge_count = 0; };
struct NodeStarted { std::string node_id; };
struct NodeCompleted { std::string node_id; };
struct NodeFailed { std::string node_id; std::string error; };
// The default action is AutoApproved, so an event built without setting it logs an approval. The
// zone is written through its own codec instead of an enum table in this header.
struct GradientClassified { std::string node_id; zelk::GradientZone action = zelk::GradientZone::AutoApproved; };
// The cycle number is what links this event to the proposed and applied events of the same cycle,
// which carry no node id.
struct RecoveryStarted { std::uint32_t cycle = 0; std::string node_id; };
// Declared for the table of the event writer; this monitor never appends it.
struct RecoveryCompleted { std::uint32_t cycle = 0; std::uint64_t action_count = 0; };
struct RecoveryProposed { std::uint32_t cycle = 0; std::uint64_t action_count = 0; };
// Applied and held actions are counted apart, so one cycle can report both, such as 2 applied and
// 1 held out of 3.
struct RecoveryApplied { std::uint32_t cycle = 0; std::uint64_t applied_count = 0; std::uint64_t held_count = 0; };
struct NodeSkipped { std::string node_id; };
// The hold is nested as an object under "reason", with its own "code" tag inside the event's
// "type" tag.
struct PlanHeld { HoldReason reason; };
struct PlanRefused { RefusalReason reason; };
struct PlanCompleted { core::JsonText results; };  // node id -> node result
// Here "reason" is plain text, while the held and refused events put an object under the same key,
// so a reader must look at "type" before reading it.
struct PlanFailed { std::string reason; };
// The zone is free text here, unlike the enum in GradientClassified, so the two are not
// interchangeable.
struct BudgetWarning { std::string dimension; double usage_pct = 0.0; std::string zone; };
struct GovernanceCascade { core::Uuid source_agent; std::uint64_t affected_count = 0; std::string trigger; };
// Declared for the table of the event writer; this monitor never appends it.
struct GovernanceHold { core::Uuid held_id; core::Uuid agent_id; std::string node_id; };
// The snapshot is a member of the event itself, so the log entry carries it along with the node
// id.
struct GovernanceContextInjected { std::string node_id; GovernanceSnapshot snapshot; };
}  // namespace event

using MonitorEvent =
    std::variant<event::DecompositionStarted, event::SubtasksProduced, event::SpecsDesigned, event::PlanComposed,
                 event::NodeStarted, event::NodeCompleted, event::NodeFailed, event::GradientClassified,
                 event::RecoveryStarted, event::RecoveryCompleted, event::RecoveryProposed, event::RecoveryApplied,
                 event::NodeSkipped, event::PlanHeld, event::PlanRefused, event::PlanCompleted, event::PlanFailed,
                 event::BudgetWarning, event::GovernanceCascade, event::GovernanceHold,
                 event::GovernanceContextInjected>;

// The outcome rests on the one terminal event, so a new event kind that ends a run has to be
// recognised here too.
bool is_terminal(const MonitorEvent& e) noexcept;
// Writes the event's fields with its tag under "type"; a NodeStarted for n1 carries
// "type":"node_started" and "node_id":"n1".
std::string to_json(const MonitorEvent& e);
// The log as one compact array in log order ("[]" when empty).
std::string events_json(const std::vector<MonitorEvent>& events);

// Holds the plan and the log side by side, which is what the outcome is derived from. Replaying
// needs both: the log says what happened to each node, and the plan says which nodes there are.
struct MonitorResult {
  ComposedPlan plan;
  // Keep these in the order they were appended, because the replay and the JSON array both follow
  // log order.
  std::vector<MonitorEvent> events;
  std::optional<std::string> error;  // none after completion
  std::uint32_t recovery_cycles = 0;
  bool success = false;  // the derived outcome is completed
};

// Says why a log could not be turned into a definite outcome. These codes have no enum table
// below, so their text comes from undetermined_code_name.
enum class UndeterminedCode : std::uint8_t {
  EmptyPlan,
  MissingTerminal,
  ConflictingTerminals,
  InvalidNodeEvidence,
  InvalidOutputEvidence,
  UnappliedRecovery,
};
// A code added to the enum needs its text added in this function, as no table in this header
// covers it.
std::string_view undetermined_code_name(UndeterminedCode code);

namespace outcome {
// The results use the same JSON text type as the PlanCompleted event, and the two counts keep
// skipped nodes apart from completed ones.
struct Completed {
  core::JsonText results;
  std::uint64_t completed_nodes = 0;
  std::uint64_t skipped_nodes = 0;
};
struct Failed { std::string reason; };
struct Refused { RefusalReason reason; };
struct Held { HoldReason reason; };
// An inconsistent log is reported through this alternative as an ordinary value, so callers must
// handle it beside failure, refusal and hold.
struct Undetermined { UndeterminedCode code = UndeterminedCode::MissingTerminal; };
}  // namespace outcome

// Exactly one of the five endings is held at a time, so no separate status field can disagree with
// the data.
struct ExecutionOutcome {
  // Completed has to stay the first alternative, because completed() tests for index 0. A
  // default-constructed outcome holds that first alternative too and would read as completed, so
  // assign the value before using it.
  std::variant<outcome::Completed, outcome::Failed, outcome::Refused, outcome::Held, outcome::Undetermined> value;
  bool completed() const noexcept { return value.index() == 0; }
  // Keys of every object in ascending byte order, e.g.
  // {"completed_nodes":2,"results":{..},"skipped_nodes":0,"status":"completed"}.
  std::string to_json() const;
};

// Needs nothing beyond the result passed in and leaves it unchanged, so it can be run again on the
// same result.
ExecutionOutcome derive_execution_outcome(const MonitorResult& result);
// Takes no success argument, since that flag comes from the derived outcome. The plan and events
// are taken by value, so a caller that is done with them can move them in.
MonitorResult build_monitor_result(ComposedPlan plan, std::vector<MonitorEvent> events, std::optional<std::string> reason,
                                   std::uint32_t recovery_cycles);

}  // namespace rudivir::morvel_agents

// Specialises the enum traits for one enum: #E gives its name, and the alias V lets the entries
// name enumerators without the enum's prefix. EffectState, for example, yields the name
// "EffectState" and an array of two pairs. The macro must be used outside the morvel_agents
// namespace, because the specialisation belongs to rudivir::core.
#define RUDIVIR_MONITOR_ENUM(E, ...)                                         \
  template <>                                                              \
  struct rudivir::core::EnumTraits<rudivir::morvel_agents::E> {            \
    using V = rudivir::morvel_agents::E;                                   \
    static constexpr std::string_view name = #E;                           \
    static constexpr std::array variants{__VA_ARGS__};                     \
  };
// The explicit string_view matters: with a bare literal the pair would deduce a const char*
// member, and the array would have a different element type.
#define RUDIVIR_MONITOR_NAME(v, text) std::pair{V::v, std::string_view(text)}
// A misspelt enumerator fails to compile, but one left out of the list does not, so check the list
// against the enum after a change. The texts are written out, so renaming an enumerator leaves the
// JSON as it was.
RUDIVIR_MONITOR_ENUM(ExecutionHoldCode, RUDIVIR_MONITOR_NAME(ReceiptBindingMismatch, "receipt_binding_mismatch"),
                     RUDIVIR_MONITOR_NAME(FactoryRefused, "factory_refused"),
                     RUDIVIR_MONITOR_NAME(AccountingPending, "accounting_pending"),
                     RUDIVIR_MONITOR_NAME(ExecutionFailed, "execution_failed"),
                     RUDIVIR_MONITOR_NAME(ExecutionUnavailable, "execution_unavailable"),
                     RUDIVIR_MONITOR_NAME(ExecutionRefused, "execution_refused"),
                     RUDIVIR_MONITOR_NAME(ExecutionHeld, "execution_held"))
RUDIVIR_MONITOR_ENUM(EffectState, RUDIVIR_MONITOR_NAME(Applied, "applied"),
                     RUDIVIR_MONITOR_NAME(Unreconciled, "unreconciled"))
RUDIVIR_MONITOR_ENUM(RefusalCode, RUDIVIR_MONITOR_NAME(NodeEntryDenied, "node_entry_denied"),
                     RUDIVIR_MONITOR_NAME(GradientBlocked, "gradient_blocked"))
#undef RUDIVIR_MONITOR_NAME
#undef RUDIVIR_MONITOR_ENUM

#define RUDIVIR_MONITOR_RECORD(NS, T, ...)                                  \
  template <>                                                              \
  struct rudivir::core::RecordTraits<rudivir::morvel_agents::NS T> {       \
    using R = rudivir::morvel_agents::NS T;                                \
    static constexpr std::string_view name = #T;                           \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);           \
  };
RUDIVIR_MONITOR_RECORD(, RefusalReason, field("code", &R::code), field("node_id", &R::node_id))
RUDIVIR_MONITOR_RECORD(hold::, ExecutionUnresolved, field("node_id", &R::node_id), field("reason", &R::reason))
RUDIVIR_MONITOR_RECORD(hold::, RecoveryNotApplied, field("node_id", &R::node_id), field("cycle", &R::cycle),
                       field("action_count", &R::action_count))
RUDIVIR_MONITOR_RECORD(hold::, RecoveryUnsupported, field("node_id", &R::node_id), field("action_kind", &R::action_kind))
RUDIVIR_MONITOR_RECORD(hold::, RecoveryRefusedByEffect, field("node_id", &R::node_id),
                       field("action_kind", &R::action_kind), field("effect", &R::effect))
RUDIVIR_MONITOR_RECORD(event::, DecompositionStarted, field("objective", &R::objective))
RUDIVIR_MONITOR_RECORD(event::, SubtasksProduced, field("count", &R::count))
RUDIVIR_MONITOR_RECORD(event::, SpecsDesigned, field("spawn_count", &R::spawn_count), field("inline_count", &R::inline_count))
RUDIVIR_MONITOR_RECORD(event::, PlanComposed, field("node_count", &R::node_count), field("edge_count", &R::edge_count))
RUDIVIR_MONITOR_RECORD(event::, NodeStarted, field("node_id", &R::node_id))
RUDIVIR_MONITOR_RECORD(event::, NodeCompleted, field("node_id", &R::node_id))
RUDIVIR_MONITOR_RECORD(event::, NodeFailed, field("node_id", &R::node_id), field("error", &R::error))
RUDIVIR_MONITOR_RECORD(event::, GradientClassified, field("node_id", &R::node_id),
                       field_with<rudivir::zelk::GradientZoneCodec>("action", &R::action))
RUDIVIR_MONITOR_RECORD(event::, RecoveryStarted, field("cycle", &R::cycle), field("node_id", &R::node_id))
RUDIVIR_MONITOR_RECORD(event::, RecoveryCompleted, field("cycle", &R::cycle), field("action_count", &R::action_count))
RUDIVIR_MONITOR_RECORD(event::, RecoveryProposed, field("cycle", &R::cycle), field("action_count", &R::action_count))
RUDIVIR_MONITOR_RECORD(event::, RecoveryApplied, field("cycle", &R::cycle), field("applied_count", &R::applied_count),
                       field("held_count", &R::held_count))
RUDIVIR_MONITOR_RECORD(event::, NodeSkipped, field("node_id", &R::node_id))
RUDIVIR_MONITOR_RECORD(event::, PlanHeld, field("reason", &R::reason))
RUDIVIR_MONITOR_RECORD(event::, PlanRefused, field("reason", &R::reason))
RUDIVIR_MONITOR_RECORD(event::, PlanCompleted, field("results", &R::results))
RUDIVIR_MONITOR_RECORD(event::, PlanFailed, field("reason", &R::reason))
RUDIVIR_MONITOR_RECORD(event::, BudgetWarning, field("dimension", &R::dimension), field("usage_pct", &R::usage_pct),
                       field("zone", &R::zone))
RUDIVIR_MONITOR_RECORD(event::, GovernanceCascade,
                       field_with<rudivir::core::UuidString>("source_agent", &R::source_agent),
                       field("affected_count", &R::affected_count), field("trigger", &R::trigger))
RUDIVIR_MONITOR_RECORD(event::, GovernanceHold, field_with<rudivir::core::UuidString>("held_id", &R::held_id),
                       field_with<rudivir::core::UuidString>("agent_id", &R::agent_id), field("node_id", &R::node_id))
RUDIVIR_MONITOR_RECORD(event::, GovernanceContextInjected, field("node_id", &R::node_id),
                       field("snapshot", &R::snapshot))
#undef RUDIVIR_MONITOR_RECORD

template <>
struct rudivir::core::TaggedTraits<rudivir::morvel_agents::HoldReason> {
  static constexpr std::string_view name = "HoldReason";
  // No hold alternative may have a field called "code", or its object would carry that key twice.
  static constexpr std::string_view tag = "code";
  // Entries follow the order of the variant's alternatives: index 1 is RecoveryNotApplied and
  // "recovery_not_applied". Reordering one list without the other would put the wrong code on a
  // hold.
  static constexpr std::array<std::string_view, 4> tags{"execution_unresolved", "recovery_not_applied",
                                                        "recovery_unsupported", "recovery_refused_by_effect"};
  // Same order as the tags above, but with the C++ struct names that the field records also use.
  static constexpr std::array<std::string_view, 4> variant_names{"ExecutionUnresolved", "RecoveryNotApplied",
                                                                 "RecoveryUnsupported", "RecoveryRefusedByEffect"};
};

// Ties the event variant to its JSON form: the tag key, the tag values and the struct names. The
// order of alternatives is the only link between a type and its entries here.
template <>
struct rudivir::core::TaggedTraits<rudivir::morvel_agents::MonitorEvent> {
  static constexpr std::string_view name = "MonitorEvent";
  // None of the event records has a field named "type", and a new event must keep it that way.
  static constexpr std::string_view tag = "type";
  // Index 7, for example, is GradientClassified in the variant and "gradient_classified" here. The
  // two events that are never appended keep their slots at 9 and 19, so removing one means
  // removing it from the variant and both tables. With the size fixed at 21, a forgotten entry
  // compiles and leaves an empty tag at the end, with every tag after the gap shifted by one.
  static constexpr std::array<std::string_view, 21> tags{
      "decomposition_started", "subtasks_produced", "specs_designed",  "plan_composed",   "node_started",
      "node_completed",        "node_failed",       "gradient_classified", "recovery_started", "recovery_completed",
      "recovery_proposed",     "recovery_applied",  "node_skipped",    "plan_held",       "plan_refused",
      "plan_completed",        "plan_failed",       "budget_warning",  "governance_cascade", "governance_hold",
      "governance_context_injected"};
  // Must be edited together with the tags, since both are matched to the variant by position.
  static constexpr std::array<std::string_view, 21> variant_names{
      "DecompositionStarted", "SubtasksProduced", "SpecsDesigned",     "PlanComposed",    "NodeStarted",
      "NodeCompleted",        "NodeFailed",       "GradientClassified", "RecoveryStarted", "RecoveryCompleted",
      "RecoveryProposed",     "RecoveryApplied",  "NodeSkipped",       "PlanHeld",        "PlanRefused",
      "PlanCompleted",        "PlanFailed",       "BudgetWarning",     "GovernanceCascade", "GovernanceHold",
      "GovernanceContextInjected"};
};
