/*
 * Defines how an agent's life cycle is stored as JSON and which state changes are allowed. States,
 * wait reasons and termination reasons are variants whose tag lists serve both the JSON form and
 * label, so transition errors use the same words as the stored text. A change goes through
 * transition_to, which asks check_agent_transition and replaces the state on success. The check
 * looks at the kinds of the two states and ignores the data they carry.
 */
#include "morvel/agent_state.h"

#include <fmt/format.h>

#include "core/record_codecs.h"
#include "morvel/agent_spec.h"
#include "trust_directory/envelope_json.h"

namespace m = rudivir::morvel;

template <>
struct rudivir::core::ExternalTraits<m::WaitReason> {
  static constexpr std::string_view name = "WaitReason";
  // The names stand without their types, so their position ties them to the alternatives of
  // WaitReason; a new alternative needs its name in the same place. Two of the six have a field
  // table below.
  static constexpr std::array<std::string_view, 6> variant_names{
      "ChildAgent", "HumanApproval", "ExternalResource", "DelegationResponse", "HumanApprovalHold",
      "ResourceAvailability"};
};
template <>
struct rudivir::core::RecordTraits<m::wait_reason::DelegationResponse> {
  static constexpr std::string_view name = "DelegationResponse";
  static constexpr auto fields =
      std::make_tuple(field_with<UuidString>("message_id", &m::wait_reason::DelegationResponse::message_id));
};
template <>
struct rudivir::core::RecordTraits<m::wait_reason::HumanApprovalHold> {
  static constexpr std::string_view name = "HumanApprovalHold";
  static constexpr auto fields =
      std::make_tuple(field_with<UuidString>("hold_id", &m::wait_reason::HumanApprovalHold::hold_id));
};

template <>
struct rudivir::core::ExternalTraits<m::TerminationReason> {
  static constexpr std::string_view name = "TerminationReason";
  // Ordered like the alternatives of TerminationReason, by the same positional rule. The three
  // reasons with named fields get their tables next.
  static constexpr std::array<std::string_view, 7> variant_names{
      "Cancelled",         "Timeout",         "ConstraintViolation", "ParentTerminated",
      "EnvelopeViolation", "BudgetExhausted", "ExplicitTermination"};
};
// Has the same keys as the system notice of this name among the agent messages, but it is a
// separate C++ type and so needs its own table.
template <>
struct rudivir::core::RecordTraits<m::termination_reason::EnvelopeViolation> {
  using T = m::termination_reason::EnvelopeViolation;
  static constexpr std::string_view name = "EnvelopeViolation";
  static constexpr auto fields = std::make_tuple(field("dimension", &T::dimension), field("detail", &T::detail));
};
// With its tag around it, this reason reads as an object such as
// {"BudgetExhausted":{"dimension":"actions"}}.
template <>
struct rudivir::core::RecordTraits<m::termination_reason::BudgetExhausted> {
  static constexpr std::string_view name = "BudgetExhausted";
  static constexpr auto fields = std::make_tuple(field("dimension", &m::termination_reason::BudgetExhausted::dimension));
};
template <>
struct rudivir::core::RecordTraits<m::termination_reason::ExplicitTermination> {
  static constexpr std::string_view name = "ExplicitTermination";
  static constexpr auto fields =
      std::make_tuple(field_with<UuidString>("by", &m::termination_reason::ExplicitTermination::by));
};

template <>
struct rudivir::core::ExternalTraits<m::AgentState> {
  static constexpr std::string_view name = "AgentState";
  // These tags are also the words that label returns and that transition errors print. Pending and
  // Running have no field table; the other four carry one field each.
  static constexpr std::array<std::string_view, 6> variant_names{"Pending",   "Running", "Waiting",
                                                                 "Completed", "Failed",  "Terminated"};
};
template <>
struct rudivir::core::RecordTraits<m::agent_state::Waiting> {
  static constexpr std::string_view name = "Waiting";
  static constexpr auto fields = std::make_tuple(field("reason", &m::agent_state::Waiting::reason));
};
template <>
struct rudivir::core::RecordTraits<m::agent_state::Completed> {
  static constexpr std::string_view name = "Completed";
  static constexpr auto fields = std::make_tuple(field("result", &m::agent_state::Completed::result));
};
template <>
struct rudivir::core::RecordTraits<m::agent_state::Failed> {
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields = std::make_tuple(field("error", &m::agent_state::Failed::error));
};
template <>
struct rudivir::core::RecordTraits<m::agent_state::Terminated> {
  static constexpr std::string_view name = "Terminated";
  static constexpr auto fields = std::make_tuple(field("reason", &m::agent_state::Terminated::reason));
};

template <>
struct rudivir::core::RecordTraits<m::AgentInstance> {
  using I = m::AgentInstance;
  static constexpr std::string_view name = "AgentInstance";
  // The entries built with field_default accept a text without their key, so an instance lacking
  // spec_id, active_envelope or effective_max_depth still reads. The depth borrows the count codec
  // of the agent spec, and ids and the creation time use their text codecs.
  static constexpr auto fields = std::make_tuple(
      field_with<UuidString>("instance_id", &I::instance_id), field("agent_card_name", &I::agent_card_name),
      field_default("spec_id", &I::spec_id), field("state", &I::state),
      field_nullable_with<NullOr<UuidString>>("parent_instance_id", &I::parent_instance_id),
      field_nullable("envelope", &I::envelope), field_default("active_envelope", &I::active_envelope),
      field_default_with<NullOr<m::UsizeCodec>>("effective_max_depth", &I::effective_max_depth),
      field_with<DateTimeString>("created_at", &I::created_at));
};

rudivir::core::JsonResult rudivir::core::JsonCodec<m::AgentState>::read(JsonReader& r, m::AgentState& out) {
  return read_external_enum(r, out);
}
void rudivir::core::JsonCodec<m::AgentState>::write(JsonWriter& w, const m::AgentState& v) {
  write_external_enum(w, v);
}
// Stores the state named in the text directly. The transition rules govern changes to a live
// instance, so one saved as Completed loads as Completed without passing through Running.
rudivir::core::JsonResult rudivir::core::JsonCodec<m::AgentInstance>::read(JsonReader& r, m::AgentInstance& out) {
  return read_record(r, out);
}
void rudivir::core::JsonCodec<m::AgentInstance>::write(JsonWriter& w, const m::AgentInstance& v) {
  write_record(w, v);
}

namespace rudivir::morvel {

// Gives the bare tag: a waiting agent is "Waiting" whatever its reason, and the overload for
// WaitReason supplies the detail.
std::string_view label(const AgentState& state) noexcept { return core::variant_name(state); }
std::string_view label(const WaitReason& reason) noexcept { return core::variant_name(reason); }
std::string_view label(const TerminationReason& reason) noexcept { return core::variant_name(reason); }

// These are the three states for which check_agent_transition has no branch. A new final state
// must be added here and left without a branch there, or the two would disagree.
bool is_terminal(const AgentState& state) noexcept {
  return std::holds_alternative<agent_state::Completed>(state) || std::holds_alternative<agent_state::Failed>(state) ||
         std::holds_alternative<agent_state::Terminated>(state);
}

// Example: "invalid state transition from Completed to Running".
std::string AgentTransitionError::to_string() const {
  return fmt::format("invalid state transition from {} to {}", from, to);
}

// Pending may start or be terminated; Running may wait, complete, fail or be terminated; Waiting
// may resume or be terminated. A waiting agent therefore cannot complete directly: it has to
// return to Running first.
std::expected<void, AgentTransitionError> check_agent_transition(const AgentState& from, const AgentState& to) {
  namespace s = agent_state;
  const bool to_terminated = std::holds_alternative<s::Terminated>(to);
  // Starting from false refuses whatever no branch permits, which covers each move out of a final
  // state, even Terminated to Terminated.
  bool allowed = false;
  if (std::holds_alternative<s::Pending>(from)) {
    allowed = std::holds_alternative<s::Running>(to) || to_terminated;
  } else if (std::holds_alternative<s::Running>(from)) {
    allowed = std::holds_alternative<s::Waiting>(to) || std::holds_alternative<s::Completed>(to) ||
              std::holds_alternative<s::Failed>(to) || to_terminated;
  } else if (std::holds_alternative<s::Waiting>(from)) {
    // Waiting to Waiting is refused too, so changing the wait reason takes a step through Running.
    allowed = std::holds_alternative<s::Running>(to) || to_terminated;
  }
  if (allowed) return {};
  // The labels are copied into strings, so the error does not depend on the two states after the
  // return.
  return std::unexpected(AgentTransitionError{std::string(label(from)), std::string(label(to))});
}

// On refusal the error is passed on and the current state stays as it was; `next` is moved in
// after the check because the check still has to read it.
std::expected<void, AgentTransitionError> AgentInstance::transition_to(AgentState next) {
  if (auto checked = check_agent_transition(state, next); !checked) return checked;
  state = std::move(next);
  return {};
}

std::string to_json(const AgentState& state) { return core::record_to_json(state); }
std::string to_json(const AgentInstance& instance) { return core::record_to_json(instance); }

// Reads a state on its own, without the instance around it; malformed text comes back as a
// JsonError value.
std::expected<AgentState, core::JsonError> agent_state_from_json(std::string_view text) {
  return core::record_from_json<AgentState>(text);
}
std::expected<AgentInstance, core::JsonError> agent_instance_from_json(std::string_view text) {
  return core::record_from_json<AgentInstance>(text);
}

}  // namespace rudivir::morvel
