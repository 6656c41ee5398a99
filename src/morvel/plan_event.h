// Events the plan-execution runtime emits while it runs a plan, and their JSON form:
// externally tagged, "PlanResumed" for the three kinds without fields and
// {"NodeReady":{"node_id":"a"}} (or {"NodeReady":["a"]}) for the others.
// NodeHeld, NodeBudgetUndetermined, NodeBlocked and PlanFailed are governance-critical:
// a stream of events must deliver them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "core/record.h"
#include "core/record_variant.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "zelk/verdict.h"

namespace rudivir::morvel {

namespace plan_event {
// The first alternative of PlanEvent, so a default-constructed event is a NodeReady with an empty
// node_id.
struct NodeReady {
  std::string node_id;
  friend bool operator==(const NodeReady&, const NodeReady&) = default;
};
struct NodeStarted {
  std::string node_id;
  // Goes through the UuidString codec in JSON, chosen in the field list and not by the member's
  // type.
  core::Uuid instance_id;
  friend bool operator==(const NodeStarted&, const NodeStarted&) = default;
};
struct NodeCompleted {
  std::string node_id;
  core::JsonText output;
  friend bool operator==(const NodeCompleted&, const NodeCompleted&) = default;
};
struct NodeFailed {
  std::string node_id;
  std::string error;
  bool retryable = false;
  friend bool operator==(const NodeFailed&, const NodeFailed&) = default;
};
// Both counters start at 0 and use the UsizeCodec in JSON instead of the default codec for the
// type. A first retry out of two is {"NodeRetrying":{"node_id":"a","attempt":1,"max_attempts":2}}.
struct NodeRetrying {
  std::string node_id;
  std::uint64_t attempt = 0;
  std::uint64_t max_attempts = 0;
  friend bool operator==(const NodeRetrying&, const NodeRetrying&) = default;
};
struct NodeHeld {
  std::string node_id;
  std::string reason;
  // The zelk qualifier matters: morvel/plan_gradient.h declares a GradientZone in the enclosing
  // namespace, which the bare name could find.
  zelk::GradientZone zone = zelk::GradientZone::Held;
  friend bool operator==(const NodeHeld&, const NodeHeld&) = default;
};
// Has the same single member as NodeReady but is governance-critical, so code must tell the two
// apart by type and not by content.
struct NodeBudgetUndetermined {
  std::string node_id;
  friend bool operator==(const NodeBudgetUndetermined&, const NodeBudgetUndetermined&) = default;
};
struct NodeBlocked {
  std::string node_id;
  std::string dimension;
  std::string detail;
  friend bool operator==(const NodeBlocked&, const NodeBlocked&) = default;
};
// Same layout as NodeFlagged; the variant alternative, and the tag in JSON, is all that separates
// a skipped node from a flagged one.
struct NodeSkipped {
  std::string node_id;
  std::string reason;
  friend bool operator==(const NodeSkipped&, const NodeSkipped&) = default;
};
struct NodeFlagged {
  std::string node_id;
  std::string reason;
  friend bool operator==(const NodeFlagged&, const NodeFlagged&) = default;
};
struct PlanCompleted {
  // Holds one result per key and iterates in key order, whatever order the nodes finished in.
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, core::JsonText, std::less<>> results;
  friend bool operator==(const PlanCompleted&, const PlanCompleted&) = default;
};
struct PlanFailed {
  // Equality follows the order of this list: {a, b} and {b, a} make two different events.
  std::vector<std::string> failed_nodes;
  std::string reason;
  friend bool operator==(const PlanFailed&, const PlanFailed&) = default;
};
// The three kinds without fields are separate structs, not aliases of core::UnitVariant, because
// std::holds_alternative needs each type to occur exactly once in the variant. They have no field
// list in plan_event.cpp.
struct PlanSuspended : core::UnitVariant {};
struct PlanResumed : core::UnitVariant {};
struct PlanCancelled : core::UnitVariant {};
struct EnvelopeWarning {
  std::string node_id;
  std::string dimension;
  // The defaulted equality compares this as a double, so a warning holding NaN is not equal even
  // to its own copy.
  double usage_pct = 0.0;
  // Starts as Flagged, where NodeHeld starts as Held; a sender reporting another zone has to set
  // it.
  zelk::GradientZone zone = zelk::GradientZone::Flagged;
  friend bool operator==(const EnvelopeWarning&, const EnvelopeWarning&) = default;
};
struct ModificationApplied {
  std::string modification_type;
  core::Timestamp timestamp;
  friend bool operator==(const ModificationApplied&, const ModificationApplied&) = default;
};
}  // namespace plan_event

using PlanEvent =
    std::variant<plan_event::NodeReady, plan_event::NodeStarted, plan_event::NodeCompleted, plan_event::NodeFailed,
                 plan_event::NodeRetrying, plan_event::NodeHeld, plan_event::NodeBudgetUndetermined,
                 plan_event::NodeBlocked, plan_event::NodeSkipped, plan_event::NodeFlagged, plan_event::PlanCompleted,
                 plan_event::PlanFailed, plan_event::PlanSuspended, plan_event::PlanResumed,
                 plan_event::PlanCancelled, plan_event::EnvelopeWarning, plan_event::ModificationApplied>;

// The variant name: "NodeReady", "PlanCompleted", ...
std::string_view kind(const PlanEvent& event) noexcept;
// NodeHeld, NodeBudgetUndetermined, NodeBlocked and PlanFailed.
bool is_governance_critical(const PlanEvent& event) noexcept;

std::string to_json(const PlanEvent& event);
// Failure is returned as the JsonError in the result, so the caller must test the result before
// using the event.
std::expected<PlanEvent, core::JsonError> plan_event_from_json(std::string_view text);

}  // namespace rudivir::morvel

// Declared in the header so that code including it picks this specialization over the primary
// template. The bodies stay in plan_event.cpp, the one place that sees the name table and field
// lists.
template <>
struct rudivir::core::JsonCodec<rudivir::morvel::PlanEvent> {
  static JsonResult read(JsonReader& r, rudivir::morvel::PlanEvent& out);
  static void write(JsonWriter& w, const rudivir::morvel::PlanEvent& v);
};
