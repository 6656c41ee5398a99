"""Bridges: the ZelkBridge value (path scopes, usability, text form) and the engine's bridge
lifecycle, LCA, cross-department access check and share policies."""
import json

import pytest

from orgs import ACME, address
from rudivir import _rudivir as r


@pytest.fixture
def engine():
    return r.ZelkGovernanceEngine(ACME)


def bridge_doc(bid="b1", a="D1-R1-R2", b="D2-R1", **extra):
    doc = {"id": bid, "role_a_address": address(a), "role_b_address": address(b), "bridge_type": "Standing",
           "bilateral": True, "max_classification": "confidential", "active": True}
    doc.update(extra)
    return doc


def test_new_bridge_defaults():
    b = r.ZelkBridge("b1", "D1-R1", "D2-R1")
    assert (b.id, b.role_a_address, b.role_b_address) == ("b1", "D1-R1", "D2-R1")
    assert (b.bridge_type, b.bilateral, b.active, b.one_time_use) == ("standing", True, True, False)
    assert b.approval_status.is_approved
    assert (b.read_paths, b.write_paths, b.review_interval_days, b.approved_by, b.approved_at, b.lca_address,
            b.last_reviewed_at) == (None,) * 7
    assert b.is_usable() and not b.is_review_overdue() and not b.is_one_time_expired()
    assert repr(b) == "ZelkBridge(id='b1', bilateral=true, active=true, status='approved')"
    assert repr(r.ZelkBridge("b2", "D1-R1", "D2-R1", bilateral=False)) == (
        "ZelkBridge(id='b2', bilateral=false, active=true, status='approved')")


@pytest.mark.parametrize("given, kind", [("Scoped", "scoped"), ("AD_HOC", "ad_hoc"), ("AdHoc", "ad_hoc"),
                                         ("standing", "standing")])
def test_bridge_types(given, kind):
    assert r.ZelkBridge("b", "D1-R1", "D2-R1", given).bridge_type == kind


@pytest.mark.parametrize("kwargs, error, message", [
    ({"bridge_type": "ad-hoc"}, ValueError, "unknown bridge type: 'ad-hoc'"),
    ({"max_classification": "internal"}, ValueError, "unknown classification level: 'internal'"),
    ({"role_a_address": "D1"}, ValueError, "Department (D) segment must be immediately followed by a Role (R) segment"),
])
def test_constructor_refusals(kwargs, error, message):
    args = {"id": "b", "role_a_address": "D1-R1", "role_b_address": "D2-R1", **kwargs}
    with pytest.raises(error) as info:
        r.ZelkBridge(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["bridge_type", "bilateral", "max_classification"])
def test_none_is_not_a_default(name):
    with pytest.raises(TypeError) as info:
        r.ZelkBridge("b", "D1-R1", "D2-R1", **{name: None})
    assert f"while processing '{name}'" in info.value.__notes__


def test_classification_names():
    for level in ("TOP_SECRET", "TopSecret", "public"):
        r.ZelkBridge("b", "D1-R1", "D2-R1", max_classification=level)


def test_path_scopes():
    b = r.ZelkBridge("b1", "D1-R1", "D2-R1")
    assert b.path_allowed_for_read("/data/a") is True
    assert b.path_allowed_for_read("/data/../etc") is False  # refused even unscoped
    assert b.path_allowed_for_write("/x/../y") is False
    b.read_paths = []
    assert b.read_paths == [] and not b.path_allowed_for_read("/data/a") and not b.path_allowed_for_read("")
    assert b.path_allowed_for_write("/data/a")  # the write scope is separate
    b.read_paths = ["/data/*"]
    assert b.path_allowed_for_read("/data/a") and not b.path_allowed_for_read("/data/a/b")
    b.read_paths = ("/data/**",)
    assert b.read_paths == ["/data/**"]
    assert b.path_allowed_for_read("/data/a") and b.path_allowed_for_read("/data/a/b")
    assert not b.path_allowed_for_read("/data")
    # "**/" matches nothing or a run ending in "/": no widening into /data/xreport.
    b.read_paths = ["/data/**/report"]
    assert b.path_allowed_for_read("/data/report") and b.path_allowed_for_read("/data/x/y/report")
    assert not b.path_allowed_for_read("/data/xreport")
    b.write_paths = ["/out/*"]
    assert b.path_allowed_for_write("/out/f") and not b.path_allowed_for_read("/out/f")
    b.read_paths = None
    assert b.read_paths is None and b.path_allowed_for_read("/anything")
    with pytest.raises(TypeError) as info:
        b.read_paths = "/data/*"
    assert "Can't extract `str` to `Vec`" in str(info.value)
    assert "while processing 'paths'" in info.value.__notes__
    with pytest.raises(TypeError):
        b.path_allowed_for_read(1)


def test_create_bridge(engine):
    engine.create_bridge(json.dumps(bridge_doc(participants=["x"])))  # unknown keys are ignored
    [stored] = engine.list_bridges()
    assert stored.approval_status.is_approved and stored.role_b_address == "D2-R1"
    with pytest.raises(RuntimeError) as info:
        engine.create_bridge(json.dumps(bridge_doc("b2", approval_status="pending")))
    assert str(info.value) == (
        "governance: create_bridge only accepts bridges with Approved status (got: pending). Use request_bridge() "
        "to create a bridge that requires approval.")
    with pytest.raises(ValueError, match="^invalid bridge JSON: "):
        engine.create_bridge(json.dumps(bridge_doc("b3", role_a_address="D1-R1")))
    missing = bridge_doc("b4")
    del missing["active"]
    with pytest.raises(ValueError, match="^invalid bridge JSON: missing field `active`"):
        engine.create_bridge(json.dumps(missing))
    with pytest.raises(ValueError, match="line 1 column"):
        engine.create_bridge("{")
    with pytest.raises(RuntimeError, match=r"^role not found: 'D9-R1'$"):
        engine.create_bridge(json.dumps(bridge_doc("b5", b="D9-R1")))
    assert [b.id for b in engine.list_bridges()] == ["b1"]


def test_request_and_settle(engine):
    mine = r.ZelkBridge("b1", "D1-R1-R2", "D1-R1-T1-R1-R2")
    assert engine.request_bridge(mine) == "b1"
    [stored] = engine.list_bridges()
    assert stored.approval_status.is_pending and stored.lca_address == "D1-R1"
    assert mine.approval_status.is_approved and mine.lca_address is None
    with pytest.raises(RuntimeError) as info:
        engine.approve_bridge("b1", "D1-R1-R2")
    assert str(info.value) == (
        "governance: approver 'D1-R1-R2' is not at or above the LCA 'D1-R1' — insufficient authority to approve "
        "bridge 'b1'")
    engine.approve_bridge("b1", "D1-R1")
    [stored] = engine.list_bridges()
    assert stored.approval_status.is_approved and stored.approved_by == "D1-R1"
    assert stored.approved_at.endswith("+00:00")
    with pytest.raises(RuntimeError, match=r"^governance: bridge 'b1' is not pending approval \(status: approved\)$"):
        engine.approve_bridge("b1", "D1-R1")
    with pytest.raises(RuntimeError, match=r"^governance: bridge 'zz' not found$"):
        engine.reject_bridge("zz", "D1-R1", "no")

    engine.request_bridge(r.ZelkBridge("b2", "D1-R1-R2", "D1-R1-R3"))
    engine.reject_bridge("b2", "D1-R1", "")
    rejected = [b for b in engine.list_bridges() if b.id == "b2"][0]
    assert repr(rejected) == "ZelkBridge(id='b2', bilateral=true, active=true, status='rejected: ')"
    assert not rejected.is_usable()
    with pytest.raises(TypeError) as info:
        engine.request_bridge("b3")
    assert "while processing 'bridge'" in info.value.__notes__
    assert engine.remove_bridge("unknown") is None
    engine.remove_bridge("b2")
    assert [b.id for b in engine.list_bridges()] == ["b1"]


def test_cross_department_requests(engine):
    with pytest.raises(RuntimeError) as info:
        engine.request_bridge(r.ZelkBridge("x", "D1-R1", "D2-R1"))
    assert str(info.value) == (
        "governance: no common ancestor between 'D1-R1' and 'D2-R1' — cross-department bridges require root admin "
        "authorization")
    assert engine.list_bridges() == []
    assert str(engine.compute_bridge_lca("D1-R1-T1-R1", "D1-R1-R2")) == "D1-R1"
    # The access error's payload is itself a sentence.
    with pytest.raises(RuntimeError, match=r"^role not found: 'role not found at address 'D7-R1''$"):
        engine.compute_bridge_lca("D7-R1", "D1-R1")


def test_verify_bridge_access(engine):
    same = engine.verify_bridge_access("D1-R1-R2", "D1-R1-T1-R1", "read")
    assert (same.zone, same.details) == ("auto_approved", {"bridge_check": "skipped_same_department"})
    across = engine.verify_bridge_access("D1-R1", "D2-R1", "read")
    assert across.zone == "blocked"
    assert across.details == {"failure": "no_common_ancestor", "bridge_check": "blocked"}
    assert across.reason == ("action 'read' blocked — no common ancestor between 'D1-R1' and 'D2-R1', "
                             "cross-department bridge requires root admin")
    with pytest.raises(ValueError, match="^source_address: D/T/R address must not be empty$"):
        engine.verify_bridge_access("", "D2-R1", "read")


def test_overdue_bridges(engine):
    engine.create_bridge(json.dumps(bridge_doc("old", next_review_at="2020-01-01T00:00:00Z")))
    engine.create_bridge(json.dumps(bridge_doc("off", active=False, next_review_at="2020-01-01T00:00:00Z")))
    engine.create_bridge(json.dumps(bridge_doc("new", next_review_at="2999-01-01T00:00:00Z")))
    assert [b.id for b in engine.overdue_bridges()] == ["old"]
    assert [b.is_review_overdue() for b in engine.list_bridges()] == [False, True, True]


def test_bridges_are_listed_by_id_and_capped(engine):
    for i in range(10_001):
        engine.create_bridge(json.dumps(bridge_doc(f"b{i:05d}")))
    listed = engine.list_bridges()
    assert len(listed) == 10_000
    assert listed[0].id == "b00001" and listed[-1].id == "b10000"
    # Storing an id again makes it the newest: the next overflow drops b00002, not b00001.
    engine.create_bridge(json.dumps(bridge_doc("b00001")))
    engine.create_bridge(json.dumps(bridge_doc("c")))
    ids = [b.id for b in engine.list_bridges()]
    assert ids[:2] == ["b00001", "b00003"] and ids[-1] == "c"


def ksp(pid="p1", source="D1-R1", target="D2-R1"):
    return {"id": pid, "source_unit_address": address(source), "target_unit_address": address(target),
            "max_classification": "secret", "is_active": True}


def test_share_policies(engine):
    assert engine.get_ksps() == "[]"
    engine.create_ksp(json.dumps(ksp("p2")))
    engine.create_ksp(json.dumps(ksp("p1")))
    engine.create_ksp(json.dumps(ksp("p1", target="D1-R1")))
    listed = json.loads(engine.get_ksps())
    assert [p["id"] for p in listed] == ["p1", "p2"]
    assert listed[0]["target_unit_address"] == address("D1-R1")
    assert list(listed[0])[:5] == ["id", "source_unit_address", "target_unit_address", "max_classification",
                                   "is_active"]
    engine.create_ksp(json.dumps(listed[1]))  # the listed form is the one create_ksp reads
    assert json.loads(engine.get_ksps()) == listed
    assert ", " not in engine.get_ksps() and "\n" not in engine.get_ksps()
    with pytest.raises(RuntimeError, match="no nodes found under source address 'D5-R1'"):
        engine.create_ksp(json.dumps(ksp("p3", source="D5-R1")))
    with pytest.raises(ValueError, match="^invalid KSP JSON: "):
        engine.create_ksp("[")
