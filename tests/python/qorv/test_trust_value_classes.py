"""Constraint dimensions and resource limits by trust level, consumption, reasoning
traces, delegation scopes, human origins and organisational authorities."""

import math

import pytest

from rudivir._rudivir import (
    QorvAuthorityError,
    QorvConstraintDimensions,
    QorvDelegationScope,
    QorvEvidenceReference,
    QorvHumanOrigin,
    QorvKeyPair,
    QorvOrganizationalAuthority,
    QorvOrgId,
    QorvReasoningTrace,
    QorvResourceConsumption,
    QorvResourceLimits,
    QorvSignature,
    QorvValidationError,
)

from trust_peers import peer

M = 18446744073709551615

DIMENSIONS = [
    (0, "QorvConstraintDimensions(network=false, fs=false, code=false, state=false, delegation=false, tokens=0)"),
    (1, "QorvConstraintDimensions(network=false, fs=false, code=false, state=false, delegation=false, tokens=4096)"),
    (2, "QorvConstraintDimensions(network=true, fs=false, code=false, state=true, delegation=false, tokens=16384)"),
    (3, "QorvConstraintDimensions(network=true, fs=true, code=false, state=true, delegation=true, tokens=65536)"),
    (4, "QorvConstraintDimensions(network=true, fs=true, code=true, state=true, delegation=true, tokens=131072)"),
]
LIMITS = [(0, (0, 0, 0, 0)), (1, (5, 0, 8192, 30)), (2, (50, 20, 100000, 300)), (3, (500, 200, 1000000, 3600)),
          (4, (M, M, M, M))]


@pytest.mark.parametrize("level, text", DIMENSIONS)
def test_dimensions_by_level(level, text):
    d = QorvConstraintDimensions.for_level(level)
    assert repr(d) == str(d) == text
    assert d.reasoning_required is False
    assert isinstance(d.max_context_tokens, int)


@pytest.mark.parametrize("level, row", LIMITS)
def test_limits_by_level(level, row):
    lim = QorvResourceLimits.for_level(level)
    assert (lim.max_llm_calls, lim.max_tool_calls, lim.max_total_tokens, lim.max_execution_secs) == row
    assert repr(lim) == "QorvResourceLimits(llm={}, tool={}, tokens={}, secs={})".format(*row)


def test_level_and_count_bounds():
    for cls in (QorvConstraintDimensions, QorvResourceLimits):
        with pytest.raises(ValueError, match="^trust level must be 0-4, got 5$"):
            cls.for_level(5)
        with pytest.raises(ValueError, match="^trust level must be 0-4, got 255$"):
            cls.for_level(255)
        for bad in (-1, 256):
            with pytest.raises(OverflowError):
                cls.for_level(bad)
        with pytest.raises(TypeError):
            cls.for_level("1")
    with pytest.raises(TypeError):
        QorvConstraintDimensions()
    assert repr(QorvResourceLimits()) == "QorvResourceLimits(llm=50, tool=20, tokens=100000, secs=300)"
    assert QorvResourceLimits(max_total_tokens=M).max_total_tokens == M
    with pytest.raises(OverflowError):
        QorvResourceLimits(max_llm_calls=M + 1)
    with pytest.raises(OverflowError):
        QorvResourceLimits(max_llm_calls=-1)
    with pytest.raises(TypeError):
        QorvResourceLimits(max_llm_calls=1.0)


def test_consumption():
    c = QorvResourceConsumption()
    assert repr(c) == "QorvResourceConsumption(tokens=0, api_calls=0, ms=0)"
    assert c.estimated_cost_microdollars is None
    assert QorvResourceConsumption(estimated_cost_microdollars=0).estimated_cost_microdollars == 0
    assert QorvResourceConsumption(api_calls_made=4294967295).api_calls_made == 4294967295
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        QorvResourceConsumption(api_calls_made=4294967296)
    assert str(QorvResourceConsumption(1, 2, 3, 4)) == "QorvResourceConsumption(tokens=1, api_calls=2, ms=3)"


# ---- reasoning traces ------------------------------------------------------------------------


def test_trace_defaults():
    t = QorvReasoningTrace("approve", "within budget")
    assert (t.confidence, t.confidence_bps, t.alternatives_considered, t.methodology) == (0.5, 5000, [], None)
    assert repr(t) == str(t) == "QorvReasoningTrace(decision='approve', confidence=0.50)"
    assert QorvReasoningTrace(" ", "r").decision == " "
    assert QorvReasoningTrace("d", "r", confidentiality="top_secret").decision == "d"
    t = QorvReasoningTrace("d", "r", 0.7, "public", ["a", "b"], "m")
    assert t.alternatives_considered == ["a", "b"] and t.methodology == "m"


@pytest.mark.parametrize("confidence, bps", [(1, 10000), (0, 0), (0.00005, 1), (0.99995, 10000), (0.12345, 1235)])
def test_confidence_basis_points(confidence, bps):
    t = QorvReasoningTrace("d", "r", confidence)
    assert t.confidence_bps == bps and t.confidence == bps / 10000


@pytest.mark.parametrize("args, message", [
    (("d", "r", 1.5), "invalid reasoning trace: confidence 1.5 out of range; must be in [0.0, 1.0]"),
    (("d", "r", -0.1), "invalid reasoning trace: confidence -0.1 out of range; must be in [0.0, 1.0]"),
    (("d", "r", 1.0000001), "invalid reasoning trace: confidence 1.0000001 out of range; must be in [0.0, 1.0]"),
    (("d", "r", math.nan), "invalid reasoning trace: confidence NaN out of range; must be in [0.0, 1.0]"),
    (("d", "r", math.inf), "invalid reasoning trace: confidence inf out of range; must be in [0.0, 1.0]"),
    (("", "r"), "invalid reasoning trace: decision must not be empty"),
    (("d", ""), "invalid reasoning trace: rationale must not be empty"),
    (("d", "r", 0.5, "Public"), "unknown confidentiality: 'Public'"),
    (("d", "r", 0.5, None, ["x"] * 51), "invalid reasoning trace: too many alternatives: 51 (max 50)"),
])
def test_trace_refusals(args, message):
    with pytest.raises(ValueError) as info:
        QorvReasoningTrace(*args)
    assert str(info.value) == message


def test_trace_limits_and_types():
    assert len(QorvReasoningTrace("d", "r", alternatives=["x"] * 50).alternatives_considered) == 50
    with pytest.raises(ValueError, match="^invalid reasoning trace: serialized size "):
        QorvReasoningTrace("d" * 11000, "r")
    with pytest.raises(TypeError):
        QorvReasoningTrace("d", "r", alternatives="ab")
    with pytest.raises(TypeError):
        QorvReasoningTrace("d", "r", confidence="high")
    with pytest.raises(TypeError):
        QorvReasoningTrace("d", "r").sign("not a key pair")


def test_trace_hash_and_protocol_signature():
    nacl_signing = peer("nacl.signing")
    t = QorvReasoningTrace("approve", "within budget")
    h = t.content_hash()
    assert len(h) == 32 and t.content_hash() == h
    assert QorvReasoningTrace("approve", "within budget").content_hash() != h  # another timestamp
    pair = QorvKeyPair.from_seed(bytes(range(32)))
    sig = t.sign(pair)
    assert isinstance(sig, QorvSignature)
    preimage = b"QORV-REASONING-v1:" + h
    assert len(preimage) == 50
    assert sig.verify_protocol_message(pair.public_key_hex(), preimage) is True
    assert sig.verify(pair.public_key_hex(), h) is False
    assert sig.verify(pair.public_key_hex(), preimage) is False
    # The oracle: PyNaCl checks the same signature, and its own over the pre-image verifies here.
    nacl_key = nacl_signing.SigningKey(bytes(range(32)))
    nacl_key.verify_key.verify(preimage, sig.as_bytes())
    theirs = QorvSignature.from_bytes(nacl_key.sign(preimage).signature)
    assert theirs.as_bytes() == sig.as_bytes()  # Ed25519 is deterministic


def test_redaction_and_evidence():
    assert QorvReasoningTrace("[REDACTED]", "r").is_redacted() is True
    for decision in ("[redacted]", "[REDACTED] ", "x[REDACTED]"):
        assert QorvReasoningTrace(decision, "r").is_redacted() is False
    e = QorvEvidenceReference("log", "s3://bucket/key")
    assert e.summary is None
    assert repr(e) == str(e) == "QorvEvidenceReference(type='log', ref='s3://bucket/key')"
    assert QorvEvidenceReference("log", "r", summary="s").summary == "s"


# ---- scopes, origins, authorities -----------------------------------------------------------


def scope(domain, ops=None, cap=None):
    return QorvDelegationScope(domain, ops, cap)


@pytest.mark.parametrize("child, parent, subset", [
    (scope("finance", ["read", "write"]), scope("finance", ["read", "write", "approve"]), True),
    (scope("finance", ["read", "write", "approve"]), scope("finance", ["read", "write"]), False),
    (scope("finance", ["read"]), scope("Finance", ["read"]), False),
    (scope("finance", ["read"]), scope("ops", ["read"]), False),
    (scope("finance"), scope("finance", ["read"]), True),
    (scope("finance"), scope("finance"), True),
    (scope("finance", ["read"]), scope("finance"), False),
    (scope("finance", ["read", "read"]), scope("finance", ["read"]), True),
    (scope("f", cap=1000), scope("f", cap=1000), True),
    (scope("f", cap=1001), scope("f", cap=1000), False),
    (scope("f"), scope("f", cap=1000), False),
    (scope("f", cap=M), scope("f"), True),
])
def test_scope_subset_rule(child, parent, subset):
    assert child.is_subset_of(parent) is subset
    assert child.is_subset_of(parent=parent) is subset


def test_scope_values():
    s = QorvDelegationScope("d", ["a", 'b"c'], 5)
    assert repr(s) == str(s) == 'QorvDelegationScope(domain=\'d\', ops=["a", "b\\"c"])'
    assert repr(QorvDelegationScope("d")) == "QorvDelegationScope(domain='d', ops=[])"
    assert (s.domain, s.operations, s.max_financial_cents) == ("d", ["a", 'b"c'], 5)
    assert s.operations is not s.operations
    assert QorvDelegationScope("").max_financial_cents is None
    with pytest.raises(TypeError):
        QorvDelegationScope("d", "ab")
    with pytest.raises(OverflowError):
        QorvDelegationScope("d", None, -1)
    with pytest.raises(TypeError):
        s.is_subset_of("d")


def test_human_origin():
    o = QorvHumanOrigin("alice@example.com", "approver")
    assert (o.identity, o.role, o.attestation) == ("alice@example.com", "approver", None)
    assert repr(o) == str(o) == "QorvHumanOrigin(identity='alice@example.com', role='approver')"
    assert QorvHumanOrigin("a", "b", "signed-by-hr").attestation == "signed-by-hr"
    with pytest.raises(TypeError):
        QorvHumanOrigin("a", "b", 1)


KEY = "ab" * 32


def test_authority_construction():
    a = QorvOrganizationalAuthority(QorvOrgId("acme"), KEY, ["llm_call", "tool_call"])
    assert (a.org_id, a.public_key_hex, a.capabilities) == ("acme", KEY, ["llm_call", "tool_call"])
    assert a.has_capability("tool_call") is True and a.has_capability("file_read") is False
    with pytest.raises(ValueError, match="^unknown capability: 'LLM_CALL'$"):
        a.has_capability("LLM_CALL")
    assert repr(a) == str(a) == "QorvOrganizationalAuthority(org_id='acme', public_key=abababab...abababab, capabilities=2)"
    none = QorvOrganizationalAuthority(QorvOrgId("acme"), KEY.upper())
    assert none.capabilities == [] and repr(none).endswith("capabilities=0)")
    assert none.public_key_hex == KEY.upper()


@pytest.mark.parametrize("key, caps, exc, message", [
    ("a" * 63, None, QorvValidationError, "public_key_hex must be 64 hex chars (32 bytes), got 63"),
    ("g" + "a" * 63, None, QorvValidationError, "public_key_hex is not valid hex"),
    (KEY, ["llm_call", "LLM_CALL"], ValueError, "unknown capability: 'LLM_CALL'"),
])
def test_authority_refusals(key, caps, exc, message):
    with pytest.raises(exc) as info:
        QorvOrganizationalAuthority(QorvOrgId("acme"), key, caps)
    assert str(info.value) == message
    assert not isinstance(info.value, QorvAuthorityError)


def test_authority_equality_and_types():
    a = QorvOrganizationalAuthority(QorvOrgId("acme"), KEY, ["llm_call"])
    b = QorvOrganizationalAuthority(QorvOrgId("acme"), KEY, ["file_read", "delegation"])
    assert a == b and not a != b
    assert a != QorvOrganizationalAuthority(QorvOrgId("acme"), KEY.upper())
    assert a != "acme"
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        QorvOrganizationalAuthority("acme", KEY)
    with pytest.raises(TypeError):
        QorvOrganizationalAuthority(QorvOrgId("acme"), KEY, "llm_call")
