import hashlib
import json
import re
import struct

import pytest

from delegate_fixtures import FINANCIAL, OPERATIONAL, envelope, role_envelope, task_envelope
from rudivir import _rudivir as r

EMPTY = "effective envelope computation failed: missing ancestor envelope: empty envelope chain — cannot compute effective envelope"


def role(version=1, **dims):
    return r.DelegateRoleEnvelope.from_dict(role_envelope(version, envelope(**dims)))


def task(**dims):
    return r.DelegateTaskEnvelope.from_dict(task_envelope(envelope(**dims)))


def compose(*roles, task=None):
    return r.delegate_effective_multi_role_envelope(list(roles), task)


def test_single_role():
    snap = compose(role(7))
    env = json.loads(snap.envelope_to_json())
    assert env["dimensions"] == r.DelegateZelkConstraintEnvelope.from_dict(envelope()).to_dict()["dimensions"]
    assert env["version"] == "effective-7" and env["issuer"] == "zelk-governance"
    assert env["context"] == "computed effective envelope" and env["expires_at"] is None
    assert snap.chain() == ["D1-R1"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", snap.computed_at())
    assert repr(snap) == f'DelegateEffectiveEnvelopeSnapshot(chain_len=1, computed_at="{snap.computed_at()}")' == str(snap)
    whole = json.loads(snap.to_json())
    assert list(whole) == ["envelope", "chain", "version_hash", "computed_at"]
    assert whole["version_hash"] == list(bytes.fromhex(snap.version_hash_hex()))
    assert whole["computed_at"].endswith("Z") and whole["computed_at"][:-1] == snap.computed_at()[:-6]
    assert whole["chain"] == [{"segments": [{"node_type": "Department", "sequence": 1}, {"node_type": "Role", "sequence": 1}]}]
    with pytest.raises(TypeError):
        r.DelegateEffectiveEnvelopeSnapshot()
    assert not hasattr(snap, "from_json")


def test_version_hash_and_order():
    v1, v2 = role(1), role(2, financial=dict(FINANCIAL, max_transaction_cents=10))
    hashes = [compose(*c).version_hash_hex() for c in ((v1,), (v1, v2), (v2, v1))]
    assert [h[:8] for h in hashes] == ["7c9fa136", "0c730b69", "66c31333"]
    assert hashes[1] == hashlib.sha256(struct.pack("<QQ", 1, 2)).hexdigest()
    for chain in ((v1, v2), (v2, v1)):
        fin = json.loads(compose(*chain).envelope_to_json())["dimensions"]["financial"]
        assert fin["max_transaction_cents"] == 10
    a, b = compose(v1), compose(v1)
    assert a.version_hash_hex() == b.version_hash_hex()
    assert json.loads(a.envelope_to_json())["envelope_id"] != json.loads(b.envelope_to_json())["envelope_id"]


def test_task_narrows_or_is_refused():
    snap = compose(role(), task=task())
    env = json.loads(snap.envelope_to_json())
    assert env["expires_at"] == "2030-01-01T00:00:00Z" and snap.chain() == ["D1-R1"]
    assert env["dimensions"] == json.loads(compose(role()).envelope_to_json())["dimensions"]
    with pytest.raises(r.DelegateEnvelopeError) as e:
        compose(role(), task=task(financial=dict(FINANCIAL, spending_allowed=True)))
    assert str(e.value) == (
        "effective envelope computation failed: monotonic tightening violation: task envelope widens role envelope: "
        "financial widening: child allows spending where parent does not"
    )


def test_refusals():
    for t in (None, task()):
        with pytest.raises(r.DelegateEnvelopeError) as e:
            compose(task=t)
        assert str(e.value) == EMPTY
    disjoint = role(2, operational=dict(OPERATIONAL, allowed_operations=["delete"]))
    with pytest.raises(r.DelegateEnvelopeError, match="operational allow-lists are disjoint"):
        compose(role(), disjoint)
    with pytest.raises(TypeError) as e:
        r.delegate_effective_multi_role_envelope("abc")
    assert "while processing 'roles'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        r.delegate_effective_multi_role_envelope([role()], task=role())
    assert "while processing 'task'" in e.value.__notes__
    assert r.delegate_effective_multi_role_envelope.__text_signature__ == "(roles, task=None)"
