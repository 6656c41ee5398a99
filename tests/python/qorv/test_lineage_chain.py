"""Trust lineages from Python: attestations and lineages minted from a WRAB chain's live
grant, the lineage wire dict read back and re-verified (children forged with PyNaCl), the
empty basis, and the effective envelope."""

import copy
import datetime
import importlib
import json

import pytest

from rudivir._rudivir import (QorvAuditAnchor, QorvCapabilityAttestation, QorvConstraintEnvelope,
                              QorvDelegationRecord, QorvKeyPair, QorvTrustLineageChain, QorvWrabChain)
from trust_peers import canonical, peer

U64_MAX = 18446744073709551615
NO_GRANT = ("chain integrity violation: agent '{}' has no valid trust posture on this chain (unknown agent, "
            "or the latest grant has expired) \u2014 refusing to mint a signed artifact")
NOT_DETERMINED = (
    "signature verification failed: lineage verification is NOT DETERMINED: the chain carries zero "
    "agent-scoped children (no capability attestation, no delegation, no audit anchor), so re-verification "
    "established nothing about this agent \u2014 an empty basis is not a pass")


def isolation(kind, whose, agent):
    return f"signature verification failed: cross-agent isolation violation: {kind} '{whose}' does not " \
           f"belong to lineage agent '{agent}'"


@pytest.fixture
def chain():
    c = QorvWrabChain(QorvKeyPair.generate())
    c.set_genesis("acme")
    c.sign_genesis()
    for agent, level in (("a1", 1), ("a2", 2), ("a4", 4), ("agent-0", 3)):
        c.issue_trust(agent, level)
    return c


@pytest.fixture
def delegations():
    """make(count, delegate) -> engine-signed QorvDelegationRecord objects."""
    hooks = importlib.import_module("_rudivir_testhooks")

    def make(count=1, delegate=None):
        texts = hooks.signed_delegation_dicts(count, "v2-complete", 7, False, delegate)
        return [QorvDelegationRecord.from_dict(json.loads(t)) for t in texts]
    return make


def plus_zero(t):
    return t[:-1] + "+00:00" if t.endswith("Z") else t


def sign_attestation(key, wire):
    """Re-signs an attestation wire dict with a PyNaCl key, naming that key as signer."""
    wire["signer_public_key"] = key.verify_key.encode().hex()
    projection = {k: v for k, v in wire.items() if k != "signature"}
    projection.update(valid_from=plus_zero(wire["valid_from"]), valid_until=plus_zero(wire["valid_until"]))
    wire["signature"] = key.sign(canonical(projection)).signature.hex()


def anchor(key, actor, n=0):
    """A PyNaCl-signed audit anchor object for `actor`."""
    event = {"event_id": f"ev-{n}", "timestamp": "2026-01-02T03:04:05Z", "actor": actor, "action": "read",
             "resource": "db/users", "outcome": "success", "duration_ms": 1.5, "metadata": {}}
    wire = {"alg_id": "qorv-v1", "event": event, "signer_public_key": key.verify_key.encode().hex()}
    wire["signature"] = key.sign(canonical(dict(wire, reasoning_trace_hash=None))).signature.hex()
    return QorvAuditAnchor.from_dict(wire)


def test_attestation_of_the_live_grant(chain):
    before = datetime.datetime.now(datetime.timezone.utc)
    a2 = chain.capability_attestation("a2", valid_days=30)
    assert isinstance(a2, QorvCapabilityAttestation)
    assert a2.agent_id == "a2" and a2.issuer == "acme" and a2.alg_id == "qorv-v1"
    assert a2.capabilities == chain.agent_capabilities("a2")
    assert a2.constraints == {
        "allow_code_execution": False, "allow_delegation": False, "allow_filesystem": False,
        "allow_network": True, "allow_state_mutation": True, "max_context_tokens": 16384, "max_llm_calls": 50,
        "max_tool_calls": 20, "max_total_tokens": 100000, "reasoning_required": False}
    start = datetime.datetime.fromisoformat(a2.valid_from)
    end = datetime.datetime.fromisoformat(a2.valid_until)
    assert start >= before.replace(microsecond=0) and end - start == datetime.timedelta(days=30)
    assert a2.signer_public_key == chain.genesis_record().public_key_hex
    # The record re-verifies on its own.
    assert QorvCapabilityAttestation.from_dict(a2.to_dict()).signature == a2.signature

    assert chain.capability_attestation("a1").constraints["allowed_tools"] == []
    top = chain.capability_attestation("a4").constraints
    assert top["max_llm_calls"] == U64_MAX and "allowed_tools" not in top
    for days in (0, -3):
        a = chain.capability_attestation("a2", days)
        delta = datetime.datetime.fromisoformat(a.valid_until) - datetime.datetime.fromisoformat(a.valid_from)
        assert delta == datetime.timedelta(days=days)


def test_mint_refusals(chain):
    cases = [
        (lambda: chain.capability_attestation("ghost"), NO_GRANT.format("ghost")),
        (lambda: chain.lineage("ghost"), NO_GRANT.format("ghost")),
        (lambda: chain.capability_attestation(""), "agent ID must not be empty"),
        (lambda: chain.capability_attestation("a2", 10 ** 9),
         "valid_days out of range: the validity window would end outside the supported date range"),
        (lambda: chain.lineage("a2", valid_days=-10 ** 9),
         "valid_days out of range: the validity window would end outside the supported date range"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message

    # An expired latest grant is no grant, even with an older live one below it.
    chain.issue_trust_with_expiry("a2", 2, "2000-01-01T00:00:00Z")
    with pytest.raises(ValueError, match="agent 'a2' has no valid trust posture"):
        chain.capability_attestation("a2")
    assert chain.agent_capabilities("a2") == []

    bare = QorvWrabChain(QorvKeyPair.generate())
    with pytest.raises(ValueError) as info:
        bare.capability_attestation("a1")
    assert str(info.value) == "invalid genesis block: chain has no genesis block; no issuer for an L2 mint"
    with pytest.raises(ValueError) as info:
        bare.lineage("a1")
    assert str(info.value) == "chain has no genesis block; call set_genesis() (and sign_genesis()) first"
    bare.set_genesis("acme")
    with pytest.raises(ValueError) as info:
        bare.capability_attestation("a1")
    assert str(info.value) == "chain is empty"

    for args, note in ((("a2", None), "valid_days"), ((5,), "agent_id")):
        with pytest.raises(TypeError) as info:
            chain.capability_attestation(*args)
        assert info.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(TypeError) as info:
        chain.lineage("a2", delegations="abc")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as info:
        chain.lineage("a2", audit_anchors=[1])
    assert str(info.value) == "'int' object is not an instance of 'QorvAuditAnchor'"
    with pytest.raises(TypeError):
        chain.lineage("a2", None, None, 90, True)  # filter_foreign_records is keyword-only


def test_lineage_isolation_and_filtering(chain, delegations):
    key = peer("nacl.signing").SigningKey(bytes([3]) * 32)
    own, foreign = delegations(2, "agent-0"), delegations(1, "b")
    anchors = [anchor(key, "agent-0", 0), anchor(key, "mallory", 1)]
    with pytest.raises(ValueError) as info:
        chain.lineage("agent-0", own + foreign, anchors)
    assert str(info.value) == isolation("delegation delegate", "b", "agent-0")
    with pytest.raises(ValueError) as info:
        chain.lineage("agent-0", own, anchors)
    assert str(info.value) == isolation("audit anchor actor", "mallory", "agent-0")

    lineage = chain.lineage("agent-0", foreign + own, anchors, filter_foreign_records=True)
    assert [d.delegation_id for d in lineage.delegations] == [d.delegation_id for d in own]
    assert [a.actor for a in lineage.audit_anchors] == ["agent-0"]
    assert len(lineage.attestations) == 1 and lineage.verification_status == "verified"
    assert repr(lineage) == ("QorvTrustLineageChain(agent_id='agent-0', delegations=2, attestations=1, "
                             "audit_anchors=1, alg_id='qorv-v1')")
    assert lineage.verify_all() == 4
    assert lineage.genesis.org_id == "acme" and lineage.agent_id == "agent-0"
    assert isinstance(lineage.envelope, QorvConstraintEnvelope)

    wire = lineage.to_dict()
    assert list(wire) == ["alg_id", "agent_id", "genesis", "delegations", "envelope", "attestations",
                          "audit_anchors"]
    again = QorvTrustLineageChain.from_dict(wire)
    assert repr(again) == repr(lineage) and again.to_json() == lineage.to_json()
    assert json.loads(lineage.to_json()) == wire
    assert again.effective_constraints().to_dict() is not None


def test_lineage_wire_gate_and_reader(chain):
    wire = chain.lineage("a1").to_dict()
    gate = [
        ({"alg_id": "qorv-v2"},
         'unsupported-algorithm: "qorv-v2" is reserved-unregistered; active tokens are ["qorv-v1"]'),
        ({"alg_id": "qorv-v1.1"}, 'unsupported-algorithm: "qorv-v1.1" is reserved; active tokens are ["qorv-v1"]'),
        ({"alg_id": ""}, 'unsupported-algorithm: "" is unregistered; active tokens are ["qorv-v1"]'),
        ({"alg_id": 5}, "alg_id must be a string"),
        ({"alg_id": None}, "alg_id must be a string"),
    ]
    for change, message in gate:
        with pytest.raises(ValueError) as info:
            QorvTrustLineageChain.from_dict(dict(wire, **change))
        assert str(info.value) == message
    for missing, message in (("alg_id", "missing alg_id: every L2 lineage dict must carry a top-level alg_id"),
                             ("audit_anchors",
                              "cannot deserialize lineage chain: missing field `audit_anchors`")):
        with pytest.raises(ValueError) as info:
            QorvTrustLineageChain.from_dict({k: v for k, v in wire.items() if k != missing})
        assert str(info.value) == message
    with pytest.raises(ValueError, match="^invalid lineage dict: "):
        QorvTrustLineageChain.from_dict(dict(wire, extra=float("nan")))
    assert QorvTrustLineageChain.from_dict(dict(wire, extra=[1, 2])).agent_id == "a1"
    with pytest.raises(TypeError) as info:
        QorvTrustLineageChain.from_dict([wire])
    assert info.value.__notes__ == ["while processing 'data'"]
    # json.dumps's own refusal propagates unchanged.
    with pytest.raises(TypeError, match="not JSON serializable"):
        QorvTrustLineageChain.from_dict(dict(wire, extra={1, 2}))
    with pytest.raises(TypeError):
        QorvTrustLineageChain()


def test_empty_basis_is_not_determined(chain):
    wire = chain.lineage("a1").to_dict()
    wire["attestations"] = []
    empty = QorvTrustLineageChain.from_dict(wire)
    assert empty.verification_status == "not_determined"
    assert repr(empty) == ("QorvTrustLineageChain(agent_id='a1', delegations=0, attestations=0, audit_anchors=0, "
                           "alg_id='qorv-v1')")
    with pytest.raises(ValueError) as info:
        empty.verify_all()
    assert str(info.value) == "aggregate verify_all failed: " + NOT_DETERMINED
    with pytest.raises(ValueError) as info:
        empty.effective_constraints()
    assert str(info.value) == "effective_constraints gated verify_all failed: " + NOT_DETERMINED


def test_forged_children_are_refused(chain, delegations):
    signing = peer("nacl.signing")
    stranger = signing.SigningKey(bytes([5]) * 32)
    lineage = chain.lineage("a1")
    wire = lineage.to_dict()

    # Signed correctly, but by a key other than the genesis key.
    forged = copy.deepcopy(wire)
    sign_attestation(stranger, forged["attestations"][0])
    assert QorvCapabilityAttestation.from_dict(forged["attestations"][0]).agent_id == "a1"
    with pytest.raises(ValueError) as info:
        QorvTrustLineageChain.from_dict(forged)
    assert str(info.value) == (
        "aggregate child re-verification failed: signature verification failed: capability attestation for "
        "agent 'a1' is not signed by the lineage genesis key")

    # A widened capability list no longer matches the signature.
    widened = copy.deepcopy(wire)
    widened["attestations"][0]["capabilities"].append("code_execution")
    with pytest.raises(ValueError, match="^aggregate child re-verification failed: signature verification"):
        QorvTrustLineageChain.from_dict(widened)

    # A correctly signed delegation of another agent smuggled into the wire dict.
    smuggled = copy.deepcopy(wire)
    smuggled["delegations"] = [delegations(1, "b")[0].to_dict()]
    with pytest.raises(ValueError) as info:
        QorvTrustLineageChain.from_dict(smuggled)
    assert str(info.value) == ("aggregate child re-verification failed: "
                               + isolation("delegation delegate", "b", "a1"))

    # An attestation re-signed with the genesis key by its owner (the chain) is accepted.
    second = copy.deepcopy(wire)
    second["attestations"].append(chain.capability_attestation("a1").to_dict())
    second["delegations"] = [delegations(1, "a1")[0].to_dict()]
    assert QorvTrustLineageChain.from_dict(second).verify_all() == 3


def test_effective_constraints_fold(chain, delegations):
    own = delegations(1, "agent-0")[0]
    narrowed = chain.lineage("agent-0", [own]).effective_constraints()
    plain = chain.lineage("agent-0").effective_constraints()
    assert isinstance(narrowed, QorvConstraintEnvelope)
    assert narrowed.to_dict()["dimensions"] != plain.to_dict()["dimensions"]

    # A revoked delegation (the flag lies outside the signature) does not narrow the fold.
    wire = chain.lineage("agent-0", [own]).to_dict()
    wire["delegations"][0]["revoked"] = True
    folded = QorvTrustLineageChain.from_dict(wire).effective_constraints()
    assert folded.to_dict()["dimensions"] == plain.to_dict()["dimensions"]
