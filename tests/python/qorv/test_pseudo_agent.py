"""The human-authority runtime: the agent and its config, signed overrides and
escalation approvals verified by PyNaCl and cryptography over the canonical JSON of
their signed members, and withdrawing what the human delegated."""

import re

import pytest

from rudivir._rudivir import (QorvDelegationChain, QorvDelegationScope, QorvHumanOrigin, QorvKeyPair,
                              QorvPseudoAgent, QorvPseudoAgentConfig)

from trust_peers import canonical, peer

ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")
SCOPE = QorvDelegationScope("ops")
SEED = bytes(range(1, 33))
CAPABILITIES = ["llm_call", "tool_call", "external_api_call", "file_read", "file_write", "database_read",
                "database_write", "delegation", "code_execution", "trust_management"]


@pytest.fixture
def keys():
    return QorvKeyPair.from_seed(SEED)


@pytest.fixture
def agent(keys):
    return QorvPseudoAgent(QorvHumanOrigin("alice", "admin", "hr-ticket-9"), keys)


def verify_both(public_hex, signed, signature_hex):
    """Both peers accept the signature over exactly these bytes."""
    key = bytes.fromhex(public_hex)
    signature = bytes.fromhex(signature_hex)
    peer("nacl.signing").VerifyKey(key).verify(signed, signature)
    ed = peer("cryptography.hazmat.primitives.asymmetric.ed25519")
    ed.Ed25519PublicKey.from_public_bytes(key).verify(signature, signed)


def test_agent_and_config(agent, keys):
    assert QorvPseudoAgent.__text_signature__ == "(origin, keypair)"
    assert QorvPseudoAgentConfig.__text_signature__ == "(origin, keypair)"
    assert QorvPseudoAgent.__doc__.startswith(
        "The human-authority runtime: the ONLY entry point for human decisions into")
    assert QorvPseudoAgentConfig.__doc__.startswith("Construction inputs for an :class:`QorvPseudoAgent`.")
    assert repr(agent) == "QorvPseudoAgent(identity='alice', role='admin')"
    origin = QorvHumanOrigin("alice", "admin")
    config = QorvPseudoAgentConfig(origin=origin, keypair=keys)
    assert repr(config) == "QorvPseudoAgentConfig(identity='alice', role='admin')"
    built = QorvPseudoAgent.from_config(config)
    assert type(built) is QorvPseudoAgent
    assert (agent.verifying_key_hex() == config.verifying_key_hex() == built.verifying_key_hex()
            == keys.public_key_hex())
    assert peer("nacl.signing").SigningKey(SEED).verify_key.encode().hex() == keys.public_key_hex()
    a, b = agent.origin(), agent.origin()
    assert a is not b
    assert (a.identity, a.role, a.attestation) == (b.identity, b.role, b.attestation) == ("alice", "admin",
                                                                                        "hr-ticket-9")
    assert config.origin is not config.origin
    assert (config.origin.identity, built.origin().role, built.origin().attestation) == ("alice", "admin", None)
    # The config stays usable after building an agent.
    assert repr(QorvPseudoAgent.from_config(config)) == repr(built)


def test_argument_conversion():
    origin, keys = QorvHumanOrigin("a", "r"), QorvKeyPair.generate()
    cases = [
        (lambda: QorvPseudoAgent("alice", keys), "origin"),
        (lambda: QorvPseudoAgent(origin, "key"), "keypair"),
        (lambda: QorvPseudoAgentConfig(origin, None), "keypair"),
        (lambda: QorvPseudoAgent.from_config(origin), "config"),
        (lambda: QorvPseudoAgent(origin, keys).override_block(1, "x"), "capability"),
        (lambda: QorvPseudoAgent(origin, keys).override_block("llm_call", None), "justification"),
        (lambda: QorvPseudoAgent(origin, keys).override_block("llm_call", "x", 5), "expires_at"),
        (lambda: QorvPseudoAgent(origin, keys).approve_escalation(b"a", "x"), "agent_id"),
        (lambda: QorvPseudoAgent(origin, keys).revoke_all_delegations(None), "chain"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"], name


def test_override_is_signed_over_its_six_members(agent, keys):
    record = agent.override_block("llm_call", "incident 42: vendor outage")
    assert list(record) == ["override_id", "capability", "authorized_by", "authorized_at", "justification",
                            "expires_at", "signature"]
    assert ID.fullmatch(record["override_id"]) and TIME.fullmatch(record["authorized_at"])
    assert record["capability"] == "llm_call" and record["authorized_by"] == "alice"
    assert record["expires_at"] is None and re.fullmatch(r"[0-9a-f]{128}", record["signature"])
    signed = {"action": "override_block"}
    signed.update({k: record[k] for k in ("override_id", "capability", "authorized_by", "authorized_at",
                                          "justification")})
    verify_both(keys.public_key_hex(), canonical(signed), record["signature"])
    with pytest.raises(Exception):
        verify_both(keys.public_key_hex(), canonical(dict(signed, justification="other")), record["signature"])
    # No tag and no other domain: the generic check of the key pair refuses it.
    again = agent.override_block("llm_call", "incident 42: vendor outage")
    assert again["override_id"] != record["override_id"] and again["signature"] != record["signature"]


def test_override_capabilities_and_expiry(agent, keys):
    for name in CAPABILITIES:
        assert agent.override_block(name, "j")["capability"] == name
    record = agent.override_block("tool_call", "déjà vu ✓", expires_at="2030-01-01T02:00:00+02:00")
    assert record["expires_at"] == "2030-01-01T00:00:00+00:00"
    signed = {"action": "override_block", **{k: record[k] for k in (
        "override_id", "capability", "authorized_by", "authorized_at", "justification")}}
    verify_both(keys.public_key_hex(), canonical(signed), record["signature"])
    assert agent.override_block("tool_call", "j", "2001-01-01T00:00:00.5Z")["expires_at"] == (
        "2001-01-01T00:00:00.500+00:00")
    refusals = [
        (("Tool_Call", "j"), "unknown capability: 'Tool_Call'"),
        (("", "j"), "unknown capability: ''"),
        # The capability is checked before the expiry.
        (("Tool_Call", "j", "tomorrow"), "unknown capability: 'Tool_Call'"),
    ]
    for args, message in refusals:
        with pytest.raises(ValueError) as info:
            agent.override_block(*args)
        assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        agent.override_block("tool_call", "j", "tomorrow")
    assert str(info.value).startswith("invalid expires_at: ")


def test_escalation_approval(agent, keys):
    first = agent.approve_escalation("agent-7", "only read-only tools")
    assert list(first) == ["hold_id", "approved_by", "approved_at", "conditions", "signature"]
    assert ID.fullmatch(first["hold_id"]) and TIME.fullmatch(first["approved_at"])
    assert first["approved_by"] == "alice" and first["conditions"] == "only read-only tools"
    signed = {"action": "approve_escalation", "agent_id": "agent-7", "approved_by": "alice",
              "approved_at": first["approved_at"], "justification": "only read-only tools"}
    verify_both(keys.public_key_hex(), canonical(signed), first["signature"])
    # The agent id is signed (though not returned), the hold id is not.
    with pytest.raises(Exception):
        verify_both(keys.public_key_hex(), canonical(dict(signed, agent_id="agent-8")), first["signature"])
    second = agent.approve_escalation("agent-7", "only read-only tools")
    assert second["hold_id"] != first["hold_id"]
    if second["approved_at"] == first["approved_at"]:
        assert second["signature"] == first["signature"]
    assert agent.approve_escalation("agent-7", "")["conditions"] == ""
    with pytest.raises(ValueError) as info:
        agent.approve_escalation("", "j")
    assert str(info.value) == "agent ID must not be empty"


def test_revoking_everything_the_human_issued(agent):
    chain = QorvDelegationChain(QorvKeyPair.generate())
    assert agent.revoke_all_delegations(chain) == []
    first = chain.delegate("alice", "x", ["llm_call"], 2, SCOPE)
    # alice delegates to herself, then below that: the sub-delegation is revoked once.
    own = chain.delegate("alice", "alice", ["llm_call"], 3, SCOPE)
    below = chain.delegate_sub("alice", "y", ["llm_call"], 2, SCOPE, own)
    others = chain.delegate("bob", "z", ["llm_call"], 2, SCOPE)
    case = chain.delegate("Alice", "z", ["llm_call"], 2, SCOPE)
    gone = chain.delegate("alice", "q", ["llm_call"], 2, SCOPE)
    chain.revoke(gone)
    revoked = agent.revoke_all_delegations(chain)
    assert sorted(revoked) == sorted([first, own, below]) and len(revoked) == 3
    assert agent.revoke_all_delegations(chain) == []
    assert chain.revoke_cascade(others) == [others] and chain.revoke_cascade(case) == [case]


def test_a_chain_in_use_is_refused(agent):
    chain = QorvDelegationChain(QorvKeyPair.generate())
    chain.delegate("alice", "x", ["llm_call"], 2, SCOPE)

    class Capabilities:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            agent.revoke_all_delegations(chain)
            return "llm_call"

    with pytest.raises(RuntimeError) as info:
        chain.delegate("alice", "y", Capabilities(), 1, SCOPE)
    assert str(info.value) == "Already borrowed"
    assert len(chain) == 1 and chain.last_delegation_record().revoked is False
