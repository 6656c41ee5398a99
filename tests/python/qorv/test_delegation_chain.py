"""The delegation chain from Python: issuing at the level defaults, every tightening
refusal in its order, cascade revocation, the id forms and the newest record."""

import re
import uuid

import pytest

from rudivir._rudivir import QorvDelegationChain, QorvDelegationRecord, QorvDelegationScope, QorvKeyPair

ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")
SCOPE = QorvDelegationScope("finance", ["read", "write"])


@pytest.fixture
def chain():
    return QorvDelegationChain(QorvKeyPair.generate())


def test_new_chain_and_issuing(chain):
    assert QorvDelegationChain.__text_signature__ == "(keypair)"
    assert QorvDelegationChain.__doc__.startswith("A delegation chain with constraint-tightening enforcement.")
    assert len(chain) == 0 and repr(chain) == "QorvDelegationChain(delegations=0)"
    assert chain.last_delegation_record() is None and chain.verify() is None
    first = chain.delegate("p", "a", ["llm_call"], 2, SCOPE)
    second = chain.delegate(delegator="p", delegate="a", capabilities=["llm_call"], level=2, scope=SCOPE)
    assert ID.fullmatch(first) and ID.fullmatch(second) and first != second
    chain.delegate("p", "b", [], 0, SCOPE)
    chain.delegate("p", "b", ("llm_call", "llm_call"), 1, SCOPE)
    duplicated = chain.last_delegation_record().to_dict()["capabilities"]
    assert len(duplicated) == 2 and duplicated[0] == duplicated[1]
    assert len(chain) == 4 and chain.verify() is None


def test_issue_refusals_leave_the_chain_unchanged(chain):
    cases = [
        (lambda: chain.delegate("p", "a", ["llm_call"], 5, SCOPE), ValueError, "trust level must be 0-4, got 5"),
        (lambda: chain.delegate("p", "a", ["llm_call"], 256, SCOPE), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: chain.delegate("p", "", ["llm_call"], 1, SCOPE), ValueError, "agent ID must not be empty"),
        (lambda: chain.delegate("", "a", ["llm_call"], 1, SCOPE), ValueError, "agent ID must not be empty"),
        (lambda: chain.delegate("p", "a", ["llm_call", "Tool_Call"], 1, SCOPE), ValueError,
         "unknown capability: 'Tool_Call'"),
        (lambda: chain.delegate("p", "a", "llm_call", 1, SCOPE), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: chain.delegate("p", "a", [], 1, "finance"), TypeError,
         "'str' object is not an instance of 'QorvDelegationScope'"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message
    assert len(chain) == 0


def test_sub_delegation_parent_checks(chain):
    parent = chain.delegate("p", "a", ["llm_call", "tool_call"], 2, SCOPE)
    with pytest.raises(ValueError, match="^invalid parent UUID: "):
        chain.delegate_sub("a", "c", ["llm_call"], 1, SCOPE, "not-a-uuid")
    unknown = str(uuid.uuid4())
    with pytest.raises(ValueError) as info:
        chain.delegate_sub("a", "c", ["llm_call"], 1, SCOPE, unknown)
    assert str(info.value) == f"delegation not found: {unknown}"
    with pytest.raises(ValueError) as info:
        chain.delegate_sub("x", "c", ["llm_call"], 1, SCOPE, parent)
    assert str(info.value) == (f"delegation constraint violation: delegator x is not the delegate of parent "
                               f"delegation {parent} (expected a)")
    child = chain.delegate_sub("a", "c", ["llm_call"], 1, SCOPE, parent)
    assert ID.fullmatch(child) and len(chain) == 2 and chain.verify() is None
    chain.revoke(parent)
    with pytest.raises(ValueError) as info:
        chain.delegate_sub("a", "d", ["llm_call"], 1, SCOPE, parent)
    assert str(info.value) == f"delegation revoked: {parent}"


@pytest.mark.parametrize("parent_level, child_level, detail", [
    (0, 1, "child max_context_tokens (4096) exceeds parent (0)"),
    (1, 2, "child allows network but parent does not"),
    (0, 4, "child allows network but parent does not"),
    (2, 3, "child allows filesystem but parent does not"),
    (2, 4, "child allows filesystem but parent does not"),
    (3, 4, "child allows code execution but parent does not"),
])
def test_a_child_above_its_parent_fails_at_the_first_wider_column(chain, parent_level, child_level, detail):
    parent = chain.delegate("p", "a", ["llm_call"], parent_level, SCOPE)
    with pytest.raises(ValueError) as info:
        chain.delegate_sub("a", "c", ["llm_call"], child_level, SCOPE, parent)
    assert str(info.value) == "delegation constraint violation: " + detail
    assert len(chain) == 1


def test_capability_and_scope_tightening(chain):
    parent = chain.delegate("p", "a", ["llm_call"], 3, QorvDelegationScope("finance", ["read"], 100))
    cases = [
        (["tool_call"], QorvDelegationScope("finance", ["read"], 50),
         f"capability tool_call not in parent delegation {parent}"),
        (["llm_call"], QorvDelegationScope("hr", ["read"], 50), "child scope is not a subset of parent scope"),
        (["llm_call"], QorvDelegationScope("finance", ["write"], 50), "child scope is not a subset of parent scope"),
        (["llm_call"], QorvDelegationScope("finance", ["read"], 101), "child scope is not a subset of parent scope"),
        (["llm_call"], QorvDelegationScope("finance", ["read"]), "child scope is not a subset of parent scope"),
    ]
    for capabilities, scope, detail in cases:
        with pytest.raises(ValueError) as info:
            chain.delegate_sub("a", "c", capabilities, 3, scope, parent)
        assert str(info.value) == "delegation constraint violation: " + detail
    for level in range(4):
        chain.delegate_sub("a", "c", ["llm_call"], level, QorvDelegationScope("finance", ["read"], 100), parent)
    assert len(chain) == 5 and chain.verify() is None


def test_cascade_revocation(chain):
    p = chain.delegate("root", "p", ["llm_call"], 3, SCOPE)
    a = chain.delegate_sub("p", "a", ["llm_call"], 3, SCOPE, p)
    b = chain.delegate_sub("p", "b", ["llm_call"], 2, SCOPE, p)
    c = chain.delegate_sub("a", "c", ["llm_call"], 1, SCOPE, a)
    revoked = chain.revoke_cascade(p)
    assert sorted(revoked) == sorted([p, a, b, c]) and revoked[0] == p
    assert revoked[revoked.index(a) + 1] == c
    assert chain.revoke(p) == 0 and chain.revoke_cascade(a) == []
    assert len(chain) == 4


def test_revoking_a_child_first(chain):
    p = chain.delegate("root", "p", ["llm_call"], 3, SCOPE)
    a = chain.delegate_sub("p", "a", ["llm_call"], 3, SCOPE, p)
    b = chain.delegate_sub("p", "b", ["llm_call"], 2, SCOPE, p)
    assert chain.revoke(a) == 1
    assert chain.revoke_cascade(p) == [p, b]


def test_id_forms(chain):
    ids = [chain.delegate("root", f"d{i}", ["llm_call"], 1, SCOPE) for i in range(4)]
    forms = [ids[0].upper(), ids[1].replace("-", ""), "{" + ids[2] + "}", "urn:uuid:" + ids[3]]
    for form, expected in zip(forms, ids):
        assert chain.revoke_cascade(form) == [expected]
    unknown = uuid.uuid4()
    with pytest.raises(ValueError) as info:
        chain.revoke(unknown.hex.upper())
    assert str(info.value) == f"delegation not found: {unknown}"
    with pytest.raises(ValueError, match="^invalid UUID: "):
        chain.revoke("nope")


def test_records_carry_the_key_and_re_verify(chain):
    kp = QorvKeyPair.generate()
    chain = QorvDelegationChain(kp)
    record = chain.delegate_record("p", "a", ["llm_call", "tool_call"], 2, SCOPE)
    assert isinstance(record, QorvDelegationRecord)
    wire = record.to_dict()
    assert bytes(wire["delegator_public_key"]).hex() == kp.public_key_hex()
    assert QorvDelegationRecord.from_dict(wire).to_dict() == wire
    plain = chain.delegate("p", "b", ["llm_call"], 1, SCOPE)
    last = chain.last_delegation_record().to_dict()
    assert last["delegation_id"] == plain
    assert last.get("delegator_public_key") is None
    # A copy: revoking later does not change a record already handed out.
    chain.revoke(wire["delegation_id"])
    assert record.to_dict()["revoked"] is False
