// The registration step of orchestration planning and governed orchestration: every
// class under its own name, in this order (the order of __all__). The classes of governed
// orchestration are added by their own files; until a class exists its entry is empty and
// skipped, so the order of the others holds.
#include "orchestration/orch_area.h"
#include "orchestration/orch_classes.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_orchestration(py::module_& module) {
  using TypeFn = py::handle (*)(py::module_);
  struct Entry {
    const char* name;
    TypeFn type;
  };
  using namespace orch_area;
  static constexpr Entry kClasses[] = {
      {"OrchClearanceLevel", nullptr},
      {"OrchCascadeTrigger", nullptr},
      {"OrchAccountabilityOutcome", nullptr},
      {"OrchDutyType", nullptr},
      {"OrchDerelictionSeverity", nullptr},
      {"OrchOrphanType", nullptr},
      {"OrchVacancyAction", nullptr},
      {"OrchTurnRole", turn_role_type},
      {"OrchOrchestrationDecision", orchestration_decision_type},
      {"OrchEscalationSeverity", escalation_severity_type},
      {"OrchBudgetEventType", nullptr},
      {"OrchBudgetWarningZone", nullptr},
      {"OrchLifecycleState", lifecycle_state_type},
      {"OrchMcpVerdict", nullptr},
      {"OrchTransportPayload", transport_payload_type},
      {"OrchSupervisorConfig", nullptr},
      {"OrchSupervisorResult", nullptr},
      {"OrchMonitorConfig", monitor_config_type},
      {"OrchMonitorResult", monitor_result_type},
      {"OrchHistoryConfig", history_config_type},
      {"OrchConversationTurn", conversation_turn_type},
      {"OrchReasoningRecord", reasoning_record_type},
      {"OrchTransportEnvelope", transport_envelope_type},
      {"OrchAccountabilityRecord", nullptr},
      {"OrchDimensionSnapshot", nullptr},
      {"OrchBudgetSnapshot", nullptr},
      {"OrchBudgetEvent", nullptr},
      {"OrchHeldAction", nullptr},
      {"OrchBypassRecord", nullptr},
      {"OrchRejectionRecord", rejection_record_type},
      {"OrchCascadeEvent", nullptr},
      {"OrchVacancyEvent", nullptr},
      {"OrchDerelictionWarning", nullptr},
      {"OrchDerelictionConfig", nullptr},
      {"OrchBudgetWarning", nullptr},
      {"OrchBudgetWarningConfig", nullptr},
      {"OrchToolPolicy", nullptr},
      {"OrchAgentContext", agent_context_type},
      {"OrchGovernanceSnapshot", nullptr},
      {"OrchAgentRecord", agent_record_type},
      {"OrchAuditRecord", nullptr},
      {"OrchAuditEventType", nullptr},
      {"OrchAccountabilityTracker", nullptr},
      {"OrchClearanceEnforcer", nullptr},
      {"OrchDerelictionDetector", nullptr},
      {"OrchGovernanceBudgetTracker", nullptr},
      {"OrchBypassManager", nullptr},
      {"OrchVacancyManager", nullptr},
      {"OrchCascadeManager", nullptr},
      {"OrchAuditTrail", nullptr},
      {"OrchReasoningStore", reasoning_store_type},
      {"OrchTraceEmitter", trace_emitter_type},
      {"OrchMessageTransport", message_transport_type},
      {"OrchZelkMcpBridge", nullptr},
      {"OrchGovernedSupervisor", nullptr},
      {"OrchPlanMonitor", plan_monitor_type},
      {"OrchGovernanceHooks", nullptr},
      {"OrchConversationHistory", conversation_history_type},
      {"OrchAgentLifecycleManager", lifecycle_manager_type},
      {"OrchZelkEngineConfig", nullptr},
      {"OrchDelegateResult", delegate_result_type},
      {"OrchZelkEngine", nullptr},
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
      {"OrchBudgetPolicy", nullptr},
      {"OrchChildAllocation", child_allocation_type},
      {"OrchEnvelopeAllocator", envelope_allocator_type},
      {"OrchStructuredRequest", structured_request_type},
      {"OrchResearchResult", research_result_type},
      {"OrchL3VerdictSource", nullptr},
      {"OrchL3LayerResult", nullptr},
      {"OrchL3Verdict", nullptr},
      {"OrchBudgetEvaluator", nullptr},
  };
  for (const Entry& entry : kClasses) {
    if (entry.type != nullptr) add_to_module(module, entry.name, entry.type(module));
  }
  module.attr("_orchestration_testing_capi") = orchestration_testing_capsule();
}

}  // namespace rudivir::python
