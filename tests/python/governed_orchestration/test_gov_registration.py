"""Registration of the governed-orchestration classes: their place in the module's listing
and their finality."""

import pytest

from rudivir import _rudivir as r

# The classes of governed orchestration, in registration order.
GOVERNED = [
    "OrchClearanceLevel", "OrchCascadeTrigger", "OrchAccountabilityOutcome", "OrchDutyType",
    "OrchDerelictionSeverity", "OrchOrphanType", "OrchVacancyAction", "OrchBudgetEventType",
    "OrchBudgetWarningZone", "OrchMcpVerdict", "OrchSupervisorConfig", "OrchSupervisorResult",
    "OrchAccountabilityRecord", "OrchDimensionSnapshot", "OrchBudgetSnapshot", "OrchBudgetEvent", "OrchHeldAction",
    "OrchBypassRecord", "OrchCascadeEvent", "OrchVacancyEvent", "OrchDerelictionWarning", "OrchDerelictionConfig",
    "OrchBudgetWarning", "OrchBudgetWarningConfig", "OrchToolPolicy", "OrchGovernanceSnapshot", "OrchAuditRecord",
    "OrchAuditEventType", "OrchAccountabilityTracker", "OrchClearanceEnforcer", "OrchDerelictionDetector",
    "OrchGovernanceBudgetTracker", "OrchBypassManager", "OrchVacancyManager", "OrchCascadeManager", "OrchAuditTrail",
    "OrchZelkMcpBridge", "OrchGovernedSupervisor", "OrchGovernanceHooks", "OrchZelkEngineConfig", "OrchZelkEngine",
    "OrchBudgetPolicy", "OrchL3VerdictSource", "OrchL3LayerResult", "OrchL3Verdict", "OrchBudgetEvaluator",
]


def test_every_orchestration_class_is_listed():
    listed = [n for n in r.__all__ if n.startswith("Orch") and n != "OrchestrationRuntime"]
    assert len(GOVERNED) == 46 and len(listed) == 98
    assert [n for n in listed if n in GOVERNED] == GOVERNED
    # The listing opens with seven governed enumerations before the first planning class.
    assert listed[:8] == GOVERNED[:7] + ["OrchTurnRole"]
    assert listed[-4:] == ["OrchL3VerdictSource", "OrchL3LayerResult", "OrchL3Verdict", "OrchBudgetEvaluator"]


@pytest.mark.parametrize("name", GOVERNED)
def test_the_classes_are_final(name):
    cls = getattr(r, name)
    assert cls.__name__ == name and cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_signatures():
    assert r.OrchGovernanceSnapshot.__doc__ == "Snapshot of governance state for anti-amnesia injection."
    assert r.OrchGovernedSupervisor.run.__text_signature__ == \
        "($self, llm_client, objective, context_keys, execute_node, ungoverned=None)"
    assert r.OrchZelkEngine.run_task.__doc__.startswith(
        "Execute a task under governance using a Python callable as the delegate.")
    assert r.OrchGovernanceHooks.__doc__ == "Composition of all governance components for governed orchestration."
    assert r.OrchGovernanceHooks.__text_signature__ == \
        "(lifecycle, accountability, clearance, cascade, bypass, vacancy, dereliction, budget, audit, transport)"
    assert r.OrchPlanMonitor.with_governance.__text_signature__ == "($self, hooks)"
