"""Registration of the plan-execution classes."""

import pytest

from rudivir import _rudivir

CLASSES = [
    "PlanGradient", "DimensionGradient", "CostEntry", "BudgetRemaining", "DimensionUsage", "ReclaimResult",
    "EnvelopeTracker", "AllocationRequest", "EnvelopeVerdict", "ScopeProjection", "ContextScope", "MergeResult",
    "Priority", "EscalationSeverity", "ResourceSnapshot", "MessageEnvelope", "AgentSpec", "AgentInstance", "Plan",
    "PlanNode", "PlanEdge", "PlanNodeOutput", "GradientClassification", "PlanEvent", "SuspensionReason",
    "SuspensionRecord", "AgentState", "PlanState",
]


def test_order_in_all():
    names = _rudivir.__all__
    start = names.index("PlanGradient")
    assert names[start:start + 30] == CLASSES + ["split_envelope", "validate_split"]
    assert all(names.count(n) == 1 for n in CLASSES)


@pytest.mark.parametrize("name", CLASSES)
def test_final_builtins_classes(name):
    cls = getattr(_rudivir, name)
    assert cls is getattr(_rudivir, name)
    assert cls.__module__ == "builtins"
    assert cls.__doc__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_text_signatures():
    import inspect

    assert str(inspect.signature(_rudivir.Plan)) == "(name, envelope=None, gradient=None)"
    assert str(inspect.signature(_rudivir.MessageEnvelope.status)) == (
        "(from_id, to_id, phase, progress_pct=None, resource_usage=None)")
