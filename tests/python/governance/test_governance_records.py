"""Record classes: verdict and decision records, knowledge items, share policies and
clearances, the compiled organisation's view, vacancy statuses and designations."""
import json
import re
from datetime import datetime, timedelta

import pytest

from orgs import ACME, EMPTY, THREE_ROLES, address
from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def test_dimension_verdict():
    v = r.ZelkDimensionVerdict("Financial", "anything", "x")
    assert (v.dimension, v.zone, v.detail, str(v)) == ("Financial", "anything", "x", "Financial: anything (x)")
    assert repr(v) == "ZelkDimensionVerdict(dimension='Financial', zone='anything', detail='x')"
    assert r.ZelkDimensionVerdict(detail="d", zone="z", dimension="D").detail == "d"
    with pytest.raises(TypeError) as info:
        r.ZelkDimensionVerdict("Financial", 1, "x")
    assert "while processing 'zone'" in info.value.__notes__


def test_verdict_details_are_new_dicts():
    e = r.ZelkGovernanceEngine(ACME)
    v = e.verify_action("D1-R1", "read")  # no envelope: blocked, fail closed
    assert (v.zone, v.allowed) == ("blocked", False)
    assert repr(v) == "ZelkGovernanceVerdict(zone='blocked', allowed=false, action='read')"
    first = v.details
    first["x"] = "y"
    assert "x" not in v.details and v.details is not v.details
    with pytest.raises(AttributeError):
        v.zone = "auto_approved"


def test_knowledge_item():
    k = r.ZelkKnowledgeItem("k1", "D1-R1", "confidential")
    assert (k.id, k.owner_address, k.org_id, k.compartments, k.path, k.knowledge_type) == \
        ("k1", "D1-R1", "default", [], None, None)
    assert repr(k) == "ZelkKnowledgeItem(id='k1', classification=2)"
    assert k.classification.value == 2 and k.classification is not k.classification
    full = r.ZelkKnowledgeItem(id="k2", owner_address="d1-r1", classification="TopSecret",
                               compartments=["beta", "alpha", "beta"], org_id="o", name=None, path="/a",
                               knowledge_type="doc")
    assert (full.owner_address, full.classification.name, full.compartments, full.path, full.knowledge_type) == \
        ("D1-R1", "top_secret", ["alpha", "beta"], "/a", "doc")
    assert r.ZelkKnowledgeItem("k", "D1-R1", "public") != r.ZelkKnowledgeItem("k", "D1-R1", "public")


@pytest.mark.parametrize("kwargs, kind, text", [
    ({"owner_address": "D1", "classification": "nonsense"}, ValueError,
     "Department (D) segment must be immediately followed by a Role (R) segment"),
    ({"owner_address": ""}, ValueError, "address is empty"),
    ({"classification": "restricted-plus"}, ValueError, "unknown classification level: 'restricted-plus'"),
    ({"compartments": "alpha"}, TypeError, None),
    ({"org_id": None}, TypeError, None),
    ({"id": 1}, TypeError, None),
])
def test_knowledge_item_refusals(kwargs, kind, text):
    args = {"id": "k", "owner_address": "D1-R1", "classification": "public"} | kwargs
    with pytest.raises(kind) as info:
        r.ZelkKnowledgeItem(**args)
    if text is not None:
        assert str(info.value) == text
    else:
        bad = next(iter(kwargs))
        assert f"while processing '{bad}'" in info.value.__notes__


def test_knowledge_item_optional_none():
    k = r.ZelkKnowledgeItem("k", "D1-R1", "public", None, "default", None, None, None)
    assert k.path is None and k.knowledge_type is None


def test_share_policy():
    policy = hooks.zelk_share_policy(json.dumps({
        "id": "p1", "source_unit_address": address("D2-R1"), "target_unit_address": address("D1-R1"),
        "max_classification": "secret", "is_active": True, "expires_at": None, "created_by": None,
        "shared_paths": ["/b", "/a"], "shared_types": ["z", "a"], "shared_classifications": ["secret", "public"],
        "min_clearance": "restricted", "min_authority_level": "supervised",
        "conditions": {"time_window": {"not_before": "2024-05-01T14:00:00+02:00"}}}))
    assert (policy.id, policy.source_unit_address, policy.target_unit_address, policy.is_active) == \
        ("p1", "D2-R1", "D1-R1", True)
    assert (policy.shared_paths, policy.shared_types) == (["/b", "/a"], ["a", "z"])
    assert [c.name for c in policy.shared_classifications] == ["public", "secret"]
    assert (policy.max_classification.value, policy.min_clearance.name, policy.min_authority_level) == \
        (3, "restricted", "supervised")
    assert policy.time_window == ("2024-05-01T12:00:00+00:00", None)
    assert repr(policy) == "ZelkKnowledgeSharePolicy(id='p1', active=true)"
    bare = hooks.zelk_share_policy(json.dumps({
        "id": "p2", "source_unit_address": address("D2-R1"), "target_unit_address": address("D1-R1"),
        "max_classification": "public", "is_active": False, "expires_at": None, "created_by": None}))
    assert (bare.time_window, bare.min_clearance, bare.min_authority_level, bare.shared_paths) == (None, None, None, [])


def test_compiled_org():
    org = hooks.zelk_compiled_org(r.ZelkGovernanceEngine(ACME))
    assert (org.org_id, org.name, org.node_count(), org.role_count()) == ("acme", "Acme", 6, 6)
    assert repr(org) == "ZelkCompiledOrg(org_id='acme', nodes=6, roles=6)"
    assert org.get_node("D1-R1").parent_address is None
    assert org.get_node("D1-R1-R2").children == []
    assert org.get_node("d1-r1") is None and org.get_node_by_role_id("nobody") is None
    assert org.get_node_by_role_id(role_id="member").address == "D1-R1-T1-R1-R2"
    assert org.get_node_by_role_id("analyst").is_vacant


def test_vacancy_status():
    status = r.ZelkGovernanceEngine(THREE_ROLES).get_vacancy_status()
    assert (status.total_roles, status.vacant_roles, status.vacant_role_ids) == (3, 1, ["c"])
    assert status.vacancy_rate == pytest.approx(1 / 3)
    assert repr(status) == "ZelkVacancyStatus(total=3, vacant=1, rate=33.3%)"
    empty = r.ZelkGovernanceEngine(EMPTY).get_vacancy_status()
    assert (empty.vacancy_rate, repr(empty)) == (0.0, "ZelkVacancyStatus(total=0, vacant=0, rate=0.0%)")


def parse(text):
    return datetime.fromisoformat(text)


def test_vacancy_designation():
    d = r.ZelkVacancyDesignation("d01-r1", "acting", "boss")
    assert (d.role_address, d.acting_occupant, d.designated_by, d.is_active()) == ("D1-R1", "acting", "boss", True)
    assert TIME.match(d.designated_at) and TIME.match(d.expires_at)
    gap = parse(d.expires_at) - parse(d.designated_at)
    assert timedelta(hours=24) - timedelta(seconds=1) < gap <= timedelta(hours=24)
    assert str(d) == repr(d) == "ZelkVacancyDesignation(role='D1-R1', acting='acting', active=true)"
    zero = r.ZelkVacancyDesignation("D1-R1", "a", "b", expiry_hours=0)
    assert parse(zero.expires_at) <= parse(zero.designated_at)
    assert not r.ZelkVacancyDesignation("D1-R1", "a", "b", -1).is_active()
    for hours, kind in [(None, TypeError), (1.0, TypeError), (2 ** 63, OverflowError), (10 ** 16, OverflowError)]:
        with pytest.raises(kind) as info:
            r.ZelkVacancyDesignation("D1-R1", "a", "b", hours)
        if hours != 10 ** 16:
            assert "while processing 'expiry_hours'" in info.value.__notes__
    with pytest.raises(ValueError) as info:
        r.ZelkVacancyDesignation("", "a", "b")
    assert str(info.value) == "address is empty"
    with pytest.raises(ValueError, match="^Team"):
        r.ZelkVacancyDesignation("D1-R1-T1", "a", "b")
