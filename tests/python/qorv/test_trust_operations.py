"""The trust-operations facade: its one setting, signature checks against PyNaCl and
cryptography, authority from a WRAB chain, audit anchors, delegating, revoking and the
chain queries, and which methods raise typed trust errors."""

import re
import threading
import uuid

import pytest

from rudivir._rudivir import (QorvActionOutcome, QorvActionType, QorvAuthorityError, QorvDelegationChain,
                              QorvDelegationScope, QorvError, QorvGenesisRecord, QorvKeyPair,
                              QorvOrganizationalAuthority, QorvResourceConsumption, QorvSignature, QorvTracker,
                              QorvTrustOperations, QorvWrabChain, QorvDelegationRecord)

from trust_peers import peer

ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")
SCOPE = QorvDelegationScope("finance", ["read"])
TAG = b"QORV-GENERIC-SIG-v1\x00"
SEED = bytes(range(32))


@pytest.fixture
def ops():
    return QorvTrustOperations()


@pytest.fixture
def chain():
    return QorvDelegationChain(QorvKeyPair.generate())


def test_setting_and_repr():
    assert QorvTrustOperations.__text_signature__ == "(max_delegation_depth=None)"
    assert QorvTrustOperations.__doc__.startswith("Facade for common QORV trust operations.")
    assert QorvTrustOperations().max_delegation_depth is None
    assert repr(QorvTrustOperations()) == "QorvTrustOperations()"
    assert repr(QorvTrustOperations(0)) == "QorvTrustOperations(max_delegation_depth=0)"
    assert QorvTrustOperations(max_delegation_depth=255).max_delegation_depth == 255
    for bad in (256, -1):
        with pytest.raises(OverflowError) as info:
            QorvTrustOperations(bad)
        assert str(info.value) == "out of range integral type conversion attempted"
        assert info.value.__notes__ == ["while processing 'max_delegation_depth'"]
    with pytest.raises(TypeError):
        QorvTrustOperations("3")


def test_the_ceiling_is_only_reported(chain):
    ops = QorvTrustOperations(1)
    parent = ops.delegate(chain, "p", "a", ["llm_call"], 2, SCOPE)
    child = chain.delegate_sub("a", "b", ["llm_call"], 1, SCOPE, parent)
    chain.delegate_sub("b", "c", ["llm_call"], 1, SCOPE, child)
    assert len(chain) == 3 and ops.validate_delegation_chain(chain) is None


def test_verify_with_both_peers(ops):
    ours = QorvKeyPair.from_seed(SEED)
    key_hex = ours.public_key_hex()
    nacl = peer("nacl.signing").SigningKey(SEED)
    ed = peer("cryptography.hazmat.primitives.asymmetric.ed25519").Ed25519PrivateKey.from_private_bytes(SEED)
    message = b"transfer 10 to bob"
    assert nacl.verify_key.encode().hex() == key_hex
    # Ours verifies in both peers over the tagged bytes, never over the bare message.
    signature = ours.sign(message)
    raw = bytes.fromhex(signature.as_hex())
    nacl.verify_key.verify(TAG + message, raw)
    ed.public_key().verify(raw, TAG + message)
    with pytest.raises(Exception):
        nacl.verify_key.verify(message, raw)
    assert ops.verify(key_hex, message, signature) is True
    assert ops.verify(key_hex, bytearray(message), signature) is True
    assert ops.verify(public_key_hex=key_hex, message=list(message), signature=signature) is True
    # Peer signatures: over the tag they verify, over the bare message they do not.
    for make in (lambda m: nacl.sign(m).signature, lambda m: ed.sign(m)):
        assert ops.verify(key_hex, message, QorvSignature.from_bytes(make(TAG + message))) is True
        assert ops.verify(key_hex, message, QorvSignature.from_bytes(make(message))) is False
    assert ops.verify(key_hex, b"other bytes", signature) is False
    assert ops.verify(QorvKeyPair.generate().public_key_hex(), message, signature) is False


def test_verify_refusals(ops):
    signature = QorvKeyPair.generate().sign(b"m")
    key_hex = QorvKeyPair.generate().public_key_hex()
    with pytest.raises(ValueError):
        ops.verify("ab" * 31, b"m", signature)
    small_order = "01" + "00" * 31
    with pytest.raises(ValueError) as info:
        ops.verify(small_order, b"m", signature)
    assert str(info.value) == ("could not verify: the public key is a small-order (weak) Ed25519 point, so no "
                               "signature can be verified against it")
    cases = [((key_hex, "m", signature), "message"), ((key_hex, b"m", signature.as_hex()), "signature"),
             ((b"ab", b"m", signature), "public_key_hex")]
    for args, name in cases:
        with pytest.raises(TypeError) as info:
            ops.verify(*args)
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_establish_from_a_wrab_chain(ops):
    keys = QorvKeyPair.generate()
    wrab = QorvWrabChain(keys)
    with pytest.raises(QorvAuthorityError) as info:
        ops.establish(wrab)
    assert str(info.value) == "chain has no genesis block — cannot derive authority"
    with pytest.raises(ValueError, match="^chain has no genesis block"):
        ops.establish_record(wrab)
    wrab.set_genesis("acme")
    wrab.sign_genesis()
    authority = ops.establish(wrab)
    assert isinstance(authority, QorvOrganizationalAuthority)
    assert authority == QorvOrganizationalAuthority.from_chain(wrab)
    assert authority.public_key_hex == keys.public_key_hex()
    record = ops.establish_record(chain=wrab)
    assert isinstance(record, QorvGenesisRecord) and record.org_id == "acme"
    # from_dict re-verifies the signature under the embedded key.
    assert QorvGenesisRecord.from_dict(record.to_dict()).to_dict() == record.to_dict()
    tampered = dict(record.to_dict(), org_id="other")
    with pytest.raises(ValueError):
        QorvGenesisRecord.from_dict(tampered)
    assert len(wrab) == 0
    with pytest.raises(TypeError) as info:
        ops.establish(QorvDelegationChain(keys))
    assert info.value.__notes__ == ["while processing 'chain'"]


def test_consumed_wrab_chain(ops):
    wrab = QorvWrabChain(QorvKeyPair.generate())
    with pytest.raises(ValueError):
        wrab.sign_genesis()
    with pytest.raises(QorvAuthorityError) as info:
        ops.establish(wrab)
    assert str(info.value) == "chain consumed"
    with pytest.raises(ValueError) as info:
        ops.establish_record(wrab)
    assert str(info.value) == "chain consumed" and not isinstance(info.value, QorvError)


def test_audit_records_on_the_tracker(ops):
    tracker = QorvTracker("agent-1", QorvKeyPair.generate())
    summary = ops.audit(tracker, QorvActionType.llm_call(), {"model": "m"}, QorvActionOutcome.success(),
                        QorvResourceConsumption(tokens_used=120, duration_ms=1500))
    assert list(summary) == ["record_id", "agent_id", "action_type", "outcome", "timestamp", "tokens_used"]
    assert summary["tokens_used"] == 120 and tracker.record_count() == 1
    with pytest.raises(TypeError) as info:
        ops.audit(tracker, QorvActionType.llm_call(), [], QorvActionOutcome.success(), QorvResourceConsumption())
    assert info.value.__notes__ == ["while processing 'details'"]
    with pytest.raises(TypeError) as info:
        ops.audit("tracker", QorvActionType.llm_call(), {}, QorvActionOutcome.success(), QorvResourceConsumption())
    assert info.value.__notes__ == ["while processing 'tracker'"]
    assert tracker.record_count() == 1


def test_audit_record_anchors(ops):
    keys = QorvKeyPair.generate()
    first = ops.audit_record(keys, "alice", "deploy", "svc/api", "success")
    second = ops.audit_record(keys, "alice", "deploy", "svc/api", "undetermined")
    assert ID.fullmatch(first.event_id) and ID.fullmatch(second.event_id) and first.event_id != second.event_id
    assert first.signer_public_key == keys.public_key_hex() and first.alg_id == "qorv-v1"
    assert (first.actor, first.action, first.resource) == ("alice", "deploy", "svc/api")
    assert first.to_dict()["event"]["outcome"] == "success"
    assert second.to_dict()["event"]["outcome"] == "unknown"
    assert type(first).from_dict(first.to_dict()).to_dict() == first.to_dict()
    for token, outcome in [("failure", "failure"), ("held", "held"), ("blocked", "blocked"), ("unknown", "unknown")]:
        assert ops.audit_record(keys, "a", "b", "c", token).to_dict()["event"]["outcome"] == outcome
    assert ops.audit_record(keys, "a", "b", "c", "held", event_id="").event_id == ""
    assert ops.audit_record(keys, "a", "b", "c", "held", "not-a-uuid").event_id == "not-a-uuid"


def test_audit_record_refusals(ops):
    keys = QorvKeyPair.generate()
    with pytest.raises(ValueError) as info:
        ops.audit_record(keys, "a", "b", "c", "Success")
    assert str(info.value) == ("unknown audit outcome 'Success': expected one of "
                               "success/failure/held/blocked/unknown")
    # Every argument is converted before the token is read.
    with pytest.raises(TypeError) as info:
        ops.audit_record(keys, "a", "b", "c", "Success", event_id=7)
    assert info.value.__notes__ == ["while processing 'event_id'"]
    with pytest.raises(TypeError) as info:
        ops.audit_record(keys.public_key_hex(), "a", "b", "c", "success")
    assert info.value.__notes__ == ["while processing 'keypair'"]


def test_delegating(ops, chain):
    first = ops.delegate(chain, "p", "a", ["llm_call"], 2, SCOPE)
    second = ops.delegate(chain, "p", "a", ["llm_call"], 2, SCOPE)
    assert ID.fullmatch(first) and ID.fullmatch(second) and first != second
    assert ID.fullmatch(ops.delegate(chain, "p", "a", [], 0, SCOPE))
    record = ops.delegate_record(chain=chain, delegator="p", delegate="b", capabilities=["tool_call"], level=1,
                                 scope=SCOPE)
    assert isinstance(record, QorvDelegationRecord) and len(chain) == 4
    assert QorvDelegationRecord.from_dict(record.to_dict()).delegation_id == record.delegation_id
    with pytest.raises(ValueError):
        QorvDelegationRecord.from_dict(dict(record.to_dict(), delegate="c"))
    assert ops.validate_delegation_chain(chain) is None
    cases = [
        (("", "a", ["llm_call"], 1, SCOPE), ValueError, "agent ID must not be empty"),
        (("p", "a", ["llm_call"], 5, SCOPE), ValueError, "trust level must be 0-4, got 5"),
        (("p", "a", ["Tool_Call"], 1, SCOPE), ValueError, "unknown capability: 'Tool_Call'"),
        (("p", "a", ["llm_call"], 256, SCOPE), OverflowError, "out of range integral type conversion attempted"),
    ]
    for args, error, message in cases:
        for method in (ops.delegate, ops.delegate_record):
            with pytest.raises(error) as info:
                method(chain, *args)
            assert str(info.value) == message and not isinstance(info.value, QorvError)
    assert len(chain) == 4
    with pytest.raises(TypeError) as info:
        ops.delegate(QorvWrabChain(QorvKeyPair.generate()), "p", "a", [], 1, SCOPE)
    assert info.value.__notes__ == ["while processing 'chain'"]


def test_a_busy_chain_is_refused_at_once(ops, chain):
    ops.delegate(chain, "p", "a", ["llm_call"], 1, SCOPE)

    class Capabilities:
        """A sequence whose reading uses the chain being delegated on."""

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            ops.get_delegation_chain(chain, "a")
            return "llm_call"

    with pytest.raises(RuntimeError) as info:
        ops.delegate(chain, "p", "a", Capabilities(), 1, SCOPE)
    assert str(info.value) == "Already mutably borrowed"
    assert len(chain) == 1


@pytest.fixture
def tree(chain):
    """P -> {A, B}, A -> C, all issued by "p" except C (issued by "a")."""
    ops = QorvTrustOperations()
    p = ops.delegate(chain, "root", "p", ["llm_call", "tool_call"], 3, SCOPE)
    a = chain.delegate_sub("p", "a", ["llm_call", "tool_call"], 2, SCOPE, p)
    b = chain.delegate_sub("p", "b", ["llm_call"], 2, SCOPE, p)
    c = chain.delegate_sub("a", "c", ["llm_call"], 1, SCOPE, a)
    return dict(p=p, a=a, b=b, c=c)


def test_revoking_a_subtree(ops, chain, tree):
    revoked = ops.revoke_cascade(chain, tree["p"])
    assert len(revoked) == 4 and revoked[0] == tree["p"] and set(revoked) == set(tree.values())
    assert revoked.index(tree["c"]) == revoked.index(tree["a"]) + 1
    assert ops.revoke_delegation(chain, tree["p"]) == [] and ops.revoke_cascade(chain, tree["a"]) == []
    with pytest.raises(ValueError, match="^invalid UUID: "):
        ops.revoke_delegation(chain, "nope")
    unknown = str(uuid.uuid4())
    with pytest.raises(ValueError) as info:
        ops.revoke_cascade(chain, unknown)
    assert str(info.value) == f"delegation not found: {unknown}"


def test_both_revoke_names_agree(ops):
    results = []
    for name in ("revoke_delegation", "revoke_cascade"):
        chain = QorvDelegationChain(QorvKeyPair.generate())
        p = ops.delegate(chain, "root", "p", ["llm_call"], 2, SCOPE)
        chain.delegate_sub("p", "a", ["llm_call"], 1, SCOPE, p)
        revoked = getattr(ops, name)(chain, p)
        results.append((len(revoked), revoked[0] == p))
    assert results == [(2, True), (2, True)]


def test_revoke_by_human(ops, chain):
    # "h" issued P itself and Q under a delegation "other" gave it; "h" also delegated
    # to itself and then below that.
    p = ops.delegate(chain, "h", "x", ["llm_call"], 2, SCOPE)
    p_child = chain.delegate_sub("x", "y", ["llm_call"], 1, SCOPE, p)
    given = ops.delegate(chain, "other", "h", ["llm_call"], 3, SCOPE)
    q = chain.delegate_sub("h", "z", ["llm_call"], 2, SCOPE, given)
    own = ops.delegate(chain, "h", "h", ["llm_call"], 3, SCOPE)
    own_child = chain.delegate_sub("h", "w", ["llm_call"], 2, SCOPE, own)
    done = ops.revoke_by_human(chain, "h")
    assert sorted(done) == sorted([p, p_child, q, own, own_child]) and len(done) == len(set(done))
    active = {d["delegation_id"]: d["active"] for d in ops.find_delegations_by_human_origin(chain, "other")}
    assert active == {given: True}
    assert ops.revoke_by_human(chain, "h") == [] and ops.revoke_by_human(chain, "nobody") == []
    assert ops.revoke_by_human(chain, "") == []


def test_queries(ops, chain):
    first = ops.delegate(chain, "p", "a", ["llm_call", "tool_call"], 2, SCOPE)
    ops.delegate(chain, "p", "a", ["tool_call", "file_read"], 2, SCOPE)
    names = ops.get_agent_capabilities(chain, "a")
    assert sorted(names) == ["file_read", "llm_call", "tool_call"] and len(names) == 3
    held = ops.get_delegation_chain(chain, "a")
    assert len(held) == 2
    d = next(x for x in held if x["delegation_id"] == first)
    assert list(d) == ["delegation_id", "delegator", "delegate", "capabilities", "active", "revoked", "created_at",
                       "parent_delegation_id"]
    assert d["capabilities"] == ["llm_call", "tool_call"] and d["active"] is True and d["revoked"] is False
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", d["created_at"])
    assert d["parent_delegation_id"] is None
    ops.revoke_delegation(chain, first)
    remaining = [x["delegation_id"] for x in ops.get_delegation_chain(chain, "a")]
    assert len(remaining) == 1 and first not in remaining
    history = {x["delegation_id"]: (x["active"], x["revoked"]) for x in ops.find_delegations_by_human_origin(
        chain, "p")}
    assert history[first] == (False, True) and len(history) == 2
    assert ops.get_agent_capabilities(chain, "a") == ["tool_call", "file_read"]
    assert ops.find_delegations_by_human_origin(chain, "") == []
    for method in (ops.get_delegation_chain, ops.get_agent_capabilities):
        with pytest.raises(ValueError) as info:
            method(chain, "")
        assert str(info.value) == "agent ID must not be empty"
    assert ops.get_delegation_chain(chain, "nobody") == []


def test_agent_constraints(ops, chain):
    top = ops.delegate(chain, "p", "a", ["llm_call"], 4, SCOPE)
    bottom = ops.delegate(chain, "p", "a", ["llm_call"], 0, SCOPE)
    c4 = ops.get_agent_constraints(chain, top)
    assert list(c4) == ["allow_network", "allow_filesystem", "allow_code_execution", "allow_state_mutation",
                        "allow_delegation", "max_context_tokens", "allowed_tools", "reasoning_required"]
    assert c4["allowed_tools"] is None and c4["max_context_tokens"] == 131072
    c0 = ops.get_agent_constraints(chain, bottom)
    assert c0["allowed_tools"] == []
    assert not any(v for k, v in c0.items() if k.startswith("allow_"))
    ops.revoke_delegation(chain, top)
    assert ops.get_agent_constraints(chain, top) is None
    assert ops.get_agent_constraints(chain, str(uuid.uuid4())) is None
    with pytest.raises(ValueError, match="^invalid UUID: "):
        ops.get_agent_constraints(chain, "not-a-uuid")


def test_error_routes(ops, chain):
    # Only establish (and, for engine faults Python cannot cause on chains it built,
    # validate_delegation_chain and revoke_by_human) raise the typed trust classes; the
    # other methods raise ValueError with the engine's text.
    ops.delegate(chain, "p", "a", ["llm_call"], 2, SCOPE)
    assert ops.validate_delegation_chain(chain) is None
    routes = [
        ("verify", lambda: ops.verify("zz" * 32, b"m", QorvKeyPair.generate().sign(b"m")), ValueError),
        ("establish", lambda: ops.establish(QorvWrabChain(QorvKeyPair.generate())), QorvAuthorityError),
        ("establish_record", lambda: ops.establish_record(QorvWrabChain(QorvKeyPair.generate())), ValueError),
        ("audit_record", lambda: ops.audit_record(QorvKeyPair.generate(), "a", "b", "c", "x"), ValueError),
        ("delegate", lambda: ops.delegate(chain, "", "a", [], 1, SCOPE), ValueError),
        ("revoke_cascade", lambda: ops.revoke_cascade(chain, str(uuid.uuid4())), ValueError),
        ("get_agent_constraints", lambda: ops.get_agent_constraints(chain, "x"), ValueError),
    ]
    for name, call, error in routes:
        with pytest.raises(error) as info:
            call()
        assert (isinstance(info.value, QorvError)) == (error is QorvAuthorityError), name


def test_shared_between_threads(ops):
    chains = [QorvDelegationChain(QorvKeyPair.generate()) for _ in range(8)]
    errors = []

    def work(chain):
        try:
            for i in range(50):
                ops.delegate(chain, "p", f"a{i}", ["llm_call"], 1, SCOPE)
            assert len(ops.revoke_by_human(chain, "p")) == 50
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(c,)) for c in chains]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == [] and all(len(c) == 50 for c in chains)
