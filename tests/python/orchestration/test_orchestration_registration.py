"""The registration step of the orchestration classes."""

import pytest

from rudivir import _rudivir as r

# The classes of orchestration planning and the escalation enumerations, in registration order.
PLANNING = [
    "OrchTurnRole",
    "OrchOrchestrationDecision",
    "OrchEscalationSeverity",
    "OrchLifecycleState",
    "OrchTransportPayload",
    "OrchMonitorConfig",
    "OrchMonitorResult",
    "OrchHistoryConfig",
    "OrchConversationTurn",
    "OrchReasoningRecord",
    "OrchTransportEnvelope",
    "OrchRejectionRecord",
    "OrchAgentContext",
    "OrchAgentRecord",
    "OrchReasoningStore",
    "OrchTraceEmitter",
    "OrchMessageTransport",
    "OrchPlanMonitor",
    "OrchConversationHistory",
    "OrchAgentLifecycleManager",
    "OrchDelegateResult",
    "OrchTaodResultWire",
    "OrchCallerEventWire",
    "OrchSubtask",
    "OrchDiagnosisCategory",
    "OrchRecoveryStrategy",
    "OrchDiagnosis",
    "OrchAgentCapability",
    "OrchSpawnPolicyConfig",
    "OrchDesignedAgentSpec",
    "OrchCapabilityMatcher",
    "OrchClarificationMessage",
    "OrchEscalationAction",
    "OrchEscalationMessage",
    "OrchDelegationPriority",
    "OrchDelegationMessage",
    "OrchDelegationResult",
    "OrchComposedEdgeType",
    "OrchComposedEdge",
    "OrchComposedNode",
    "OrchComposedPlan",
    "OrchRecompositionAction",
    "OrchRecompositionResult",
    "OrchSummarizerConfig",
    "OrchSummarizedContext",
    "OrchInjectionMethod",
    "OrchInjectionResult",
    "OrchContextInjector",
    "OrchChildAllocation",
    "OrchEnvelopeAllocator",
    "OrchStructuredRequest",
    "OrchResearchResult",
]

# Every class of the step, governed orchestration's included, in registration order.
ALL = [
    "OrchClearanceLevel",
    "OrchCascadeTrigger",
    "OrchAccountabilityOutcome",
    "OrchDutyType",
    "OrchDerelictionSeverity",
    "OrchOrphanType",
    "OrchVacancyAction",
    "OrchTurnRole",
    "OrchOrchestrationDecision",
    "OrchEscalationSeverity",
    "OrchBudgetEventType",
    "OrchBudgetWarningZone",
    "OrchLifecycleState",
    "OrchMcpVerdict",
    "OrchTransportPayload",
    "OrchSupervisorConfig",
    "OrchSupervisorResult",
    "OrchMonitorConfig",
    "OrchMonitorResult",
    "OrchHistoryConfig",
    "OrchConversationTurn",
    "OrchReasoningRecord",
    "OrchTransportEnvelope",
    "OrchAccountabilityRecord",
    "OrchDimensionSnapshot",
    "OrchBudgetSnapshot",
    "OrchBudgetEvent",
    "OrchHeldAction",
    "OrchBypassRecord",
    "OrchRejectionRecord",
    "OrchCascadeEvent",
    "OrchVacancyEvent",
    "OrchDerelictionWarning",
    "OrchDerelictionConfig",
    "OrchBudgetWarning",
    "OrchBudgetWarningConfig",
    "OrchToolPolicy",
    "OrchAgentContext",
    "OrchGovernanceSnapshot",
    "OrchAgentRecord",
    "OrchAuditRecord",
    "OrchAuditEventType",
    "OrchAccountabilityTracker",
    "OrchClearanceEnforcer",
    "OrchDerelictionDetector",
    "OrchGovernanceBudgetTracker",
    "OrchBypassManager",
    "OrchVacancyManager",
    "OrchCascadeManager",
    "OrchAuditTrail",
    "OrchReasoningStore",
    "OrchTraceEmitter",
    "OrchMessageTransport",
    "OrchZelkMcpBridge",
    "OrchGovernedSupervisor",
    "OrchPlanMonitor",
    "OrchGovernanceHooks",
    "OrchConversationHistory",
    "OrchAgentLifecycleManager",
    "OrchZelkEngineConfig",
    "OrchDelegateResult",
    "OrchZelkEngine",
    "OrchTaodResultWire",
    "OrchCallerEventWire",
    "OrchSubtask",
    "OrchDiagnosisCategory",
    "OrchRecoveryStrategy",
    "OrchDiagnosis",
    "OrchAgentCapability",
    "OrchSpawnPolicyConfig",
    "OrchDesignedAgentSpec",
    "OrchCapabilityMatcher",
    "OrchClarificationMessage",
    "OrchEscalationAction",
    "OrchEscalationMessage",
    "OrchDelegationPriority",
    "OrchDelegationMessage",
    "OrchDelegationResult",
    "OrchComposedEdgeType",
    "OrchComposedEdge",
    "OrchComposedNode",
    "OrchComposedPlan",
    "OrchRecompositionAction",
    "OrchRecompositionResult",
    "OrchSummarizerConfig",
    "OrchSummarizedContext",
    "OrchInjectionMethod",
    "OrchInjectionResult",
    "OrchContextInjector",
    "OrchBudgetPolicy",
    "OrchChildAllocation",
    "OrchEnvelopeAllocator",
    "OrchStructuredRequest",
    "OrchResearchResult",
    "OrchL3VerdictSource",
    "OrchL3LayerResult",
    "OrchL3Verdict",
    "OrchBudgetEvaluator",
]


def test_the_classes_are_registered_in_order():
    assert len(PLANNING) == 52 and len(ALL) == 98
    names = [n for n in r.__all__ if n in ALL]
    assert [n for n in names if n in PLANNING] == PLANNING
    # Whatever governed orchestration has added so far keeps the fixed relative order.
    assert names == [n for n in ALL if n in names]
    for name in PLANNING:
        cls = getattr(r, name)
        assert cls.__name__ == name


def test_signatures_and_docstrings():
    import inspect

    assert str(inspect.signature(r.OrchMonitorConfig)) == "(max_recovery_cycles=3, budget_reserve_pct=0.05)"
    assert r.OrchMonitorResult.__doc__ == "Result of a PlanMonitor run."
    assert r.OrchPlanMonitor.run.__text_signature__ == "($self, objective, context_keys, execute_node)"
    assert r.OrchPlanMonitor.run.__doc__.startswith("Run the full orchestration cycle.")
    assert r.OrchPlanMonitor.__text_signature__ == \
        "(llm_client, config=None, governance=None, role_address=None, ungoverned=None)"
    assert str(inspect.signature(r.OrchSubtask)) == \
        "(description, capabilities, complexity, dependencies=None, required_context_keys=None)"
    assert r.OrchMonitorResult.events_json.__doc__.endswith("Returns the events as a JSON string.")


@pytest.mark.parametrize("name", ["OrchMonitorResult", "OrchTransportEnvelope", "OrchConversationTurn",
                                  "OrchAgentRecord", "OrchReasoningRecord", "OrchRejectionRecord",
                                  "OrchSummarizedContext", "OrchInjectionResult", "OrchCallerEventWire",
                                  "OrchRecompositionAction", "OrchTransportPayload", "OrchOrchestrationDecision"])
def test_classes_without_a_constructor(name):
    with pytest.raises(TypeError):
        getattr(r, name)()
