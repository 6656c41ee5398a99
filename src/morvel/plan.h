// Plans of the plan-execution runtime: a graph of agent tasks (nodes, each with the
// AgentSpec of the agent that runs it) joined by dependency edges, bounded by a
// constraint envelope and steered by a plan gradient; the plan and node lifecycles
// with the legal plan state changes; the suspension record that keeps the execution
// frontier of a suspended plan; and the JSON forms of all of them.
//
// Reading checks form only: edges may name missing nodes, a key of "nodes" need not
// equal the node's "node_id" (validate_plan_dag checks the graph). Unknown keys are
// skipped everywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "core/record.h"
#include "core/record_variant.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "morvel/agent_spec.h"
#include "trust_directory/envelope.h"
#include "zelk/plan_gradient.h"

namespace rudivir::morvel {

// ---- suspension --------------------------------------------------------------

namespace suspension_reason {
struct HumanApprovalGate {
  std::string held_node;
  std::string reason;
  friend bool operator==(const HumanApprovalGate&, const HumanApprovalGate&) = default;
};
struct CircuitBreakerTripped {
  std::string breaker_id;
  std::string triggering_node;
  friend bool operator==(const CircuitBreakerTripped&, const CircuitBreakerTripped&) = default;
};
struct BudgetExceeded {
  std::string dimension;
  double usage_pct = 0.0;  // finite (make_budget_exceeded)
  std::string triggering_node;
  friend bool operator==(const BudgetExceeded&, const BudgetExceeded&) = default;
};
struct ExplicitCancellation {
  std::string reason;
  std::string resume_hint;
  friend bool operator==(const ExplicitCancellation&, const ExplicitCancellation&) = default;
};
}  // namespace suspension_reason

// Written {"kind":"budget_exceeded","dimension":...,"usage_pct":92.5,...}; read from
// such an object (the tag anywhere) or ["budget_exceeded", fields...].
using SuspensionReason =
    std::variant<suspension_reason::HumanApprovalGate, suspension_reason::CircuitBreakerTripped,
                 suspension_reason::BudgetExceeded, suspension_reason::ExplicitCancellation>;

// A non-finite usage could not be read back once written, so it is refused here:
// "usage_pct must be finite".
std::expected<SuspensionReason, std::string> make_budget_exceeded(std::string dimension, double usage_pct,
                                                                  std::string triggering_node);

struct SuspensionRecord {
  SuspensionReason reason;
  core::Timestamp suspended_at;
  std::vector<std::string> running_nodes;
  std::vector<std::string> ready_nodes;
  std::vector<std::string> pending_nodes;
  // Opaque to the plan; written null when absent.
  std::optional<core::JsonText> resume_context;
  friend bool operator==(const SuspensionRecord&, const SuspensionRecord&) = default;
};

// ---- plan and node states ------------------------------------------------------

namespace plan_state {
struct Draft : core::UnitVariant {};
struct Validated : core::UnitVariant {};
struct Executing : core::UnitVariant {};
struct Completed {
  std::map<std::string, core::JsonText, std::less<>> results;
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  std::vector<std::string> failed_nodes;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Suspended : core::UnitVariant {};
struct Cancelled : core::UnitVariant {};
}  // namespace plan_state

// Completed, Failed and Cancelled are terminal.
using PlanState = std::variant<plan_state::Draft, plan_state::Validated, plan_state::Executing, plan_state::Completed,
                               plan_state::Failed, plan_state::Suspended, plan_state::Cancelled>;

namespace node_state {
struct Pending : core::UnitVariant {};
struct Ready : core::UnitVariant {};
struct Running : core::UnitVariant {};
struct Completed {
  core::JsonText output;
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Skipped {
  std::string reason;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};
}  // namespace node_state

// Completed, Failed and Skipped are terminal.
using PlanNodeState = std::variant<node_state::Pending, node_state::Ready, node_state::Running, node_state::Completed,
                                   node_state::Failed, node_state::Skipped>;

std::string_view label(const PlanState& state) noexcept;
std::string_view label(const PlanNodeState& state) noexcept;
bool is_terminal(const PlanState& state) noexcept;
bool is_terminal(const PlanNodeState& state) noexcept;

// A refused change: "invalid plan state transition from {from} to {to}".
struct PlanTransitionError {
  std::string from;
  std::string to;
  std::string to_string() const;
};

// Draft -> Draft | Validated; Validated -> Draft | Executing; Executing -> Completed |
// Failed | Suspended | Cancelled; Suspended -> Executing | Cancelled; nothing else.
std::expected<void, PlanTransitionError> check_plan_transition(const PlanState& from, const PlanState& to);
inline bool can_transition_to(const PlanState& from, const PlanState& to) {
  return check_plan_transition(from, to).has_value();
}

// ---- graph ---------------------------------------------------------------------

enum class EdgeType : std::uint8_t { DataDependency = 0, CompletionDependency = 1, CoStart = 2 };

struct PlanEdge {
  std::string from;
  std::string to;
  EdgeType edge_type = EdgeType::DataDependency;
  friend bool operator==(const PlanEdge&, const PlanEdge&) = default;
};

// Input k of a node is output `output_key` of node `source_node`.
struct PlanNodeOutput {
  std::string source_node;
  std::string output_key;
  friend bool operator==(const PlanNodeOutput&, const PlanNodeOutput&) = default;
};

struct PlanNode {
  std::string node_id;
  AgentSpec agent_spec;
  std::map<std::string, PlanNodeOutput, std::less<>> input_mapping;
  PlanNodeState state;
  std::optional<core::Uuid> instance_id;
  bool optional = false;
  std::uint64_t retry_count = 0;
  friend bool operator==(const PlanNode&, const PlanNode&) = default;
};

// "duplicate node ID: {}".
struct PlanError {
  std::string node_id;
  std::string to_string() const;
};

struct Plan {
  core::Uuid plan_id;
  std::string name;
  trust_directory::ConstraintEnvelope envelope;
  zelk::PlanGradient gradient;
  std::map<std::string, PlanNode, std::less<>> nodes;
  std::vector<PlanEdge> edges;  // insertion order; duplicates and dangling ends allowed
  PlanState state;
  core::Timestamp created_at;
  core::Timestamp modified_at;  // the last node or edge addition
  std::optional<SuspensionRecord> suspension;

  // Stores the node under its id and stamps modified_at; a taken id is refused and the
  // plan stays as it was.
  std::expected<void, PlanError> add_node(PlanNode node);
  // Appends unchecked and stamps modified_at.
  void add_edge(PlanEdge edge);

  friend bool operator==(const Plan&, const Plan&) = default;
};

// The frontier of `plan` now: Running, Ready and Pending node ids, each list in byte
// order; no resume context. The plan is not changed.
SuspensionRecord capture_suspension(SuspensionReason reason, const Plan& plan);

std::string to_json(const SuspensionReason& reason);
std::string to_json(const SuspensionRecord& record);
std::string to_json(const PlanState& state);
std::string to_json(const PlanNodeState& state);
std::string to_json(const PlanEdge& edge);
std::string to_json(const PlanNode& node);
std::string to_json(const Plan& plan);
std::expected<SuspensionReason, core::JsonError> suspension_reason_from_json(std::string_view text);
std::expected<SuspensionRecord, core::JsonError> suspension_record_from_json(std::string_view text);
std::expected<PlanState, core::JsonError> plan_state_from_json(std::string_view text);
std::expected<PlanNodeState, core::JsonError> plan_node_state_from_json(std::string_view text);
std::expected<PlanEdge, core::JsonError> plan_edge_from_json(std::string_view text);
std::expected<PlanNode, core::JsonError> plan_node_from_json(std::string_view text);
std::expected<Plan, core::JsonError> plan_from_json(std::string_view text);

}  // namespace rudivir::morvel

// The tag and its texts; the fields are read where the plan records are (plan.cpp).
template <>
struct rudivir::core::TaggedTraits<rudivir::morvel::SuspensionReason> {
  static constexpr std::string_view name = "SuspensionReason";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> tags{"human_approval_gate", "circuit_breaker_tripped",
                                                        "budget_exceeded", "explicit_cancellation"};
  static constexpr std::array<std::string_view, 4> variant_names{"HumanApprovalGate", "CircuitBreakerTripped",
                                                                 "BudgetExceeded", "ExplicitCancellation"};
};

#define RUDIVIR_MORVEL_PLAN_CODEC(T)                        \
  template <>                                               \
  struct rudivir::core::JsonCodec<T> {                      \
    static JsonResult read(JsonReader& r, T& out);          \
    static void write(JsonWriter& w, const T& v);           \
  }
RUDIVIR_MORVEL_PLAN_CODEC(rudivir::morvel::SuspensionRecord);
RUDIVIR_MORVEL_PLAN_CODEC(rudivir::morvel::PlanState);
RUDIVIR_MORVEL_PLAN_CODEC(rudivir::morvel::PlanNodeState);
RUDIVIR_MORVEL_PLAN_CODEC(rudivir::morvel::PlanEdge);
RUDIVIR_MORVEL_PLAN_CODEC(rudivir::morvel::PlanNode);
RUDIVIR_MORVEL_PLAN_CODEC(rudivir::morvel::Plan);
#undef RUDIVIR_MORVEL_PLAN_CODEC
