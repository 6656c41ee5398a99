"""Role and task envelopes, their intersection, and the two envelope snapshots."""
import json
import re

import pytest

from orgs import ACME, envelope, role_envelope, task_envelope
from rudivir import _rudivir as r

RE, TE = r.ZelkRoleEnvelope, r.ZelkTaskEnvelope
DISJOINT = ("operational allow-lists are disjoint: [\"read\"] vs [\"write\"]. Their intersection is empty, which is "
            "read as 'no restriction' and would widen both parents; refusing rather than emitting an unrestricted "
            "envelope")


def test_role_envelope_round_trip():
    doc = role_envelope(version=3)
    env = RE.from_json(json.dumps(doc))
    assert (env.role_address, env.set_by, env.version, env.allow_bridge) == ("D1-R1", "D1-R1", 3, False)
    assert env.created_at == env.modified_at == "2024-05-01T12:00:00+00:00"
    assert repr(env) == "ZelkRoleEnvelope(address='D1-R1', version=3, allow_bridge=false)"
    written = env.to_json()
    assert " " not in written
    assert list(json.loads(written)) == ["role_address", "envelope", "set_by", "version", "created_at",
                                         "modified_at", "allow_bridge"]
    assert json.loads(written)["created_at"] == "2024-05-01T12:00:00Z"
    again = RE.from_json(written)
    assert (again.to_json(), again.envelope_json) == (written, env.envelope_json)
    assert json.loads(env.envelope_json)["envelope_id"] == json.loads(written)["envelope"]["envelope_id"]
    assert RE.from_json(json.dumps(role_envelope(allow_bridge=True))).allow_bridge
    # The array form, the seventh value left off.
    values = list(doc.values())
    assert RE.from_json(json.dumps(values)).version == 3


@pytest.mark.parametrize("text, fraction", [
    ("2024-05-01T14:00:00+02:00", "2024-05-01T12:00:00+00:00"),
    ("2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500+00:00"),
    ("2024-05-01T12:00:00.000001Z", "2024-05-01T12:00:00.000001+00:00"),
])
def test_times_are_held_in_utc(text, fraction):
    env = RE.from_json(json.dumps(role_envelope(created_at=text)))
    assert env.created_at == fraction
    assert json.loads(env.to_json())["created_at"] == fraction.replace("+00:00", "Z")


def test_role_envelope_refusals():
    doc = role_envelope()
    del doc["set_by"]
    with pytest.raises(ValueError) as info:
        RE.from_json(json.dumps(doc))
    assert str(info.value).startswith("missing field `set_by`")
    twice = json.dumps(role_envelope())[:-1] + ',"version":2}'
    with pytest.raises(ValueError, match=r"^duplicate field `version` at line 1 column \d+$"):
        RE.from_json(twice)
    with pytest.raises(ValueError):
        RE.from_json(json.dumps(role_envelope() | {"role_address": "D1-R1"}))
    with pytest.raises(ValueError):
        RE.from_json(json.dumps(role_envelope()) + " x")
    assert RE.from_json(json.dumps(role_envelope()) + " \n").version == 1
    with pytest.raises(TypeError) as info:
        RE.from_json(None)
    assert "while processing 's'" in info.value.__notes__


def test_task_envelope():
    task = TE.from_json(json.dumps(task_envelope()))
    assert (task.task_id, task.role_address, task.created_by, task.expires_at) == \
        ("t1", "D1-R1", "D1-R1", "2030-01-01T00:00:00+00:00")
    assert repr(task) == "ZelkTaskEnvelope(task_id='t1', address='D1-R1', expires_at='2030-01-01T00:00:00+00:00')"
    assert list(json.loads(task.to_json())) == ["task_id", "role_address", "envelope", "expires_at", "created_by"]
    assert TE.from_json(task.to_json()).to_json() == task.to_json()
    doc = task_envelope()
    del doc["expires_at"]
    with pytest.raises(ValueError, match="^missing field `expires_at`"):
        TE.from_json(json.dumps(doc))


def test_intersections():
    read, write = envelope(["read"]), envelope(["write"])
    with pytest.raises(r.EnvelopeIntersectionError) as info:
        r.zelk_intersect_envelopes(json.dumps(read), json.dumps(write))
    assert str(info.value) == DISJOINT
    with pytest.raises(ValueError) as info:
        RE.from_json(json.dumps(role_envelope(env=read))).intersect(RE.from_json(json.dumps(role_envelope(env=write))))
    assert type(info.value) is ValueError and str(info.value) == DISJOINT
    met = json.loads(r.zelk_intersect_envelopes(a_json=json.dumps(envelope([])), b_json=json.dumps(read)))
    assert met["dimensions"]["operational"]["allowed_operations"] == ["read"]
    same = json.loads(r.zelk_intersect_envelopes(json.dumps(read), json.dumps(read)))
    assert same["envelope_id"] != read["envelope_id"]
    assert re.fullmatch(r"[0-9a-f-]{36}", same["envelope_id"])
    role = RE.from_json(json.dumps(role_envelope()))
    task = TE.from_json(json.dumps(task_envelope()))
    assert json.loads(task.intersect(other=task))["dimensions"]["operational"]["allowed_operations"] == \
        ["read", "write"]
    with pytest.raises(TypeError) as info:
        task.intersect(role)
    assert "while processing 'other'" in info.value.__notes__
    # Role by task goes through the envelope texts.
    assert json.loads(r.zelk_intersect_envelopes(role.envelope_json, task.envelope_json))["issuer"] == "root\u2229root"


def test_disjoint_currencies_are_refused_too():
    def paying(currency):
        return envelope(financial={"max_transaction_cents": 100, "max_cumulative_cents": 1000,
                                   "cumulative_period": "daily", "approval_threshold_cents": 50,
                                   "allowed_currencies": [currency], "spending_allowed": True})
    with pytest.raises(r.EnvelopeIntersectionError, match=r'^financial allow-lists are disjoint: \["USD"\] vs \["EUR"\]'):
        r.zelk_intersect_envelopes(json.dumps(paying("USD")), json.dumps(paying("EUR")))


def test_intersection_input_errors():
    with pytest.raises(ValueError) as info:
        r.zelk_intersect_envelopes("{", "also bad")
    assert str(info.value).startswith("invalid a_json: ") and "b_json" not in str(info.value)
    with pytest.raises(ValueError, match="^invalid b_json: "):
        r.zelk_intersect_envelopes(json.dumps(envelope()), "[]")
    with pytest.raises(ValueError, match="^invalid a_json: "):
        r.zelk_intersect_envelopes(json.dumps(envelope()) + "x", json.dumps(envelope()))


def test_effective_snapshot():
    engine = r.ZelkGovernanceEngine(ACME)
    engine.set_role_envelope(json.dumps(role_envelope()))
    engine.set_role_envelope(json.dumps(role_envelope(at="D1-R1-R2", env=envelope(["read"]))))
    snap = engine.compute_envelope("D1-R1-R2")
    assert snap.chain == ["D1-R1", "D1-R1-R2"]
    assert re.fullmatch(r"[0-9a-f]{64}", snap.version_hash)
    assert repr(snap) == f"ZelkEffectiveEnvelopeSnapshot(chain_len=2, hash='{snap.version_hash[:8]}')"
    doc = json.loads(snap.to_json())
    assert list(doc) == ["envelope", "chain", "version_hash", "computed_at"]
    assert bytes(doc["version_hash"]).hex() == snap.version_hash
    assert doc["computed_at"].endswith("Z")
    assert [r.ZelkAddress.parse("-".join(s["node_type"][0] + str(s["sequence"]) for s in a["segments"])).depth()
            for a in doc["chain"]] == [2, 3]
    assert doc["envelope"]["dimensions"]["operational"]["allowed_operations"] == ["read"]


def test_envelope_snapshot_of_unknown_id():
    engine = r.ZelkGovernanceEngine(ACME)
    snap = engine.envelope_snapshot("never")
    assert (snap.anchor_count(), snap.anchors(), snap.envelope_id) == (0, [], "never")
    assert repr(snap) == 'ZelkEnvelopeSnapshot(envelope_id="never", anchor_count=0)'
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", snap.snapshot_taken_at)
    assert repr(engine.envelope_snapshot('a"b\nc')) == 'ZelkEnvelopeSnapshot(envelope_id="a\\"b\\nc", anchor_count=0)'
