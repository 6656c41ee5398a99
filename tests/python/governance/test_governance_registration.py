"""The governance area as the module exposes it: its names in order, the classes without a
constructor, the exception type, and the shared argument checks."""
import pytest

from rudivir import _rudivir as r

# The area's names in registration order: 43 classes, with the function and the exception
# type between the 40th and the 41st.
NAMES = [
    "ZelkGovernanceEngine", "ZelkGovernanceContext", "ZelkGovernanceVerdict", "ZelkAccessDecision", "ZelkAddress",
    "ZelkCompiledOrg", "ZelkOrgNode", "ZelkRoleSummary", "ZelkClassificationLevel", "ZelkRoleClearance",
    "ZelkRoleEnvelope", "ZelkTaskEnvelope", "ZelkEffectiveEnvelopeSnapshot", "ZelkBridge", "ZelkKnowledgeItem",
    "ZelkKnowledgeSharePolicy", "ZelkVacancyStatus", "RbacCell", "RbacMatrix", "ZelkDimensionName",
    "ZelkVacancyDesignation", "ZelkBridgeApprovalStatus", "ZelkGovernedAgent", "ZelkRecorder", "ZelkEnforcementMode",
    "ZelkGradientZone", "ZelkApprovalState", "ZelkHeldAction", "ZelkMemoryHeldActionStore", "ZelkVettingStatus",
    "ZelkExplainStep", "ZelkExplainedAccessDecision", "ZelkGovernanceError", "ZelkFiniteF64",
    "ZelkMonotonicTighteningError", "ZelkEnvelopeWarning", "ZelkDimensionVerdict", "ZelkDelegationRecord",
    "ZelkDegenerateWarning", "TrustPostureLevel", "zelk_intersect_envelopes", "EnvelopeIntersectionError",
    "ZelkTieredAuditDispatcher", "ZelkChainVerificationResult", "ZelkEnvelopeSnapshot",
]
assert len(NAMES) == 45

NO_CONSTRUCTOR = [
    "ZelkGovernanceContext", "ZelkGovernanceVerdict", "ZelkAccessDecision", "ZelkAddress", "ZelkCompiledOrg",
    "ZelkOrgNode", "ZelkRoleSummary", "ZelkClassificationLevel", "ZelkRoleClearance", "ZelkRoleEnvelope",
    "ZelkTaskEnvelope", "ZelkEffectiveEnvelopeSnapshot", "ZelkKnowledgeSharePolicy", "ZelkVacancyStatus",
    "ZelkDimensionName", "ZelkBridgeApprovalStatus", "ZelkApprovalState", "ZelkVettingStatus", "ZelkExplainStep",
    "ZelkExplainedAccessDecision", "ZelkEnvelopeSnapshot", "ZelkHeldAction", "ZelkRecorder",
    "ZelkTieredAuditDispatcher", "ZelkChainVerificationResult",
]


def test_names_in_registration_order():
    exported = [name for name in r.__all__ if name in NAMES]
    assert exported == NAMES
    start = r.__all__.index("ZelkGovernanceEngine")
    assert r.__all__[start:start + len(NAMES)] == NAMES
    for name in NAMES:
        assert getattr(r, name) is not None


def test_exception_type():
    error = r.EnvelopeIntersectionError
    assert issubclass(error, ValueError)
    assert error.__module__ == "_rudivir"
    assert error.__qualname__ == "EnvelopeIntersectionError"
    assert error.__doc__.startswith(
        "Raised when two constraint envelopes restrict the same allow-list dimension and share no entry, so "
        "their intersection has no satisfiable value.")


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    cls = getattr(r, name)
    with pytest.raises(TypeError):
        cls()
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class '{name}'>"


def test_instances_have_no_dict():
    a = r.ZelkAddress.parse("D1-R1")
    with pytest.raises(AttributeError):
        a.extra = 1
    z = r.ZelkGradientZone("held")
    with pytest.raises(AttributeError):
        z.name = "blocked"
