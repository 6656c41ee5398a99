"""The signed trust records in their wire form. Delegation wire dicts come from the
engine's own signer; anchors, attestations and genesis records are signed here with
PyNaCl over the canonical projection built in Python, so each side verifies what the
other signs."""

import copy
import importlib
import json

import pytest

from rudivir._rudivir import (
    QorvAuditAnchor,
    QorvCapabilityAttestation,
    QorvConstraintEnvelope,
    QorvDelegationRecord,
    QorvGenesisRecord,
)

from trust_peers import canonical, peer

LEGACY = ("signature verification failed: legacy signing-payload version (V1Legacy) rejected \u2014 "
          "constraints/resource_limits/scope are not signature-covered; re-sign as V2Complete required")
BAD_SIGNATURE = "signature re-verification failed: signature verification failed: signature error"

CLASSES = [
    (QorvDelegationRecord, "record"),
    (QorvAuditAnchor, "anchor"),
    (QorvCapabilityAttestation, "attestation"),
    (QorvGenesisRecord, "record"),
    (QorvConstraintEnvelope, "envelope"),
]


def sign_projection(key, wire, drop):
    """Signs the canonical projection (the wire dict without `drop`, times as given)."""
    projection = {k: v for k, v in wire.items() if k not in drop}
    wire["signature"] = key.sign(canonical(projection)).signature.hex()
    return wire


def plus_zero(t):
    return t[:-1] + "+00:00"


@pytest.fixture
def anchor_dict(nacl_key):
    def make(**event):
        ev = {"event_id": "ev-1", "timestamp": "2026-01-02T03:04:05Z", "actor": "agent-1", "action": "read",
              "resource": "db/users", "outcome": "success", "duration_ms": 12.5, "metadata": {"b": [1], "a": "x"}}
        ev.update(event)
        wire = {"alg_id": "qorv-v1", "event": ev, "reasoning_trace_hash": "sha256:" + "ab" * 32,
                "signer_public_key": nacl_key.verify_key.encode().hex()}
        return sign_projection(nacl_key, wire, {"signature", "schema_version"})
    return make


@pytest.fixture
def attestation_dict(nacl_key):
    def make(valid_until="2020-01-01T00:00:00Z"):
        wire = {"alg_id": "qorv-v1", "agent_id": "agent-1", "capabilities": ["read", "write", "approve"],
                "constraints": {"max": 18446744073709551615, "zone": "eu"}, "issuer": "genesis:org-1",
                "valid_from": "2019-01-01T00:00:00Z", "valid_until": valid_until,
                "signer_public_key": nacl_key.verify_key.encode().hex()}
        projection = dict(wire, valid_from=plus_zero(wire["valid_from"]), valid_until=plus_zero(valid_until))
        wire["signature"] = nacl_key.sign(canonical(projection)).signature.hex()
        return wire
    return make


GENESIS_CONSTRAINTS = {"allow_network": True, "allow_filesystem": False, "allow_code_execution": False,
                       "allow_state_mutation": True, "allow_delegation": False, "max_context_tokens": 4096,
                       "allowed_tools": None, "reasoning_required": False}


@pytest.fixture
def genesis_dict(nacl_key):
    def make(signer=None, public_key_hex=None):
        signer = signer or nacl_key
        signer_hex = signer.verify_key.encode().hex()
        wire = {"alg_id": "qorv-v1", "org_id": "org-1", "public_key_hex": public_key_hex or signer_hex,
                "created_at": "2026-01-01T00:00:00Z", "capabilities": ["LlmCall", "ToolCall"],
                "constraints": GENESIS_CONSTRAINTS, "metadata": {"region": "eu"}, "signer_public_key": signer_hex}
        projection = dict(wire, created_at=plus_zero(wire["created_at"]))
        wire["signature"] = signer.sign(canonical(projection)).signature.hex()
        return wire
    return make


ENVELOPE = {
    "alg_id": "qorv-v1", "envelope_id": "0b6a3f0e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "version": "1.0",
    "issuer": "ops", "issued_at": "2026-01-01T00:00:00Z",
    "subject": {"subject_type": "Agent", "id": "agent-1", "name": None},
    "dimensions": {"financial": None, "operational": None, "temporal": None, "data_access": None,
                   "communication": None},
}


# ---- the shared gate --------------------------------------------------------------------


@pytest.mark.parametrize("cls, word", CLASSES)
def test_alg_id_gate(cls, word):
    with pytest.raises(ValueError) as info:
        cls.from_dict({"delegate": "perfect"})
    assert str(info.value) == f"missing alg_id: every L2 {word} dict must carry a top-level alg_id"
    for token, status in [("qorv-v2", "reserved-unregistered"), ("qorv-v1.1", "reserved"),
                          ("QORV-V1", "unregistered"), ("", "unregistered")]:
        with pytest.raises(ValueError) as info:
            cls.from_dict({"alg_id": token})
        assert str(info.value) == f'unsupported-algorithm: "{token}" is {status}; active tokens are ["qorv-v1"]'
    for bad in (1, None, ["qorv-v1"]):
        with pytest.raises(ValueError, match="^alg_id must be a string$"):
            cls.from_dict({"alg_id": bad})
    with pytest.raises(ValueError) as info:
        cls.from_dict({"alg_id": "qorv-v1", "x": float("nan")})
    assert str(info.value).startswith(f"invalid {word} dict: ")
    with pytest.raises(TypeError):
        cls.from_dict({"alg_id": "qorv-v1", "x": {1, 2}})
    with pytest.raises(TypeError):
        cls.from_dict([("alg_id", "qorv-v1")])
    with pytest.raises(TypeError):
        cls()


# ---- delegation records ------------------------------------------------------------------


@pytest.mark.parametrize("version, reasoning", [("v2-complete", False), ("v2-complete", True),
                                                ("v3-complete", False)])
def test_delegation_round_trip(delegation_dicts, version, reasoning):
    wire = delegation_dicts(1, version, reasoning)[0]
    record = QorvDelegationRecord.from_dict(wire)
    out = record.to_dict()
    assert out == wire
    assert QorvDelegationRecord.from_dict(out).to_dict() == out
    assert list(out) == sorted(out)
    assert out["alg_id"] == "qorv-v1"
    assert out["expires_at"] is None and out["parent_delegation_id"] is None
    assert out["constraints"]["max_context_tokens"] == 18446744073709551615
    assert record.signing_payload_version == version
    assert record.capabilities == ["llm_call", "tool_call"]
    assert out["capabilities"] == ["LlmCall", "ToolCall"]
    assert (record.delegator, record.revoked, record.parent_delegation_id) == ("agent-root", False, None)
    assert record.delegation_id == wire["delegation_id"] and len(record.signature) == 128
    assert repr(record) == (f"QorvDelegationRecord(delegation_id='{record.delegation_id}', "
                            "delegator='agent-root', delegate='agent-0', revoked=false)")
    assert json.loads(record.to_json()) == out
    assert ("reasoning_trace" in out) == reasoning
    assert ("multi_sig_policy" in out) == (version == "v3-complete")
    assert "dimension_scope" not in out and "multi_sig_bundle" not in out


def test_delegation_refusals(delegation_dicts):
    wire = delegation_dicts()[0]

    def refused(change):
        d = copy.deepcopy(wire)
        change(d)
        with pytest.raises(ValueError) as info:
            QorvDelegationRecord.from_dict(d)
        return str(info.value)

    assert refused(lambda d: d.pop("delegate")) == "cannot deserialize delegation record: missing field `delegate`"
    assert refused(lambda d: d.pop("signing_payload_version")) == LEGACY
    assert refused(lambda d: d.update(signing_payload_version="v1-legacy")) == LEGACY
    assert refused(lambda d: d.pop("delegator_public_key")) == (
        "signature verification failed: record carries no delegator_public_key; cannot re-verify standalone")
    assert refused(lambda d: d.update(delegate="mallory")).startswith("signature verification failed: signature error")
    assert refused(lambda d: d["scope"].update(max_financial_cents=10**6)).startswith(
        "signature verification failed: signature error")
    assert refused(lambda d: d.update(signature="ab" * 6)) == (
        "cannot deserialize delegation record: expected 128 hex chars, got 12")


def test_delegation_reasoning_binding(delegation_dicts):
    wire = delegation_dicts(1, "v2-complete", True)[0]
    partial = copy.deepcopy(wire)
    partial.pop("reasoning_signature")
    with pytest.raises(ValueError, match="incomplete reasoning binding"):
        QorvDelegationRecord.from_dict(partial)


def test_revoked_is_outside_the_signature(delegation_dicts):
    wire = delegation_dicts()[0]
    wire["revoked"] = True
    wire["unknown_key"] = "ignored"
    record = QorvDelegationRecord.from_dict(wire)
    assert record.revoked is True
    assert repr(record).endswith("revoked=true)")
    assert "unknown_key" not in record.to_dict()


def test_delegation_constraints_envelope(delegation_dicts):
    record = QorvDelegationRecord.from_dict(delegation_dicts()[0])
    first, second = record.constraints, record.constraints
    assert isinstance(first, QorvConstraintEnvelope)
    assert first.envelope_id != second.envelope_id
    assert (first.issuer, first.subject_id, first.version) == ("qorv-sdk-migration", "legacy-migration", "1.0")
    assert first.context == "Migrated from legacy ConstraintDimensions + ResourceLimits"
    a, b = first.to_dict(), second.to_dict()
    assert a["dimensions"] == b["dimensions"]
    assert QorvConstraintEnvelope.from_dict(a).to_dict() == a


# ---- audit anchors -------------------------------------------------------------------------


def test_anchor_signed_in_python_verifies_and_round_trips(anchor_dict, nacl_key):
    wire = anchor_dict()
    anchor = QorvAuditAnchor.from_dict(wire)
    out = anchor.to_dict()
    assert list(out) == ["alg_id", "event", "reasoning_trace_hash", "signer_public_key", "signature"]
    assert list(out["event"]) == ["event_id", "timestamp", "actor", "action", "resource", "outcome",
                                  "duration_ms", "metadata"]
    assert out["event"]["metadata"] == {"a": "x", "b": [1]} and list(out["event"]["metadata"]) == ["a", "b"]
    assert QorvAuditAnchor.from_dict(out).to_dict() == out
    assert (anchor.event_id, anchor.actor, anchor.action, anchor.resource) == ("ev-1", "agent-1", "read", "db/users")
    assert anchor.prev_hash is None and anchor.reasoning_trace_hash == "sha256:" + "ab" * 32
    assert anchor.alg_id == "qorv-v1" and anchor.signature == wire["signature"]
    assert repr(anchor) == "QorvAuditAnchor(event_id='ev-1', action='read', alg_id='qorv-v1')"
    # What the class hands out verifies with PyNaCl over the same projection.
    projection = {k: v for k, v in out.items() if k != "signature"}
    nacl_key.verify_key.verify(canonical(projection), bytes.fromhex(anchor.signature))


def test_anchor_optional_members(anchor_dict):
    wire = anchor_dict(prev_hash="h0")
    wire.pop("reasoning_trace_hash")
    projection_key = peer("nacl.signing").SigningKey(bytes(range(32)))
    proj = {k: v for k, v in wire.items() if k != "signature"}
    proj["reasoning_trace_hash"] = None
    wire["signature"] = projection_key.sign(canonical(proj)).signature.hex()
    wire["schema_version"] = "1"  # outside the projection
    out = QorvAuditAnchor.from_dict(wire).to_dict()
    assert out["reasoning_trace_hash"] is None and out["schema_version"] == "1" and "subject_hash" not in out
    assert out["event"]["prev_hash"] == "h0"


@pytest.mark.parametrize("change, message", [
    (lambda d: d["event"].update(action="delete"), BAD_SIGNATURE),
    (lambda d: d.pop("reasoning_trace_hash"), BAD_SIGNATURE),
    (lambda d: d.update(reasoning_trace_hash="sha256:" + "cd" * 32), BAD_SIGNATURE),
    (lambda d: d.update(signature="ab" * 6), "cannot deserialize audit anchor: expected 128 hex chars, got 12"),
    (lambda d: d.update(signer_public_key="ab" * 31),
     "signature re-verification failed: signature verification failed: public key must be 32 bytes"),
    (lambda d: d.update(signer_public_key="a" * 63),
     "signature re-verification failed: signature verification failed: invalid public key hex: "),
    (lambda d: d["event"].update(extra=1), "cannot deserialize audit anchor: "),
])
def test_anchor_refusals(anchor_dict, change, message):
    wire = anchor_dict()
    change(wire)
    with pytest.raises(ValueError) as info:
        QorvAuditAnchor.from_dict(wire)
    assert str(info.value).startswith(message)


# ---- capability attestations ----------------------------------------------------------------


def test_expired_attestation_passes(attestation_dict):
    wire = attestation_dict(valid_until="2020-01-01T00:00:00Z")
    att = QorvCapabilityAttestation.from_dict(wire)
    assert att.valid_until == "2020-01-01T00:00:00+00:00"
    assert att.to_dict()["valid_until"] == "2020-01-01T00:00:00Z"
    assert att.to_dict() == wire and list(att.to_dict()) == list(wire)
    assert att.capabilities == ["read", "write", "approve"]
    assert att.constraints == {"max": 18446744073709551615, "zone": "eu"}
    assert repr(att) == "QorvCapabilityAttestation(agent_id='agent-1', capabilities=3, alg_id='qorv-v1')"
    tampered = dict(wire, issuer="someone-else")
    with pytest.raises(ValueError, match="^" + BAD_SIGNATURE):
        QorvCapabilityAttestation.from_dict(tampered)


# ---- genesis records ---------------------------------------------------------------------------


def test_genesis_round_trip(genesis_dict, nacl_key):
    wire = genesis_dict()
    g = QorvGenesisRecord.from_dict(wire)
    assert g.to_dict() == wire and list(g.to_dict()) == list(wire)
    assert g.capabilities == ["llm_call", "tool_call"]
    assert g.created_at == "2026-01-01T00:00:00+00:00"
    assert repr(g) == "QorvGenesisRecord(org_id='org-1', alg_id='qorv-v1')"
    projection = dict(g.to_dict(), created_at=g.created_at)
    projection.pop("signature")
    nacl_key.verify_key.verify(canonical(projection), bytes.fromhex(g.signature))


def test_genesis_must_be_self_signed(genesis_dict, nacl_key):
    self_signed = ("signature re-verification failed: signature verification failed: genesis signer public key "
                   "does not match chain-owner public key (genesis must be self-signed by the chain owner)")
    other = peer("nacl.signing").SigningKey(bytes([9]) * 32)
    # A valid signature by another key for an organisation whose owner key it is not.
    forged = genesis_dict(signer=other, public_key_hex=nacl_key.verify_key.encode().hex())
    with pytest.raises(ValueError) as info:
        QorvGenesisRecord.from_dict(forged)
    assert str(info.value) == self_signed
    upper = genesis_dict()
    upper["public_key_hex"] = upper["public_key_hex"].upper()
    with pytest.raises(ValueError) as info:
        QorvGenesisRecord.from_dict(upper)
    assert str(info.value) == self_signed


# ---- envelopes -----------------------------------------------------------------------------------


def test_envelope_is_read_without_verification():
    env = QorvConstraintEnvelope.from_dict(ENVELOPE)
    out = env.to_dict()
    assert set(out) == set(ENVELOPE) | {"chain_ref", "context", "expires_at"}
    assert list(out) == sorted(out)
    assert out["chain_ref"] is None and out["context"] is None and out["expires_at"] is None
    assert env.context is None and env.subject_id == "agent-1"
    assert repr(env) == "QorvConstraintEnvelope(envelope_id='0b6a3f0e-1c2d-4e5f-8a9b-0c1d2e3f4a5b', version='1.0', issuer='ops')"
    assert QorvConstraintEnvelope.from_dict(out).to_dict() == out
    signed = dict(ENVELOPE, signature=[1, 2, 3], signed_by="nobody")
    assert QorvConstraintEnvelope.from_dict(signed).to_dict()["signature"] == [1, 2, 3]
    missing = {k: v for k, v in ENVELOPE.items() if k != "dimensions"}
    with pytest.raises(ValueError) as info:
        QorvConstraintEnvelope.from_dict(missing)
    assert str(info.value) == "cannot deserialize constraint envelope: missing field `dimensions`"
    assert json.loads(env.to_json()) == out


def v2_preimage(wire):
    """The v2/v3-complete pre-image of a delegation, built from its wire dict."""
    def at(t):
        return None if t is None else t[:-1] + "+00:00"

    trace_hash = wire.get("reasoning_trace_hash")
    pre = {k: wire[k] for k in ("delegation_id", "delegator", "delegate", "capabilities", "parent_delegation_id",
                                "signing_payload_version", "constraints", "resource_limits", "scope")}
    pre.update(created_at=at(wire["created_at"]), expires_at=at(wire["expires_at"]),
               reasoning_trace_hash=None if trace_hash is None else "sha256:" + bytes(trace_hash).hex())
    if "multi_sig_policy" in wire:
        policy = wire["multi_sig_policy"]
        pre.update(multi_sig=True, multi_sig_threshold=policy["threshold"],
                   multi_sig_authorized_signers=sorted(policy["authorized_signers"]))
    return canonical(pre)


@pytest.mark.parametrize("version, reasoning", [("v2-complete", False), ("v2-complete", True),
                                                ("v3-complete", False)])
def test_engine_signed_delegations_verify_with_pynacl(delegation_dicts, version, reasoning):
    signing = peer("nacl.signing")
    for wire in delegation_dicts(3, version, reasoning):
        key = signing.VerifyKey(bytes(wire["delegator_public_key"]))
        key.verify(v2_preimage(wire), bytes.fromhex(wire["signature"]))


# ---- reading a wire dict straight from its objects -----------------------------------------


class _Dict(dict):
    pass


class _Int(int):
    pass


def _nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return {"v": value}


# (value, whether the direct walk writes it); where it does, its text must be the reader's
# form of json.dumps' text, and where it declines the long road decides.
WIRE_TEXT_CASES = [
    ({"b": 1, "a": 0, "B": 2, "": 3, "ab": 4, "a\u00e9": 5, "\U0001f600": 6, "\u2028": 7}, True),
    ({"s": ["", "caf\u00e9", "\x00\x01\x1f\x7f", "\"\\/", "\t\n\r\b\f", "\u2028\u2029", "\ufffe\uffff",
            "\U0001f600\U0010ffff", "\u4e2d\u6587"]}, True),
    ({"f": [0.0, -0.0, 0.1, 1.5, -2.25, 123.456, 1e16, 1e-6, 1e-7, 2.5e20, 1e308, 2.2250738585072014e-308,
            1 / 3, 9007199254740993.0]}, True),
    ({"i": [0, -1, 2**63 - 1, -2**63, 2**63, 2**64 - 1, True, False, None]}, True),
    ({"t": (1, ("x", {"k": ()})), "l": [], "d": {}}, True),
    (_nested(99), True),
    (_nested(100), False),
    ({"big": 2**64}, False),
    ({"small": -2**63 - 1}, False),
    ({"sub": 5e-324}, False),
    ({"nan": float("nan")}, False),
    ({"inf": float("-inf")}, False),
    ({"lone": "\ud800"}, False),
    ({"d": _Dict(a=1)}, False),
    ({"n": _Int(3)}, False),
    ({1: "int key"}, False),
    ({"x": [1, {None: 2}]}, False),
]


@pytest.mark.parametrize("value, walked", WIRE_TEXT_CASES)
def test_wire_dict_text_matches_the_reader(value, walked):
    hooks = importlib.import_module("_rudivir_testhooks")
    direct, long_road = hooks.wire_dict_texts(value)
    assert (direct is not None) == walked
    if walked:
        assert direct == long_road


def test_from_dict_roads_agree(delegation_dicts):
    # A dict subclass takes json.dumps and the reader; the plain dict is read directly.
    for wire in delegation_dicts(2, "v3-complete") + delegation_dicts(1, "v2-complete", True):
        for extra in ({}, {"zz": [1.5, "\u2028\U0001f600", 2**64 - 1, None]}):
            d = {**wire, **extra}
            assert QorvDelegationRecord.from_dict(d).to_dict() == QorvDelegationRecord.from_dict(_Dict(d)).to_dict()
        for change in ({"delegate": "caf\u00e9"}, {"signature": "0" * 128}, {"scope": {"domain": 1}},
                       {"created_at": "yesterday"}, {"zz": float("nan")}, {"zz": "\udc00"}):
            d = {**wire, **change}
            with pytest.raises(ValueError) as direct:
                QorvDelegationRecord.from_dict(d)
            with pytest.raises(ValueError) as long_road:
                QorvDelegationRecord.from_dict(_Dict(d))
            assert str(direct.value) == str(long_road.value)
