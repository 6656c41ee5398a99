"""The engine's audit chain (anchors recorded, listed and verified), the three-state
verification result, delegation records, the chain of action verifications and the
permission matrix with its text forms."""
import json
import re
import warnings

import pytest

from orgs import ACME, EMPTY, THREE_ROLES, envelope, role_envelope
from rudivir import _rudivir as r

GENESIS = "0" * 64


def anchor(anchor_id="a1", previous_hash=GENESIS, hash_="f" * 64, **changes):
    fields = {"anchor_id": anchor_id, "sequence": 0, "previous_hash": previous_hash, "agent_id": "agent",
              "action": "read", "verification_level": "AUTO_APPROVED", "envelope_id": "env", "result": "success",
              "timestamp": "2024-01-01T00:00:00.000000+00:00"}
    fields.update(changes)
    return r.AuditAnchor.from_json(json.dumps({"input": fields, "hash": hash_}))


def test_empty_chain():
    engine = r.ZelkGovernanceEngine(EMPTY)
    assert (engine.audit_anchor_count(), engine.last_audit_anchor_hash(), engine.iter_audit_anchors()) == (0, None, [])
    result = engine.verify_audit_chain()
    assert (result.status, result.is_not_determined, result.is_verified, bool(result)) == (
        "not_determined", True, False, False)
    assert (result.verified_count, result.broken_at_seq, result.first_break_reason) == (None, None, None)
    assert result.verified_at.endswith("+00:00")
    assert repr(result) == "ZelkChainVerificationResult(status=not_determined)"
    with pytest.warns(DeprecationWarning) as caught:
        assert result.valid is False
    text = str(caught[0].message)
    assert text.startswith("ZelkChainVerificationResult.valid is deprecated and will be removed in 4.48.0;")
    assert "(#3079)" not in text and "NOTHING WAS WALKED" in text


def test_recording_and_verifying():
    engine = r.ZelkGovernanceEngine(EMPTY)
    first = engine.record_audit_anchor(anchor("a1", hash_="1" * 64))
    twin = r.ZelkGovernanceEngine(EMPTY).record_audit_anchor(anchor("a1", hash_="2" * 64))
    assert first.hash == twin.hash != "1" * 64  # the supplied hash is ignored
    assert first.verify_hash()
    second = engine.record_audit_anchor(anchor("a2", previous_hash=engine.last_audit_anchor_hash()))
    assert engine.last_audit_anchor_hash() == second.hash
    assert [a.anchor_id for a in engine.iter_audit_anchors()] == ["a1", "a2"]
    result = engine.verify_audit_chain()
    assert (result.status, result.verified_count, bool(result)) == ("verified", 2, True)
    assert repr(result) == "ZelkChainVerificationResult(status=verified, verified_count=2)"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert result.valid is True
    assert "NOTHING WAS WALKED" not in str(caught[0].message)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            result.valid  # noqa: B018 - the read is the test

    engine.record_audit_anchor(anchor("a3", previous_hash="9" * 64))  # recorded: links are not checked here
    broken = engine.verify_audit_chain()
    assert (broken.status, broken.broken_at_seq, broken.verified_count) == ("failed", 2, 2)
    assert broken.first_break_reason == "Anchor 2: previous_hash mismatch"
    assert repr(broken) == "ZelkChainVerificationResult(status=failed, verified_count=2)"


def test_wrong_second_link():
    engine = r.ZelkGovernanceEngine(EMPTY)
    engine.record_audit_anchor(anchor("a1"))
    engine.record_audit_anchor(anchor("a2", previous_hash=GENESIS))
    result = engine.verify_audit_chain()
    assert (result.first_break_reason, result.broken_at_seq, result.verified_count) == (
        "Anchor 1: previous_hash mismatch", 1, 1)


def test_metadata_must_be_an_object():
    engine = r.ZelkGovernanceEngine(EMPTY)
    with pytest.raises(ValueError) as info:
        engine.record_audit_anchor(anchor(metadata=[1, 2]))
    assert str(info.value) == "vector engine.record_audit_anchor: metadata must be null or a JSON object, found array"
    assert engine.audit_anchor_count() == 0
    with pytest.raises(TypeError) as info:
        engine.record_audit_anchor({"anchor_id": "a"})
    assert "while processing 'anchor'" in info.value.__notes__
    assert engine.record_audit_anchor(anchor(metadata={"b": 1, "a": 2})).verify_hash()


def test_verify_action_chain():
    engine = r.ZelkGovernanceEngine(ACME)
    engine.set_role_envelope(json.dumps(role_envelope(env=envelope(["read"]))))
    deep = engine.verify_action_chain("D1-R1-T1-R1", "read")
    assert len(deep) == 2 and all(isinstance(v, r.ZelkGovernanceVerdict) for v in deep)
    assert len(engine.verify_action_chain("D1-R1", "read")) == 1
    [blocked] = engine.verify_action_chain("D1-R1-T1-R1", "read", {"cost": float("inf")})
    assert blocked.zone == "blocked"
    assert blocked.details == {"failure": "non_finite_context", "key": "cost"}
    with pytest.raises(RuntimeError, match="^action refused: empty$"):
        engine.verify_action_chain("D1-R1", "")


def test_delegation_records():
    d = r.ZelkDelegationRecord("del-001", "D1-R1", "D1-R2")
    assert (d.delegation_id, d.delegator, d.delegate, d.dimension_scope, d.revoked, d.is_active) == (
        "del-001", "D1-R1", "D1-R2", None, False, True)
    assert all(d.allows_dimension(n) for n in ("financial", "Operational", "temporal", "dataaccess", "communication"))
    assert not d.allows_dimension("unknown")
    assert repr(d) == str(d) == "ZelkDelegationRecord(id='del-001', D1-R1 -> D1-R2, active=true)"
    scoped = r.ZelkDelegationRecord("d", "D1-R1", "D1-R2", ["DATA_ACCESS", "Financial", "financial", "bogus"])
    assert scoped.dimension_scope == ["financial", "data_access"]
    assert scoped.allows_dimension("dataaccess") and scoped.allows_dimension("data_access")
    assert not scoped.allows_dimension("temporal")
    for empty in ([], ["bogus"]):
        assert r.ZelkDelegationRecord("d", "D1-R1", "D1-R2", empty).dimension_scope == []
        assert not r.ZelkDelegationRecord("d", "D1-R1", "D1-R2", empty).allows_dimension("financial")
    for bad in ("financial", {"financial"}, [1]):
        with pytest.raises(TypeError) as info:
            r.ZelkDelegationRecord("d", "D1-R1", "D1-R2", bad)
        assert "while processing 'dimension_scope'" in info.value.__notes__
    with pytest.raises(ValueError, match="^address is empty$"):
        r.ZelkDelegationRecord("d", "", "D1-R2")
    with pytest.raises(TypeError) as info:
        scoped.allows_dimension(3)
    assert "while processing 'dimension'" in info.value.__notes__


EXAMPLE_CSV = "Role,read,write\nD1-R1,allowed(auto_approved),denied\nD1-T1-R1,allowed(flagged),allowed(held)\n"
EXAMPLE_MD = ("| Role | read | write |\n|------|------|------|\n| D1-R1 | allowed (auto_approved) | denied |\n"
              "| D1-T1-R1 | allowed (flagged) | allowed (held) |\n")
EXAMPLE_JSON = """{
  "roles": [
    "D1-R1",
    "D1-T1-R1"
  ],
  "actions": [
    "read",
    "write"
  ],
  "cells": [
    [
      {
        "allowed": true,
        "zone": "AutoApproved",
        "constraints": {}
      },
      {
        "allowed": false,
        "zone": "Blocked",
        "constraints": {}
      }
    ],
    [
      {
        "allowed": true,
        "zone": "Flagged",
        "constraints": {}
      },
      {
        "allowed": true,
        "zone": "Held",
        "constraints": {}
      }
    ]
  ],
  "org_id": "acme",
  "exported_at": "TIME"
}"""


def example_matrix():
    cells = [[r.RbacCell(True, "auto_approved"), r.RbacCell(False, "blocked")],
             [r.RbacCell(True, "flagged"), r.RbacCell(True, "held")]]
    return r.RbacMatrix(["D1-R1", "D1-T1-R1"], ["read", "write"], cells, "acme")


def test_matrix_text_forms():
    m = example_matrix()
    assert m.to_csv() == EXAMPLE_CSV
    assert m.to_markdown() == EXAMPLE_MD
    text = m.to_json()
    stamp = re.search(r'"exported_at": "([^"]+)"', text).group(1)
    assert stamp.endswith("Z") and m.exported_at == stamp[:-1] + "+00:00"
    assert text.replace(stamp, "TIME") == EXAMPLE_JSON
    assert (len(m), repr(m)) == (2, 'RbacMatrix(roles=2, actions=2, org_id="acme")')
    assert m.cells is not m.cells and [c.zone for c in m.cells[1]] == ["flagged", "held"]
    assert (m.roles, m.actions, m.org_id) == (["D1-R1", "D1-T1-R1"], ["read", "write"], "acme")
    assert repr(r.RbacMatrix([], [], [], 'a"b')) == 'RbacMatrix(roles=0, actions=0, org_id="a\\"b")'


def test_matrix_edge_cases():
    empty = r.RbacMatrix([], [], [], "o")
    assert (empty.to_csv(), empty.to_markdown(), len(empty)) == ("Role\n", "| Role |\n|------|\n", 0)
    odd = r.RbacMatrix(["r|1"], ["a,b", 'a"b'], [[r.RbacCell(False, "auto_approved")] * 3], "o")
    assert odd.to_csv() == 'Role,"a,b","a""b"\nr|1,denied,denied,denied\n'
    assert odd.to_markdown() == '| Role | a,b | a"b |\n|------|------|------|\n| r|1 | denied | denied | denied |\n'
    assert '"zone": "AutoApproved"' in odd.to_json()
    short = r.RbacMatrix(["r1", "r2"], ["a"], [[r.RbacCell(True, "held")]], "o")
    for render in (short.to_csv, short.to_markdown):
        with pytest.raises(ValueError, match="^matrix has 1 rows of cells for 2 roles$"):
            render()
    cell = r.RbacCell(True, "HELD", {"b": "2", "a": "1"})
    assert (cell.zone, cell.constraints, repr(cell)) == ("held", {"a": "1", "b": "2"}, "RbacCell(allowed=true, zone='held')")
    assert r.RbacMatrix(["r"], [], [[cell]], "o").to_json().index('"a"') < r.RbacMatrix(
        ["r"], [], [[cell]], "o").to_json().index('"b"')
    with pytest.raises(ValueError, match=r"^unknown gradient zone: 'pending' \(expected: auto_approved, flagged, "
                                         r"held, blocked\)$"):
        r.RbacCell(True, "pending")
    for args, name in (((1, "held"), "allowed"), ((True, "held", {"a": 1}), "constraints")):
        with pytest.raises(TypeError) as info:
            r.RbacCell(*args)
        assert f"while processing '{name}'" in info.value.__notes__
    for kwargs, name in (({"roles": "D1-R1"}, "roles"), ({"cells": [["x"]]}, "cells"), ({"cells": "x"}, "cells")):
        args = {"roles": [], "actions": [], "cells": [], "org_id": "o", **kwargs}
        with pytest.raises(TypeError) as info:
            r.RbacMatrix(**args)
        assert f"while processing '{name}'" in info.value.__notes__


def test_export_rbac_matrix():
    engine = r.ZelkGovernanceEngine(THREE_ROLES)
    bare = engine.export_rbac_matrix()
    assert bare.roles == ["D1-R1", "D1-R1-R2", "D1-R1-R3"] and bare.actions == [] and bare.cells == [[], [], []]
    env = envelope(["write", "read"])
    env["dimensions"]["operational"]["denied_operations"] = ["delete"]
    engine.set_role_envelope(json.dumps(role_envelope(env=env)))
    m = engine.export_rbac_matrix()
    assert m.actions == ["delete", "read", "write"] and m.org_id == "three"
    head = m.cells[0]
    assert [(c.allowed, c.zone) for c in head] == [(False, "blocked"), (True, "auto_approved"), (True, "auto_approved")]
    assert m.cells[2][1].zone == "blocked"  # the vacant role
    assert engine.audit_anchor_count() == 0
