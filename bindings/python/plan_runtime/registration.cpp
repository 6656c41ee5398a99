// The registration step of the plan-execution classes: each class under its name, in
// this order (the order of __all__). The split functions follow in a step of their own.
#include "plan_runtime/allocation_request.h"
#include "plan_runtime/plan_area.h"
#include "registration.h"

namespace rudivir::python {

// Publishes the plan-execution classes on a Python module from one constant table. Each row pairs
// the public name with a function that takes the module and returns the class as a handle; the
// loop walks the rows from top to bottom, obtains the class and adds it under its name at once. A
// new class therefore needs one row, and its place in the table decides when it is registered.
void register_l3_classes(py::module_& module) {
  using namespace plan_area;
  using TypeFn = py::handle (*)(py::module_);
  struct Entry {
    const char* name;
    TypeFn type;
  };
  // The table is built at compile time from string literals and function addresses, so no Python
  // object is touched until the loop runs.
  static constexpr Entry kClasses[] = {
      {"PlanGradient", plan_gradient_type},
      {"DimensionGradient", dimension_gradient_type},
      {"CostEntry", cost_entry_type},
      {"BudgetRemaining", budget_remaining_type},
      {"DimensionUsage", dimension_usage_type},
      {"ReclaimResult", reclaim_result_type},
      {"EnvelopeTracker", envelope_tracker_type},
      {"AllocationRequest", allocation_request_type},
      {"EnvelopeVerdict", envelope_verdict_type},
      {"ScopeProjection", scope_projection_type},
      {"ContextScope", context_scope_type},
      {"MergeResult", merge_result_type},
      {"Priority", priority_type},
      {"EscalationSeverity", escalation_severity_type},
      {"ResourceSnapshot", resource_snapshot_type},
      {"MessageEnvelope", message_envelope_type},
      {"AgentSpec", agent_spec_type},
      {"AgentInstance", agent_instance_type},
      {"Plan", plan_type},
      {"PlanNode", plan_node_type},
      {"PlanEdge", plan_edge_type},
      {"PlanNodeOutput", plan_node_output_type},
      {"GradientClassification", gradient_classification_type},
      {"PlanEvent", plan_event_type},
      {"SuspensionReason", suspension_reason_type},
      {"SuspensionRecord", suspension_record_type},
      {"AgentState", agent_state_type},
      {"PlanState", plan_state_type},
  };
  for (const Entry& entry : kClasses) add_to_module(module, entry.name, entry.type(module));
}

}  // namespace rudivir::python
