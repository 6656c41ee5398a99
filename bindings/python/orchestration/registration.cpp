// The registration step of orchestration planning and governed orchestration: every
// class under its own name, in this order (the order of __all__).
#include "orchestration/gov_area.h"
#include "orchestration/orch_area.h"
#include "orchestration/orch_classes.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

// Fills the given Python module with the orchestration classes by walking one constant table that
// pairs each Python name with a function returning the matching type object. The loop runs the
// rows from top to bottom, calls the row's function with the module and passes the returned handle
// to add_to_module under the row's name. Once the table is done, a separate capsule object is
// attached as a private attribute. Nothing is caught here, so an exception from a row ends the
// registration with the earlier rows already handled and the later rows and the capsule not
// reached.
void register_orchestration(py::module_& module) {
  using TypeFn = py::handle (*)(py::module_);
  // One table row. The compiler cannot check that the name and the function belong together,
  // because every function has the same signature, so a mismatched pair would still build and
  // publish a class under another's name. The name is a bare pointer, which is sound here because
  // the rows use string literals, and those live as long as the program.
  struct Entry {
    const char* name;
    // Returns a py::handle, which holds no reference of its own, so the type object must be kept
    // alive elsewhere at least until add_to_module has used it.
    TypeFn type;
  };
  using namespace orch_area;
  // Row order is registration order, so moving a row changes when its type function is called.
  // Watch the names ending in type: budget_event_type serves OrchBudgetEvent, while
  // budget_event_type_type serves OrchBudgetEventType, and the composed edge pair follows the same
  // pattern. The array takes its size from its rows, so a new class needs only a new row and no
  // count to update.
  static constexpr Entry kClasses[] = {
      {"OrchClearanceLevel", clearance_level_type},
      {"OrchCascadeTrigger", cascade_trigger_type},
      {"OrchAccountabilityOutcome", accountability_outcome_type},
      {"OrchDutyType", duty_type_type},
      {"OrchDerelictionSeverity", dereliction_severity_type},
      {"OrchOrphanType", orphan_type_type},
      {"OrchVacancyAction", vacancy_action_type},
      {"OrchTurnRole", turn_role_type},
      {"OrchOrchestrationDecision", orchestration_decision_type},
      {"OrchEscalationSeverity", escalation_severity_type},
      {"OrchBudgetEventType", budget_event_type_type},
      {"OrchBudgetWarningZone", budget_warning_zone_type},
      {"OrchLifecycleState", lifecycle_state_type},
      {"OrchMcpVerdict", mcp_verdict_type},
      {"OrchTransportPayload", transport_payload_type},
      {"OrchSupervisorConfig", supervisor_config_type},
      {"OrchSupervisorResult", supervisor_result_type},
      {"OrchMonitorConfig", monitor_config_type},
      {"OrchMonitorResult", monitor_result_type},
      {"OrchHistoryConfig", history_config_type},
      {"OrchConversationTurn", conversation_turn_type},
      {"OrchReasoningRecord", reasoning_record_type},
      {"OrchTransportEnvelope", transport_envelope_type},
      {"OrchAccountabilityRecord", accountability_record_type},
      {"OrchDimensionSnapshot", dimension_snapshot_type},
      {"OrchBudgetSnapshot", budget_snapshot_type},
      {"OrchBudgetEvent", budget_event_type},
      {"OrchHeldAction", held_action_type},
      {"OrchBypassRecord", bypass_record_type},
      {"OrchRejectionRecord", rejection_record_type},
      {"OrchCascadeEvent", cascade_event_type},
      {"OrchVacancyEvent", vacancy_event_type},
      {"OrchDerelictionWarning", dereliction_warning_type},
      {"OrchDerelictionConfig", dereliction_config_type},
      {"OrchBudgetWarning", budget_warning_type},
      {"OrchBudgetWarningConfig", budget_warning_config_type},
      {"OrchToolPolicy", tool_policy_type},
      {"OrchAgentContext", agent_context_type},
      {"OrchGovernanceSnapshot", governance_snapshot_type},
      {"OrchAgentRecord", agent_record_type},
      {"OrchAuditRecord", audit_record_type},
      {"OrchAuditEventType", audit_event_type_type},
      {"OrchAccountabilityTracker", accountability_tracker_type},
      {"OrchClearanceEnforcer", clearance_enforcer_type},
      {"OrchDerelictionDetector", dereliction_detector_type},
      {"OrchGovernanceBudgetTracker", budget_tracker_type},
      {"OrchBypassManager", bypass_manager_type},
      {"OrchVacancyManager", vacancy_manager_type},
      {"OrchCascadeManager", cascade_manager_type},
      {"OrchAuditTrail", audit_trail_type},
      {"OrchReasoningStore", reasoning_store_type},
      {"OrchTraceEmitter", trace_emitter_type},
      {"OrchMessageTransport", message_transport_type},
      {"OrchZelkMcpBridge", zelk_mcp_bridge_type},
      {"OrchGovernedSupervisor", governed_supervisor_type},
      {"OrchPlanMonitor", plan_monitor_type},
      {"OrchGovernanceHooks", governance_hooks_type},
      {"OrchConversationHistory", conversation_history_type},
      {"OrchAgentLifecycleManager", lifecycle_manager_type},
      {"OrchZelkEngineConfig", zelk_engine_config_type},
      {"OrchDelegateResult", delegate_result_type},
      {"OrchZelkEngine", zelk_engine_type},
      {"OrchTaodResultWire", taod_result_wire_type},
      {"OrchCallerEventWire", caller_event_wire_type},
      {"OrchSubtask", subtask_type},
      {"OrchDiagnosisCategory", diagnosis_category_type},
      {"OrchRecoveryStrategy", recovery_strategy_type},
      {"OrchDiagnosis", diagnosis_type},
      {"OrchAgentCapability", agent_capability_type},
      {"OrchSpawnPolicyConfig", spawn_policy_config_type},
      {"OrchDesignedAgentSpec", designed_agent_spec_type},
      {"OrchCapabilityMatcher", capability_matcher_type},
      {"OrchClarificationMessage", clarification_message_type},
      {"OrchEscalationAction", escalation_action_type},
      {"OrchEscalationMessage", escalation_message_type},
      {"OrchDelegationPriority", delegation_priority_type},
      {"OrchDelegationMessage", delegation_message_type},
      {"OrchDelegationResult", delegation_result_type},
      {"OrchComposedEdgeType", composed_edge_type_type},
      {"OrchComposedEdge", composed_edge_type},
      {"OrchComposedNode", composed_node_type},
      {"OrchComposedPlan", composed_plan_type},
      {"OrchRecompositionAction", recomposition_action_type},
      {"OrchRecompositionResult", recomposition_result_type},
      {"OrchSummarizerConfig", summarizer_config_type},
      {"OrchSummarizedContext", summarized_context_type},
      {"OrchInjectionMethod", injection_method_type},
      {"OrchInjectionResult", injection_result_type},
      {"OrchContextInjector", context_injector_type},
      {"OrchBudgetPolicy", budget_policy_type},
      {"OrchChildAllocation", child_allocation_type},
      {"OrchEnvelopeAllocator", envelope_allocator_type},
      {"OrchStructuredRequest", structured_request_type},
      {"OrchResearchResult", research_result_type},
      {"OrchL3VerdictSource", l3_verdict_source_type},
      {"OrchL3LayerResult", l3_layer_result_type},
      {"OrchL3Verdict", l3_verdict_type},
      {"OrchBudgetEvaluator", budget_evaluator_type},
  };
  // Visits the rows by reference in table order; the first pass handles OrchClearanceLevel and the
  // last OrchBudgetEvaluator.
  for (const Entry& entry : kClasses) {
    // The type function runs before add_to_module, since its result is an argument. For the first
    // row, clearance_level_type(module) yields the handle that is then added as
    // OrchClearanceLevel.
    add_to_module(module, entry.name, entry.type(module));
  }
  // Set directly on the module instead of through the table, as this is not one of the named
  // classes. Code that looks the object up depends on this exact attribute string, and the
  // assignment replaces any earlier attribute of that name.
  module.attr("_orchestration_testing_capi") = orchestration_testing_capsule();
}

}  // namespace rudivir::python
