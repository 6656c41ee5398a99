"""The trust-record area's place in the module: its names in their fixed order, the
six exception types, and the shape every class of the area shares."""

import pytest

from rudivir import _rudivir

AREA_NAMES = [
    "AlgorithmId", "SignedArtifact", "QorvKeyPair", "QorvSignature", "QorvOrgId", "QorvAgentId",
    "QorvConstraintDimensions", "QorvResourceLimits", "QorvConfidentialityLevel", "QorvEvidenceReference",
    "QorvReasoningTrace", "QorvWrabChain", "QorvNonceTracker",
    "qorv_create_challenge",
    "QorvActionType", "QorvActionOutcome", "QorvResourceConsumption", "QorvTracker", "QorvDelegationScope",
    "QorvDelegationChain", "QorvDelegationRecord", "QorvConstraintEnvelope", "QorvGenesisRecord",
    "QorvAuditAnchor", "QorvCapabilityAttestation", "QorvTrustLineageChain", "QorvHumanOrigin",
    "QorvHoldQueue", "QorvPseudoAgentConfig", "QorvPseudoAgent", "QorvTrustScoreConfig",
    "qorv_posture_score", "qorv_chain_depth_score", "qorv_constraint_coverage_score", "qorv_track_record_score",
    "QorvEuAiActArticle", "QorvOwaspAgenticItem",
    "qorv_suggest_eu_ai_act_articles",
    "QorvSubjectType", "QorvRotationStatus", "QorvRotationConfig", "QorvReasoningVerificationLevel",
    "QorvVerifyOptions", "QorvMemoryStore", "QorvFilesystemStore", "QorvSqlxStore", "QorvTsaConfig",
    "QorvInMemoryLedger", "LedgerIntegrity", "QorvGovernedTaodConfig", "QorvJwtClaims",
    "QorvOrganizationalAuthority", "QorvAuthorityRegistry", "QorvVerdict", "QorvStrictEnforcer",
    "QorvHeldBehavior", "QorvTrustOperations",
    "QorvError", "QorvValidationError", "QorvAuthorityError", "QorvEnvelopeError", "QorvConstraintError",
    "QorvDelegationError",
]

EXCEPTIONS = ["QorvError", "QorvValidationError", "QorvAuthorityError", "QorvEnvelopeError",
              "QorvConstraintError", "QorvDelegationError"]


def test_area_names_in_order():
    assert len(AREA_NAMES) == 63
    names = _rudivir.__all__
    present = [n for n in AREA_NAMES if n in names]
    assert present == AREA_NAMES
    for name in present:
        assert names.count(name) == 1, name
    positions = [names.index(n) for n in present]
    assert positions == sorted(positions)
    # The area's names are one run in __all__ (no other area in between).
    first, last = positions[0], positions[-1]
    assert names[first:last + 1] == present
    for name in present:
        assert getattr(_rudivir, name) is not None


def test_exception_hierarchy():
    types = [getattr(_rudivir, n) for n in EXCEPTIONS]
    root, specific = types[0], types[1:]
    assert issubclass(root, Exception)
    for t in types:
        assert t.__module__ == "_rudivir"
        assert t.__qualname__ == t.__name__
        assert t.__doc__.splitlines()[0]
    for t in specific:
        assert t.__bases__ == (root,)
        for other in specific:
            if other is not t:
                assert not issubclass(t, other)
        with pytest.raises(root):
            raise t("boom")
    assert root.__doc__ == (
        "Root exception for all QORV trust protocol errors.\n\n"
        "All specific QORV errors inherit from this class, so callers can\n"
        "`except QorvError` to handle any trust-layer failure uniformly.")


def test_parse_failures_raise_the_published_exception_type():
    with pytest.raises(_rudivir.QorvValidationError) as info:
        _rudivir.QorvVerdict.from_str("Held")
    assert type(info.value) is _rudivir.QorvValidationError


CLASSES = [n for n in AREA_NAMES if n[0].isupper() and n not in EXCEPTIONS and hasattr(_rudivir, n)]
NO_CONSTRUCTOR = ["QorvSignature", "QorvKeyPair", "QorvConstraintDimensions", "QorvDelegationRecord",
                  "QorvConstraintEnvelope", "QorvGenesisRecord", "QorvAuditAnchor", "QorvCapabilityAttestation",
                  "QorvVerdict", "QorvHeldBehavior", "QorvActionType"]


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    cls = getattr(_rudivir, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(_rudivir, name)()


def test_text_signatures():
    import inspect

    assert str(inspect.signature(_rudivir.QorvResourceLimits)) == (
        "(max_llm_calls=50, max_tool_calls=20, max_total_tokens=100000, max_execution_secs=300)")
    assert str(inspect.signature(_rudivir.AlgorithmId)) == "(algorithm=None)"
    assert str(inspect.signature(_rudivir.QorvDelegationRecord.from_dict)) == "(data)"
    assert _rudivir.QorvVerdict.is_allowed.__text_signature__ == "($self)"
    assert str(inspect.signature(_rudivir.qorv_track_record_score)) == "(anchor_count, chain_age_days)"
    assert _rudivir.QorvDelegationRecord.__doc__.startswith("A signed QORV delegation lineage record (L2 parity).")
    assert _rudivir.QorvVerdict.__doc__.startswith("Governance verdict \u2014 the 4-zone trust gradient zone.")
