/*
 * Turns plan events into externally tagged JSON and back by describing them as data: one table of
 * variant names and one field list per event kind with fields, which the generic helpers in core
 * work from. to_json and plan_event_from_json handle a whole text, while the JsonCodec members let
 * an event sit inside a larger JSON value. The specializations stand above the functions because
 * C++ wants a specialization declared before the first use that would instantiate its template.
 */
#include "morvel/plan_event.h"

#include "core/record_codecs.h"
#include "morvel/agent_spec.h"
#include "zelk/plan_gradient.h"

namespace m = rudivir::morvel;
namespace e = rudivir::morvel::plan_event;
using Zone = rudivir::zelk::GradientZoneCodec;
using Usize = rudivir::morvel::UsizeCodec;

template <>
struct rudivir::core::ExternalTraits<m::PlanEvent> {
  static constexpr std::string_view name = "PlanEvent";
  // Kept in the order of the alternatives of PlanEvent, one name for each: index 5 is NodeHeld in
  // both. An alternative added or moved there needs the same change at the same place here. A list
  // shorter than the array size still compiles and leaves empty names at the end.
  static constexpr std::array<std::string_view, 17> variant_names{
      "NodeReady",     "NodeStarted",       "NodeCompleted", "NodeFailed",    "NodeRetrying",   "NodeHeld",
      "NodeBudgetUndetermined", "NodeBlocked", "NodeSkipped", "NodeFlagged",  "PlanCompleted", "PlanFailed",
      "PlanSuspended", "PlanResumed",       "PlanCancelled", "EnvelopeWarning", "ModificationApplied"};
};

// R stands for the event struct, so a field list can say &R::node_id, and the variadic tail
// restores the commas between fields. Unqualified names such as field are looked up in
// rudivir::core, the namespace the specialization belongs to.
#define RUDIVIR_EVENT_RECORD(T, ...)                            \
  template <>                                                   \
  struct rudivir::core::RecordTraits<e::T> {                    \
    using R = e::T;                                             \
    static constexpr std::string_view name = #T;                \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

// The key strings are spelled out apart from the member names, so renaming a member leaves the
// JSON as it was. Field order counts too: in the array form a value has no key, only its place.
RUDIVIR_EVENT_RECORD(NodeReady, field("node_id", &R::node_id))
RUDIVIR_EVENT_RECORD(NodeStarted, field("node_id", &R::node_id),
                     field_with<UuidString>("instance_id", &R::instance_id))
RUDIVIR_EVENT_RECORD(NodeCompleted, field("node_id", &R::node_id), field("output", &R::output))
RUDIVIR_EVENT_RECORD(NodeFailed, field("node_id", &R::node_id), field("error", &R::error),
                     field("retryable", &R::retryable))
RUDIVIR_EVENT_RECORD(NodeRetrying, field("node_id", &R::node_id), field_with<Usize>("attempt", &R::attempt),
                     field_with<Usize>("max_attempts", &R::max_attempts))
RUDIVIR_EVENT_RECORD(NodeHeld, field("node_id", &R::node_id), field("reason", &R::reason),
                     field_with<Zone>("zone", &R::zone))
RUDIVIR_EVENT_RECORD(NodeBudgetUndetermined, field("node_id", &R::node_id))
RUDIVIR_EVENT_RECORD(NodeBlocked, field("node_id", &R::node_id), field("dimension", &R::dimension),
                     field("detail", &R::detail))
RUDIVIR_EVENT_RECORD(NodeSkipped, field("node_id", &R::node_id), field("reason", &R::reason))
RUDIVIR_EVENT_RECORD(NodeFlagged, field("node_id", &R::node_id), field("reason", &R::reason))
RUDIVIR_EVENT_RECORD(PlanCompleted, field("results", &R::results))
RUDIVIR_EVENT_RECORD(PlanFailed, field("failed_nodes", &R::failed_nodes), field("reason", &R::reason))
RUDIVIR_EVENT_RECORD(EnvelopeWarning, field("node_id", &R::node_id), field("dimension", &R::dimension),
                     field("usage_pct", &R::usage_pct), field_with<Zone>("zone", &R::zone))
RUDIVIR_EVENT_RECORD(ModificationApplied, field("modification_type", &R::modification_type),
                     field_with<DateTimeString>("timestamp", &R::timestamp))
#undef RUDIVIR_EVENT_RECORD

rudivir::core::JsonResult rudivir::core::JsonCodec<m::PlanEvent>::read(JsonReader& r, m::PlanEvent& out) {
  return read_external_enum(r, out);
}
void rudivir::core::JsonCodec<m::PlanEvent>::write(JsonWriter& w, const m::PlanEvent& v) {
  write_external_enum(w, v);
}

namespace rudivir::morvel {

std::string_view kind(const PlanEvent& event) noexcept { return core::variant_name(event); }

// Looks at which alternative is held, not at its contents: an EnvelopeWarning whose zone is Held
// is not critical, while a NodeHeld is critical whatever its zone. A kind added to PlanEvent
// counts as not critical until it is named here.
bool is_governance_critical(const PlanEvent& event) noexcept {
  return std::holds_alternative<e::NodeHeld>(event) || std::holds_alternative<e::NodeBudgetUndetermined>(event) ||
         std::holds_alternative<e::NodeBlocked>(event) || std::holds_alternative<e::PlanFailed>(event);
}

std::string to_json(const PlanEvent& event) { return core::record_to_json(event); }

std::expected<PlanEvent, core::JsonError> plan_event_from_json(std::string_view text) {
  return core::record_from_json<PlanEvent>(text);
}

}  // namespace rudivir::morvel
