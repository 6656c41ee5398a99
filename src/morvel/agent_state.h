// Agent instances of the plan-execution runtime and their lifecycle: the state with
// why an agent waits or was terminated, the legal state changes, and the JSON forms
// (externally tagged: "Running", {"Waiting":{"reason":"ChildAgent"}},
// {"Terminated":{"reason":{"BudgetExhausted":{"dimension":"financial"}}}}).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_text.h"
#include "core/record.h"
#include "core/record_variant.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "trust_directory/envelope.h"

namespace rudivir::morvel {

namespace wait_reason {
struct ChildAgent : core::UnitVariant {};
struct HumanApproval : core::UnitVariant {};
struct ExternalResource : core::UnitVariant {};
struct DelegationResponse {
  core::Uuid message_id;
  friend bool operator==(const DelegationResponse&, const DelegationResponse&) = default;
};
struct HumanApprovalHold {
  core::Uuid hold_id;
  friend bool operator==(const HumanApprovalHold&, const HumanApprovalHold&) = default;
};
struct ResourceAvailability : core::UnitVariant {};
}  // namespace wait_reason

using WaitReason = std::variant<wait_reason::ChildAgent, wait_reason::HumanApproval, wait_reason::ExternalResource,
                                wait_reason::DelegationResponse, wait_reason::HumanApprovalHold,
                                wait_reason::ResourceAvailability>;

namespace termination_reason {
struct Cancelled : core::UnitVariant {};
struct Timeout : core::UnitVariant {};
struct ConstraintViolation : core::UnitVariant {};
struct ParentTerminated : core::UnitVariant {};
struct EnvelopeViolation {
  std::string dimension;
  std::string detail;
  friend bool operator==(const EnvelopeViolation&, const EnvelopeViolation&) = default;
};
struct BudgetExhausted {
  std::string dimension;
  friend bool operator==(const BudgetExhausted&, const BudgetExhausted&) = default;
};
struct ExplicitTermination {
  core::Uuid by;
  friend bool operator==(const ExplicitTermination&, const ExplicitTermination&) = default;
};
}  // namespace termination_reason

using TerminationReason =
    std::variant<termination_reason::Cancelled, termination_reason::Timeout, termination_reason::ConstraintViolation,
                 termination_reason::ParentTerminated, termination_reason::EnvelopeViolation,
                 termination_reason::BudgetExhausted, termination_reason::ExplicitTermination>;

namespace agent_state {
struct Pending : core::UnitVariant {};
struct Running : core::UnitVariant {};
struct Waiting {
  WaitReason reason;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Completed {
  core::JsonText result;
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Terminated {
  TerminationReason reason;
  friend bool operator==(const Terminated&, const Terminated&) = default;
};
}  // namespace agent_state

// Completed, Failed and Terminated are terminal; a new instance is Pending.
using AgentState = std::variant<agent_state::Pending, agent_state::Running, agent_state::Waiting,
                                agent_state::Completed, agent_state::Failed, agent_state::Terminated>;

// The variant names: "Pending" ... "Terminated", "ChildAgent" ..., "Cancelled" ....
std::string_view label(const AgentState& state) noexcept;
std::string_view label(const WaitReason& reason) noexcept;
std::string_view label(const TerminationReason& reason) noexcept;
bool is_terminal(const AgentState& state) noexcept;

// A refused change: "invalid state transition from {from} to {to}".
struct AgentTransitionError {
  std::string from;
  std::string to;
  std::string to_string() const;
};

// Pending -> Running | Terminated; Running -> Waiting | Completed | Failed | Terminated;
// Waiting -> Running | Terminated; nothing else (a state to itself neither). Payloads
// play no part.
std::expected<void, AgentTransitionError> check_agent_transition(const AgentState& from, const AgentState& to);
inline bool can_transition_to(const AgentState& from, const AgentState& to) {
  return check_agent_transition(from, to).has_value();
}

struct AgentInstance {
  core::Uuid instance_id;
  std::string agent_card_name;
  std::string spec_id;
  AgentState state;
  std::optional<core::Uuid> parent_instance_id;
  // Opaque text carried with the instance; a new instance has none.
  std::optional<std::string> envelope;
  trust_directory::ConstraintEnvelope active_envelope;
  std::optional<std::uint64_t> effective_max_depth;
  core::Timestamp created_at;

  // Replaces the state when the change is legal; otherwise the state stays.
  std::expected<void, AgentTransitionError> transition_to(AgentState next);

  friend bool operator==(const AgentInstance&, const AgentInstance&) = default;
};

std::string to_json(const AgentState& state);
std::string to_json(const AgentInstance& instance);
std::expected<AgentState, core::JsonError> agent_state_from_json(std::string_view text);
std::expected<AgentInstance, core::JsonError> agent_instance_from_json(std::string_view text);

}  // namespace rudivir::morvel

template <>
struct rudivir::core::JsonCodec<rudivir::morvel::AgentState> {
  static JsonResult read(JsonReader& r, rudivir::morvel::AgentState& out);
  static void write(JsonWriter& w, const rudivir::morvel::AgentState& v);
};
template <>
struct rudivir::core::JsonCodec<rudivir::morvel::AgentInstance> {
  static JsonResult read(JsonReader& r, rudivir::morvel::AgentInstance& out);
  static void write(JsonWriter& w, const rudivir::morvel::AgentInstance& v);
};
