"""ZelkGovernanceEngine's methods: action verification, access checks and explanations,
envelopes, clearances and contexts, organisation queries and vacancy designations."""
import json

import pytest

from orgs import ACME, EMPTY, TEN_DEPARTMENTS, address, envelope, role_envelope, task_envelope
from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")


@pytest.fixture
def engine():
    e = r.ZelkGovernanceEngine(ACME)
    e.set_role_envelope(json.dumps(role_envelope(env=envelope(["read", "write"]))))
    return e


def item(owner="D2-R1", classification="restricted", **kw):
    return r.ZelkKnowledgeItem("k1", owner, classification, org_id="acme", **kw)


# ---- verify_action ---------------------------------------------------------------------------

def test_verify_action_verdicts(engine):
    ok = engine.verify_action("D1-R1", "read")
    assert (ok.zone, ok.allowed, ok.action) == ("auto_approved", True, "read")
    assert repr(ok) == "ZelkGovernanceVerdict(zone='auto_approved', allowed=true, action='read')"
    other = engine.verify_action("D1-R1", "delete")
    assert not other.allowed and other.zone in ("held", "blocked")
    # Positional, keyword, None and omitted optional arguments make the same call.
    calls = [engine.verify_action("D1-R1", "read", None, None), engine.verify_action("D1-R1", "read", {}),
             engine.verify_action(action="read", resource=None, role_address="D1-R1", context=None)]
    assert {(v.zone, v.reason) for v in calls} == {(ok.zone, ok.reason)}


def test_verify_action_refusals(engine):
    with pytest.raises(RuntimeError) as info:
        engine.verify_action("D1-R1", "")
    assert str(info.value) == "action refused: empty"
    with pytest.raises(RuntimeError) as info:
        engine.verify_action("D1-R1", "a" * 641)
    assert str(info.value) == "action refused: exceeds maximum length"
    assert engine.verify_action("D1-R1", "a" * 640).action == "a" * 640
    with pytest.raises(RuntimeError, match="^action refused: contains a line-breaking or control character$"):
        engine.verify_action("D1-R1", "read\n")
    with pytest.raises(TypeError) as info:
        engine.verify_action("D1-R1", "read", {"k": "x"})
    assert "while processing 'context'" in info.value.__notes__
    for bad in [[("k", 1.0)], {1: 1.0}]:
        with pytest.raises(TypeError) as info:
            engine.verify_action("D1-R1", "read", bad)
        assert "while processing 'context'" in info.value.__notes__
    with pytest.raises(TypeError):
        engine.verify_action("D1-R1")
    with pytest.raises(TypeError, match="unexpected keyword"):
        engine.verify_action("D1-R1", "read", contxt={})
    with pytest.raises(RuntimeError):
        engine.verify_action("", "read")


def test_verify_action_context_and_resource():
    e = r.ZelkGovernanceEngine(ACME)
    financial = {"max_transaction_cents": 1000, "max_cumulative_cents": 100000, "cumulative_period": "daily",
                 "approval_threshold_cents": 900, "allowed_currencies": [], "spending_allowed": True}
    e.set_role_envelope(json.dumps(role_envelope(env=envelope(["pay"], sources=["crm"], financial=financial))))
    as_int = e.verify_action("D1-R1", "pay", {"transaction_amount": 5}, "crm")
    as_float = e.verify_action("D1-R1", "pay", {"transaction_amount": 5.0}, "crm")
    assert (as_int.zone, as_int.reason) == (as_float.zone, as_float.reason)
    # No declared resource is not any resource: a restrictive allow-list blocks it.
    assert e.verify_action("D1-R1", "pay", resource="crm").allowed
    assert not e.verify_action("D1-R1", "pay").allowed
    assert not e.verify_action("D1-R1", "pay", resource="billing").allowed
    deny_only = r.ZelkGovernanceEngine(ACME)
    env = envelope(["pay"], sources=[])
    env["dimensions"]["data_access"]["denied_data_sources"] = ["secrets"]
    deny_only.set_role_envelope(json.dumps(role_envelope(env=env)))
    assert deny_only.verify_action("D1-R1", "pay").allowed
    assert not deny_only.verify_action("D1-R1", "pay", resource="secrets").allowed


# ---- access checks and explanations --------------------------------------------------------------

def test_check_access(engine):
    engine.grant_clearance("engineer", "secret")
    hooks.zelk_create_share_policy(engine, json.dumps({
        "id": "p1", "source_unit_address": address("D2-R1"), "target_unit_address": address("D1-R1"),
        "max_classification": "secret", "is_active": True, "expires_at": "2024-05-01T11:00:00Z",
        "created_by": None}))
    k = item()
    now = engine.check_access("engineer", k, "delegated")
    same = engine.check_access_with_env("D1-R1-R2", k, "Delegated", None)
    assert (now.allowed, now.reason, now.step_reached) == (same.allowed, same.reason, same.step_reached)
    assert not now.allowed  # the policy expired long ago
    # +02:00 is two hours before the same clock reading in Z.
    early = engine.check_access_with_env("engineer", k, "delegated", now="2024-05-01T12:00:00+02:00")
    late = engine.check_access_with_env("engineer", k, "delegated", now="2024-05-01T12:00:00Z")
    assert early.allowed and not late.allowed
    assert early.access_path is not None
    assert repr(early) == f"ZelkAccessDecision(allowed=true, step={early.step_reached}, reason='{early.reason}')"
    for bad in ["2024-05-01", "2024-05-01T12:00:00"]:
        with pytest.raises(ValueError, match="^invalid RFC3339 `now` request time: "):
            engine.check_access_with_env("engineer", k, "delegated", bad)
    # The posture is judged before the time.
    with pytest.raises(ValueError) as info:
        engine.check_access_with_env("engineer", k, "autonomous", "nonsense")
    assert str(info.value) == "unknown posture level: 'autonomous'"
    with pytest.raises(TypeError) as info:
        engine.check_access("engineer", "k1", "delegated")
    assert "while processing 'knowledge_item'" in info.value.__notes__
    assert engine.check_access_with_env("engineer", k, "Shared_Planning").allowed is False


def test_explanations(engine):
    explained = engine.explain_access("engineer", item(classification="public"), "supervised")
    assert explained.allowed and explained.reason == explained.decision.reason
    steps = explained.steps
    assert steps and [s.step for s in steps] == sorted(s.step for s in steps)
    assert {s.result for s in steps} <= {"pass", "allow", "deny", "skip"}
    assert repr(explained) == f"ZelkExplainedAccessDecision(allowed=true, steps={len(steps)})"
    assert explained.decision is not explained.decision
    assert "D1-R1" in engine.explain_envelope("D1-R1")
    assert engine.describe_address("D1-R1-R2").endswith("(D1-R1-R2)")
    with pytest.raises(ValueError) as info:
        engine.explain_envelope("")
    assert str(info.value) == "role_address: D/T/R address must not be empty"
    with pytest.raises(ValueError) as info:
        engine.describe_address("")
    assert str(info.value) == "address: D/T/R address must not be empty"
    with pytest.raises(RuntimeError) as info:
        engine.describe_address("1D-R1")
    assert str(info.value) == "unrecognized node type character: '1'"


# ---- envelopes, clearances and contexts ----------------------------------------------------------

def test_address_checks_on_engine_methods(engine):
    with pytest.raises(ValueError) as info:
        engine.get_context("D1 R1", "supervised")
    assert str(info.value) == ("role_address: D/T/R address contains characters outside the grammar allowlist "
                               "[A-Za-z0-9_:./-]")
    with pytest.raises(ValueError, match=r"^role_address: input exceeds 1024-char limit \(len=1025\)$"):
        engine.is_role_vacant("R" * 1025)
    assert engine.is_role_vacant("R" * 1024) is None
    with pytest.raises(ValueError, match=r"^role_address: input contains NUL byte \(rejected\)$"):
        engine.compute_envelope("R" * 2000 + "\0")
    with pytest.raises(TypeError) as info:
        engine.compute_envelope("", task_id=5)
    assert "while processing 'task_id'" in info.value.__notes__


def test_context(engine):
    engine.grant_clearance("D1-R1", "confidential", compartments=["alpha"])
    ctx = engine.get_context("D1-R1", "Shared_Planning")
    assert (ctx.role_address, ctx.org_id, ctx.posture) == ("D1-R1", "acme", "shared_planning")
    assert repr(ctx) == "ZelkGovernanceContext(role='D1-R1', org='acme', posture='shared_planning')"
    assert ctx.is_action_allowed("read") and not ctx.is_action_allowed("Read") and not ctx.is_action_allowed("read ")
    assert ctx.has_compartment("alpha") and not ctx.has_compartment("Alpha")
    assert [ctx.has_clearance_for(level) for level in ["PUBLIC", "restricted", "Confidential", "secret",
                                                       "topsecret"]] == [True, True, True, False, False]
    with pytest.raises(ValueError) as info:
        ctx.has_clearance_for("internal")
    assert str(info.value) == "unknown classification level: 'internal'"
    bare = r.ZelkGovernanceEngine(ACME).get_context("D1-R1-R2", "pseudo")
    assert not bare.has_clearance_for("public") and not bare.is_action_allowed("")
    with pytest.raises(ValueError) as info:
        engine.get_context("D1-R1", "autonomous")
    assert str(info.value) == "unknown posture level: 'autonomous'"
    with pytest.raises(TypeError) as info:
        ctx.is_action_allowed(1)
    assert "while processing 'action'" in info.value.__notes__


def test_grant_clearance(engine):
    engine.grant_clearance("D1-R1-R2", "Secret")
    by_address = repr(hooks.zelk_role_clearance(engine, "engineer"))
    engine.revoke_clearance("engineer")
    assert hooks.zelk_role_clearance(engine, "engineer") is None
    engine.grant_clearance("engineer", "SECRET")
    assert repr(hooks.zelk_role_clearance(engine, "engineer")) == by_address == \
        "ZelkRoleClearance(role_id='engineer', max=3, vetting=ACTIVE)"
    engine.grant_clearance("D1-R1-R2", "restricted", ["beta", "alpha", "beta"])
    c = hooks.zelk_role_clearance(engine, "engineer")
    assert (c.compartments, c.max_clearance.name, c.vetting_status.name, c.nda_signed, c.granted_by) == \
        (["alpha", "beta"], "restricted", "active", True, None)
    for compartments in [None, []]:
        with pytest.raises(RuntimeError) as info:
            engine.grant_clearance("x", "secret", compartments)
        assert str(info.value) == "role not found: 'x'"
    with pytest.raises(TypeError) as info:
        engine.grant_clearance("engineer", "secret", compartments="alpha")
    assert "while processing 'compartments'" in info.value.__notes__
    with pytest.raises(ValueError, match="^unknown classification level: 'internal'$"):
        engine.grant_clearance("nobody", "internal")
    assert c.compartments == ["alpha", "beta"]  # a refused call changed nothing
    assert hooks.zelk_role_clearance(engine, "engineer").compartments == ["alpha", "beta"]


def test_role_and_task_envelopes(engine):
    stored = engine.get_role_envelope("D1-R1")
    assert stored.version == 1 and stored.role_address == "D1-R1"
    assert engine.get_role_envelope("D1-R1-R2") is None
    with pytest.raises(RuntimeError, match="segment"):
        engine.get_role_envelope("")
    with pytest.raises(ValueError, match="^invalid role envelope JSON: "):
        engine.set_role_envelope("{")
    with pytest.raises(ValueError, match="^invalid task envelope JSON: "):
        engine.set_task_envelope("[]")
    engine.set_task_envelope(json.dumps(task_envelope(env=envelope(["read"]))))
    narrowed = json.loads(engine.compute_envelope("D1-R1", task_id="t1").to_json())
    assert narrowed["envelope"]["dimensions"]["operational"]["allowed_operations"] == ["read"]
    engine.delete_task_envelope("t1")
    # A wider child is refused and nothing is stored.
    with pytest.raises(RuntimeError):
        engine.set_role_envelope(json.dumps(role_envelope(at="D1-R1-R2", env=envelope(["read", "write", "delete"]))))
    assert engine.get_role_envelope("D1-R1-R2") is None


# ---- organisation queries and vacancies -----------------------------------------------------------

def test_nodes_and_roles(engine):
    node = engine.get_node("D1-R1-T1-R1-R2")
    assert (node.address, node.name, node.node_id, node.is_vacant, node.parent_address) == \
        ("D1-R1-T1-R1-R2", "Member", "member", False, "D1-R1-T1-R1")
    assert repr(node) == "ZelkOrgNode(address='D1-R1-T1-R1-R2', name='Member')"
    assert engine.get_node("d1-r1") is None
    assert engine.get_node_by_role_id("head").children and engine.get_node_by_role_id("D1-R1") is None
    assert engine.resolve_role_id("D1-R1-R2") == engine.resolve_role_id("engineer") == "engineer"
    assert engine.resolve_role_id("nobody") is None
    roles = engine.list_roles()
    assert [s.address for s in roles] == ["D1-R1", "D1-R1-R2", "D1-R1-R3", "D1-R1-T1-R1", "D1-R1-T1-R1-R2", "D2-R1"]
    assert (roles[0].role_id, roles[0].name, roles[0].department) == ("head", "Head of Engineering", "Engineering")
    assert repr(roles[0]) == "ZelkRoleSummary(address='D1-R1', role_id='head', name='Head of Engineering')"
    assert r.ZelkGovernanceEngine(EMPTY).list_roles() == []
    assert [s.address for s in r.ZelkGovernanceEngine(TEN_DEPARTMENTS).list_roles()][:3] == ["D1-R1", "D10-R1", "D2-R1"]
    status = engine.get_vacancy_status()
    assert (status.total_roles, status.vacant_roles, status.vacant_role_ids) == (6, 2, ["analyst", "lead"])
    with pytest.raises(ValueError, match="^address: D/T/R address must not be empty$"):
        engine.get_node("")


def test_vacancy_designations(engine):
    assert engine.is_role_vacant("D9-R1") is None
    assert engine.is_role_vacant("D1-R1-R3") is True and engine.is_role_vacant("D1-R1-R2") is False
    assert engine.is_role_suspended("D1-R1-T1-R1-R2") is True and engine.is_role_suspended("D1-R1") is False
    assert engine.is_role_suspended("D9-R1") is None
    engine.set_vacancy_designation("D1-R1-R3", "engineer", "head")
    assert engine.is_role_vacant("D1-R1-R3") is False
    d = engine.get_vacancy_designation("D1-R1-R3")
    assert (d.role_address, d.acting_occupant, d.designated_by, d.is_active()) == ("D1-R1-R3", "engineer", "head", True)
    assert repr(d) == "ZelkVacancyDesignation(role='D1-R1-R3', acting='engineer', active=true)"
    engine.set_vacancy_designation("D1-R1-R3", "engineer", "head", expiry_hours=-1)
    assert engine.is_role_vacant("D1-R1-R3") is True  # expired
    assert not engine.get_vacancy_designation("D1-R1-R3").is_active()
    engine.set_vacancy_designation(role_address="D1-R1-T1-R1-R2", acting_occupant="head", designated_by="head")
    assert engine.get_vacancy_designation("D1-R1-T1-R1-R2") is not None
    engine.remove_vacancy_designation("D1-R1-R3")
    engine.remove_vacancy_designation("D1-R1-R3")
    assert engine.get_vacancy_designation("D1-R1-R3") is None


@pytest.mark.parametrize("args, kind, message", [
    (("D1-R1-R2", "head", "head"), RuntimeError,
     "governance: cannot set vacancy designation: role at 'D1-R1-R2' is neither vacant nor suspended"),
    (("D9-R1", "head", "head"), RuntimeError,
     "governance: cannot set vacancy designation: no role found at address 'D9-R1'"),
    (("D1-R1-R3", "D1-R1", "head"), RuntimeError,
     "governance: cannot set vacancy designation: acting occupant 'D1-R1' is not a known role"),
    (("", "head", "head"), ValueError, "address is empty"),
    (("D1", "head", "head"), ValueError, "Department (D) segment must be immediately followed by a Role (R) segment"),
    (("D1-R1-R3", "head", "head", 10 ** 16), OverflowError,
     "expiry_hours 10000000000000000 does not give a representable expiry time"),
    (("D1-R1-R3", "head", "head", -(10 ** 12)), OverflowError,
     "expiry_hours -1000000000000 does not give a representable expiry time"),
])
def test_refused_designations_store_nothing(engine, args, kind, message):
    with pytest.raises(kind) as info:
        engine.set_vacancy_designation(*args)
    assert str(info.value) == message
    assert engine.get_vacancy_designation("D1-R1-R3") is None and engine.is_role_vacant("D1-R1-R3") is True


def test_designation_argument_types(engine):
    for hours, kind in [(None, TypeError), (1.5, TypeError), (2 ** 63, OverflowError)]:
        with pytest.raises(kind) as info:
            engine.set_vacancy_designation("D1-R1-R3", "engineer", "head", hours)
        assert "while processing 'expiry_hours'" in info.value.__notes__
    assert engine.get_vacancy_designation("D1-R1-R3") is None
