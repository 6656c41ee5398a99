/*
 * Gives plans, their states and their suspension records a JSON form, and holds the rules for
 * building a plan and changing its state. The traits come first: they tie JSON keys and variant
 * names to members, and the core templates do the reading and writing from them, so editing a
 * trait changes the stored format. They have to stand above the codec macros and functions that
 * use them. The plan functions below work on plain values without any lock. check_plan_transition
 * only judges a change and capture_suspension only returns a record; storing the new state or the
 * record in the plan is left to the caller.
 */
#include "morvel/plan.h"

#include <fmt/format.h>

#include <cmath>

#include "core/record_codecs.h"
#include "trust_directory/envelope_json.h"

namespace m = rudivir::morvel;

// ---- suspension ----------------------------------------------------------------

template <>
struct rudivir::core::RecordTraits<m::suspension_reason::HumanApprovalGate> {
  using T = m::suspension_reason::HumanApprovalGate;
  static constexpr std::string_view name = "HumanApprovalGate";
  // Only the fields are listed here. The "kind" text that goes with them, "human_approval_gate",
  // stands in TaggedTraits in the header.
  static constexpr auto fields = std::make_tuple(field("held_node", &T::held_node), field("reason", &T::reason));
};
template <>
struct rudivir::core::RecordTraits<m::suspension_reason::CircuitBreakerTripped> {
  using T = m::suspension_reason::CircuitBreakerTripped;
  static constexpr std::string_view name = "CircuitBreakerTripped";
  static constexpr auto fields =
      std::make_tuple(field("breaker_id", &T::breaker_id), field("triggering_node", &T::triggering_node));
};
template <>
struct rudivir::core::RecordTraits<m::suspension_reason::BudgetExceeded> {
  using T = m::suspension_reason::BudgetExceeded;
  static constexpr std::string_view name = "BudgetExceeded";
  // The order counts as well as the keys, because a reason can also be read from an array:
  // ["budget_exceeded", "tokens", 92.5, "n3"] fills dimension, usage_pct and triggering_node in
  // turn.
  static constexpr auto fields = std::make_tuple(field("dimension", &T::dimension), field("usage_pct", &T::usage_pct),
                                                 field("triggering_node", &T::triggering_node));
};
template <>
struct rudivir::core::RecordTraits<m::suspension_reason::ExplicitCancellation> {
  using T = m::suspension_reason::ExplicitCancellation;
  static constexpr std::string_view name = "ExplicitCancellation";
  static constexpr auto fields = std::make_tuple(field("reason", &T::reason), field("resume_hint", &T::resume_hint));
};

template <>
struct rudivir::core::RecordTraits<m::SuspensionRecord> {
  using R = m::SuspensionRecord;
  static constexpr std::string_view name = "SuspensionRecord";
  // The timestamp goes through a codec of its own because it is carried as date-time text. The
  // three node lists are plain arrays of ids.
  static constexpr auto fields = std::make_tuple(
      field("reason", &R::reason), field_with<DateTimeString>("suspended_at", &R::suspended_at),
      field("running_nodes", &R::running_nodes), field("ready_nodes", &R::ready_nodes),
      field("pending_nodes", &R::pending_nodes), field_default_nullable("resume_context", &R::resume_context));
};

// ---- states ----------------------------------------------------------------------

template <>
struct rudivir::core::ExternalTraits<m::PlanState> {
  static constexpr std::string_view name = "PlanState";
  // The names must stand in the order of the alternatives of the PlanState variant: index 3 is
  // Completed in both. Swapping two entries would still compile but would mislabel states.
  // Renaming one changes the stored JSON as well as the text from label.
  static constexpr std::array<std::string_view, 7> variant_names{"Draft",  "Validated", "Executing", "Completed",
                                                                 "Failed", "Suspended", "Cancelled"};
};
template <>
struct rudivir::core::RecordTraits<m::plan_state::Completed> {
  static constexpr std::string_view name = "Completed";
  // Completed and Failed are the plan states with data, so they have field lists; the other five
  // are unit variants without fields.
  static constexpr auto fields = std::make_tuple(field("results", &m::plan_state::Completed::results));
};
template <>
struct rudivir::core::RecordTraits<m::plan_state::Failed> {
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields = std::make_tuple(field("failed_nodes", &m::plan_state::Failed::failed_nodes));
};

template <>
struct rudivir::core::ExternalTraits<m::PlanNodeState> {
  static constexpr std::string_view name = "PlanNodeState";
  // The same order rule holds here against PlanNodeState. A node at work is "Running", whereas a
  // plan at work is "Executing".
  static constexpr std::array<std::string_view, 6> variant_names{"Pending",   "Ready",  "Running",
                                                                 "Completed", "Failed", "Skipped"};
};
template <>
struct rudivir::core::RecordTraits<m::node_state::Completed> {
  static constexpr std::string_view name = "Completed";
  static constexpr auto fields = std::make_tuple(field("output", &m::node_state::Completed::output));
};
template <>
struct rudivir::core::RecordTraits<m::node_state::Failed> {
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields = std::make_tuple(field("error", &m::node_state::Failed::error));
};
template <>
struct rudivir::core::RecordTraits<m::node_state::Skipped> {
  static constexpr std::string_view name = "Skipped";
  static constexpr auto fields = std::make_tuple(field("reason", &m::node_state::Skipped::reason));
};

// ---- graph -------------------------------------------------------------------------

template <>
struct rudivir::core::EnumTraits<m::EdgeType> {
  using E = m::EdgeType;
  static constexpr std::string_view name = "EdgeType";
  // Each value is paired with its text, so unlike the name arrays above this list does not depend
  // on the order of the enum.
  static constexpr std::array variants{std::pair{E::DataDependency, std::string_view("DataDependency")},
                                       std::pair{E::CompletionDependency, std::string_view("CompletionDependency")},
                                       std::pair{E::CoStart, std::string_view("CoStart")}};
};
template <>
struct rudivir::core::RecordTraits<m::PlanEdge> {
  using E = m::PlanEdge;
  static constexpr std::string_view name = "PlanEdge";
  static constexpr auto fields =
      std::make_tuple(field("from", &E::from), field("to", &E::to), field("edge_type", &E::edge_type));
};
template <>
struct rudivir::core::RecordTraits<m::PlanNodeOutput> {
  using O = m::PlanNodeOutput;
  static constexpr std::string_view name = "PlanNodeOutput";
  static constexpr auto fields =
      std::make_tuple(field("source_node", &O::source_node), field("output_key", &O::output_key));
};
template <>
struct rudivir::core::RecordTraits<m::PlanNode> {
  using N = m::PlanNode;
  static constexpr std::string_view name = "PlanNode";
  // input_mapping becomes an object keyed by input name, such as "text" mapped to
  // {"source_node":"a","output_key":"summary"}. An instance_id is UUID text, or null while the
  // node has none.
  static constexpr auto fields = std::make_tuple(
      field("node_id", &N::node_id), field("agent_spec", &N::agent_spec), field("input_mapping", &N::input_mapping),
      field("state", &N::state), field_nullable_with<NullOr<UuidString>>("instance_id", &N::instance_id),
      field("optional", &N::optional), field_with<m::UsizeCodec>("retry_count", &N::retry_count));
};
template <>
struct rudivir::core::RecordTraits<m::Plan> {
  using P = m::Plan;
  static constexpr std::string_view name = "Plan";
  // A node's id is written twice, as its key in "nodes" and as "node_id" inside it. Code that
  // changes one must change the other.
  static constexpr auto fields = std::make_tuple(
      field_with<UuidString>("plan_id", &P::plan_id), field("name", &P::name), field("envelope", &P::envelope),
      field("gradient", &P::gradient), field("nodes", &P::nodes), field("edges", &P::edges), field("state", &P::state),
      field_with<DateTimeString>("created_at", &P::created_at),
      field_with<DateTimeString>("modified_at", &P::modified_at),
      field_default_nullable("suspension", &P::suspension));
};

// Defines the two members that the header declares for T. The templates are thus expanded in this
// source file, and users of the header need only the declarations.
#define RUDIVIR_RECORD_CODEC(T)                                                                      \
  rudivir::core::JsonResult rudivir::core::JsonCodec<T>::read(JsonReader& r, T& out) {               \
    return read_record(r, out);                                                                      \
  }                                                                                                  \
  void rudivir::core::JsonCodec<T>::write(JsonWriter& w, const T& v) { write_record(w, v); }
// The counterpart for state variants, which are read and written through ExternalTraits and the
// names listed there.
#define RUDIVIR_EXTERNAL_CODEC(T)                                                                    \
  rudivir::core::JsonResult rudivir::core::JsonCodec<T>::read(JsonReader& r, T& out) {               \
    return read_external_enum(r, out);                                                               \
  }                                                                                                  \
  void rudivir::core::JsonCodec<T>::write(JsonWriter& w, const T& v) { write_external_enum(w, v); }

// These six match the six codec declarations in the header; one declared there but left out here
// fails to link once it is used. SuspensionReason, EdgeType and PlanNodeOutput have traits but no
// declared codec, so they need no line.
RUDIVIR_RECORD_CODEC(m::SuspensionRecord)
RUDIVIR_RECORD_CODEC(m::PlanEdge)
RUDIVIR_RECORD_CODEC(m::PlanNode)
RUDIVIR_RECORD_CODEC(m::Plan)
RUDIVIR_EXTERNAL_CODEC(m::PlanState)
RUDIVIR_EXTERNAL_CODEC(m::PlanNodeState)
#undef RUDIVIR_RECORD_CODEC
#undef RUDIVIR_EXTERNAL_CODEC

namespace rudivir::morvel {

std::expected<SuspensionReason, std::string> make_budget_exceeded(std::string dimension, double usage_pct,
                                                                  std::string triggering_node) {
  // Refuses NaN and both infinities but sets no range: 130.0 and negative values pass. Use this
  // function rather than filling BudgetExceeded by hand, as the struct itself checks nothing.
  if (!std::isfinite(usage_pct)) return std::unexpected(std::string("usage_pct must be finite"));
  return suspension_reason::BudgetExceeded{std::move(dimension), usage_pct, std::move(triggering_node)};
}

// The text comes from the static names in the traits, so the view stays valid after the state is
// gone.
std::string_view label(const PlanState& state) noexcept { return core::variant_name(state); }
std::string_view label(const PlanNodeState& state) noexcept { return core::variant_name(state); }

// Suspended is not terminal, since such a plan can run again. The three states named here are also
// the ones with no branch in check_plan_transition; a new terminal state needs both places to
// agree.
bool is_terminal(const PlanState& state) noexcept {
  return std::holds_alternative<plan_state::Completed>(state) || std::holds_alternative<plan_state::Failed>(state) ||
         std::holds_alternative<plan_state::Cancelled>(state);
}

// A failed node counts as finished whatever its retry_count, which is not looked at here.
bool is_terminal(const PlanNodeState& state) noexcept {
  return std::holds_alternative<node_state::Completed>(state) || std::holds_alternative<node_state::Failed>(state) ||
         std::holds_alternative<node_state::Skipped>(state);
}

std::string PlanTransitionError::to_string() const {
  return fmt::format("invalid plan state transition from {} to {}", from, to);
}

std::expected<void, PlanTransitionError> check_plan_transition(const PlanState& from, const PlanState& to) {
  namespace s = plan_state;
  // The type cannot be deduced from the argument, hence the explicit operator() calls below.
  auto is = [&]<class T>(const PlanState& state) { return std::holds_alternative<T>(state); };
  bool allowed = false;
  // Just the kind of state is compared, not its contents. Draft is the one state that may follow
  // itself; Validated to Validated is refused.
  if (is.operator()<s::Draft>(from)) {
    allowed = is.operator()<s::Draft>(to) || is.operator()<s::Validated>(to);
  } else if (is.operator()<s::Validated>(from)) {
    allowed = is.operator()<s::Draft>(to) || is.operator()<s::Executing>(to);
  } else if (is.operator()<s::Executing>(from)) {
    allowed = is.operator()<s::Completed>(to) || is.operator()<s::Failed>(to) || is.operator()<s::Suspended>(to) ||
              is.operator()<s::Cancelled>(to);
  } else if (is.operator()<s::Suspended>(from)) {
    // A suspended plan cannot complete or fail directly; it has to go back to Executing first.
    allowed = is.operator()<s::Executing>(to) || is.operator()<s::Cancelled>(to);
  }
  if (allowed) return {};
  // Changes out of Completed, Failed or Cancelled match no branch and end here. Completed to Draft
  // gives "invalid plan state transition from Completed to Draft".
  return std::unexpected(PlanTransitionError{std::string(label(from)), std::string(label(to))});
}

std::string PlanError::to_string() const { return fmt::format("duplicate node ID: {}", node_id); }

std::expected<void, PlanError> Plan::add_node(PlanNode node) {
  // Checked before anything is moved or stamped, which is what leaves a refused plan untouched.
  if (nodes.contains(node.node_id)) return std::unexpected(PlanError{node.node_id});
  // The map key needs its own copy, because the node, node_id included, moves into the map's
  // value.
  std::string id = node.node_id;
  nodes.emplace(std::move(id), std::move(node));
  modified_at = core::Timestamp::now();
  return {};
}

// Neither end is looked up, so edges may be added before their nodes.
void Plan::add_edge(PlanEdge edge) {
  edges.push_back(std::move(edge));
  modified_at = core::Timestamp::now();
}

SuspensionRecord capture_suspension(SuspensionReason reason, const Plan& plan) {
  // The lists start empty and are filled below. The resume context also starts empty, for the
  // caller to set if there is one.
  SuspensionRecord record{std::move(reason), core::Timestamp::now(), {}, {}, {}, std::nullopt};
  // The node map iterates in ascending byte order of the ids already.
  for (const auto& [id, node] : plan.nodes) {
    // Finished nodes go into no list. With a Completed, b Running, c Ready and d Pending, the
    // record holds running [b], ready [c] and pending [d]. The ids are the map keys, not the
    // node_id members.
    if (std::holds_alternative<node_state::Running>(node.state)) {
      record.running_nodes.push_back(id);
    } else if (std::holds_alternative<node_state::Ready>(node.state)) {
      record.ready_nodes.push_back(id);
    } else if (std::holds_alternative<node_state::Pending>(node.state)) {
      record.pending_nodes.push_back(id);
    }
  }
  return record;
}

// These overloads let callers write JSON without including the record templates; the readers below
// do the same for the way back.
std::string to_json(const SuspensionReason& reason) { return core::record_to_json(reason); }
std::string to_json(const SuspensionRecord& record) { return core::record_to_json(record); }
std::string to_json(const PlanState& state) { return core::record_to_json(state); }
std::string to_json(const PlanNodeState& state) { return core::record_to_json(state); }
std::string to_json(const PlanEdge& edge) { return core::record_to_json(edge); }
std::string to_json(const PlanNode& node) { return core::record_to_json(node); }
std::string to_json(const Plan& plan) { return core::record_to_json(plan); }

std::expected<SuspensionReason, core::JsonError> suspension_reason_from_json(std::string_view text) {
  return core::record_from_json<SuspensionReason>(text);
}
std::expected<SuspensionRecord, core::JsonError> suspension_record_from_json(std::string_view text) {
  return core::record_from_json<SuspensionRecord>(text);
}
// Any well-formed state is accepted, since there is no earlier state to check a transition
// against.
std::expected<PlanState, core::JsonError> plan_state_from_json(std::string_view text) {
  return core::record_from_json<PlanState>(text);
}
std::expected<PlanNodeState, core::JsonError> plan_node_state_from_json(std::string_view text) {
  return core::record_from_json<PlanNodeState>(text);
}
std::expected<PlanEdge, core::JsonError> plan_edge_from_json(std::string_view text) {
  return core::record_from_json<PlanEdge>(text);
}
std::expected<PlanNode, core::JsonError> plan_node_from_json(std::string_view text) {
  return core::record_from_json<PlanNode>(text);
}
// Members are filled directly, without add_node or add_edge, so modified_at keeps the time from
// the text and is not stamped anew.
std::expected<Plan, core::JsonError> plan_from_json(std::string_view text) {
  return core::record_from_json<Plan>(text);
}

}  // namespace rudivir::morvel
