"""Budget, clearance, audit and snapshot classes of governed orchestration, and the layered
verdict records."""

import json
import math
import re

import pytest

from rudivir import _rudivir as r

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
A = "6f9619ff-8b86-4011-b42d-00cf4fc964ff"
B = "7f9619ff-8b86-4011-b42d-00cf4fc964ff"


# ---- snapshots --------------------------------------------------------------------------------

def test_governance_snapshot():
    s = r.OrchGovernanceSnapshot()
    assert repr(s) == "OrchGovernanceSnapshot(budget=100.0%, progress=0.0%)"
    assert s.to_json() == ('{"budget_remaining_pct":100.0,"budget_consumed_microdollars":0,"plan_progress_pct":0.0,'
                           '"nodes_completed":0,"nodes_total":0,"held_actions_count":0,"active_agents_count":0,'
                           '"cascade_events_count":0}')
    nan = r.OrchGovernanceSnapshot(budget_remaining_pct=float("nan"), nodes_total=2 ** 64 - 1)
    assert json.loads(nan.to_json())["budget_remaining_pct"] is None
    assert nan.nodes_total == 2 ** 64 - 1
    for bad in (-1, 2 ** 64):
        with pytest.raises(OverflowError):
            r.OrchGovernanceSnapshot(nodes_total=bad)
    with pytest.raises(TypeError):
        r.OrchGovernanceSnapshot(plan_progress_pct="x")
    for cls in (r.OrchBudgetSnapshot, r.OrchDimensionSnapshot):
        with pytest.raises(TypeError):
            cls()


# ---- the budget tracker --------------------------------------------------------------------------

def test_tracker_books_in_microdollars():
    t = r.OrchGovernanceBudgetTracker(10.0)
    assert t.total_allocated() == 10_000_000 and t.remaining_pct() == 100.0 and not t.is_exhausted()
    assert t.record_consumption("financial", 10.0) is True
    assert t.is_exhausted()
    assert t.record_consumption("financial", 0.000001) is False
    assert len(t.events()) == 1
    assert t.record_consumption("financial", 0.0) is True  # a zero spend always passes and is logged
    assert [e.amount_microdollars for e in t.events()] == [10_000_000, 0]
    t.record_reclamation("llm", 6.0, A.upper())
    t.record_reclamation("llm", 6.0)  # only 4 left to take back
    events = t.events()
    assert [e.amount_microdollars for e in events[2:]] == [6_000_000, 4_000_000]
    assert events[2].agent_id == A and events[3].agent_id is None
    assert repr(events[2]) == "OrchBudgetEvent(dimension='llm', amount=6000000)"
    assert t.total_consumed() == 0
    t.record_allocation("x", -0.0)
    assert t.events()[-1].amount_microdollars == 0
    t.record_allocation("x", 0.0000005)  # halves round away from zero
    assert t.total_allocated() == 10_000_001


@pytest.mark.parametrize("budget", [float("nan"), -5.0, float("inf"), 2e13])
def test_unusable_budgets_allocate_nothing(budget):
    t = r.OrchGovernanceBudgetTracker(budget)
    assert (t.total_allocated(), t.is_exhausted(), t.remaining_pct()) == (0, True, 0.0)


def test_huge_allocations_saturate():
    t = r.OrchGovernanceBudgetTracker(1.8e13)
    t.record_allocation("f", 1.8e13)
    assert t.total_allocated() == 2 ** 64 - 1


@pytest.mark.parametrize("amount, text", [
    (float("nan"), "llm: NaN is not a representable budget amount: allocation amount is non-finite: NaN"),
    (-1.0, "llm: -1 is not a representable budget amount: allocation amount is non-finite: -1"),
    (float("inf"), "llm: inf is not a representable budget amount: allocation amount is non-finite: inf"),
    (2e13, "llm: 20000000000000 is not a representable budget amount: amount out of representable range: "
           "20000000000000 dollars exceeds the microdollar (u64) domain"),
])
def test_unbookable_amounts_change_nothing(amount, text):
    t = r.OrchGovernanceBudgetTracker(10.0)
    for method in (t.record_allocation, t.record_consumption, t.record_reclamation):
        with pytest.raises(ValueError) as info:
            method("llm", amount)
        assert str(info.value) == text
    assert t.events() == [] and t.total_allocated() == 10_000_000
    # The UUID is parsed first.
    with pytest.raises(ValueError, match="^invalid UUID: "):
        t.record_consumption("llm", amount, "nope")
    with pytest.raises(TypeError):
        t.record_consumption("llm", "1")


@pytest.mark.parametrize("consumed, zone", [(2.5, "normal"), (6, "warning"), (8, "flagged"), (9.5, "held"),
                                            (10, "blocked")])
def test_snapshot_zones(consumed, zone):
    t = r.OrchGovernanceBudgetTracker(10.0)
    t.record_consumption("financial", consumed)
    s = t.snapshot()
    [d] = s.dimensions
    assert (d.name, d.zone, d.allocated, d.consumed) == ("financial", zone, 10.0, float(consumed))
    assert s.is_exhausted == (zone == "blocked")
    assert s.total_cost_microdollars == int(consumed * 1_000_000)
    assert s.timestamp.endswith("+00:00")
    assert repr(s) == f"OrchBudgetSnapshot(cost_microdollars={int(consumed * 1_000_000)}, exhausted=" \
        f"{'true' if zone == 'blocked' else 'false'})"
    if consumed == 2.5:
        assert repr(t) == "OrchGovernanceBudgetTracker(remaining=75.0%)"
        assert repr(d) == "OrchDimensionSnapshot(name='financial', remaining=75.0%)"
    assert s.dimensions[0] is not s.dimensions[0]


def test_evaluator():
    ev = r.OrchBudgetEvaluator.evaluate
    assert ev("cpu", 0.8) == {"zone": "flagged", "dimension": "cpu", "message": "cpu budget at 80.0% (flag threshold: 80.0%)",
                              "usage_pct": 0.8, "threshold": 0.8}
    assert list(ev("cpu", 0.8)) == ["zone", "dimension", "message", "usage_pct", "threshold"]
    assert ev("cpu", 0.79) is None
    assert ev("cpu", 1.0) == {"zone": "exhausted", "dimension": "cpu", "message": "cpu budget exhausted (100.0%)",
                              "usage_pct": 1.0, "threshold": 1.0}
    nan = r.OrchBudgetEvaluator().evaluate("cpu", float("nan"))
    assert nan["zone"] == "exhausted" and nan["message"] == "cpu budget usage is non-finite (NaN)"
    held = ev("cpu", 0.5, flag_threshold=0.9, hold_threshold=0.4, node_id="n")
    assert (held["zone"], held["threshold"]) == ("held", 0.4)
    for kwargs, text in [({"flag_threshold": 1.5}, "flag_threshold out of range: 1.5 (must be within [0.0, 1.0])"),
                         ({"hold_threshold": float("nan")}, "hold_threshold out of range: NaN (must be within [0.0, 1.0])")]:
        with pytest.raises(ValueError) as info:
            ev("cpu", 0.1, **kwargs)
        assert str(info.value) == text


def test_budget_value_classes():
    assert r.OrchBudgetWarningZone("HELD").name == "Held"
    assert repr(r.OrchBudgetWarningZone("flagged")) == "OrchBudgetWarningZone('Flagged')"
    with pytest.raises(ValueError, match=r"^unknown budget warning zone: 'Calm'$"):
        r.OrchBudgetWarningZone("Calm")
    w = r.OrchBudgetEventType("warning_triggered")
    assert w.variant == "warning_triggered" and repr(w) == "OrchBudgetEventType('warning_triggered')"
    with pytest.raises(ValueError, match=r"^unknown budget event type: 'Allocation'$"):
        r.OrchBudgetEventType("Allocation")
    with pytest.raises(TypeError):
        r.OrchBudgetEventType("allocation", zone=1)  # converted before the name is matched
    c = r.OrchBudgetWarningConfig(0.9, 0.5)
    assert repr(c) == "OrchBudgetWarningConfig(flag=0.9, hold=0.5)"
    assert repr(r.OrchBudgetWarningConfig(1, 1)) == "OrchBudgetWarningConfig(flag=1, hold=1)"
    with pytest.raises(ValueError, match=r"^flag_threshold out of range: -0.1 "):
        r.OrchBudgetWarningConfig(-0.1)
    p = r.OrchBudgetPolicy()
    assert repr(p) == "OrchBudgetPolicy(reserve=0.05, min_child=0.01)" and p.complexity_weight_enabled is True
    with pytest.raises(TypeError):
        r.OrchBudgetPolicy(complexity_weight_enabled=1)
    with pytest.raises(TypeError):
        r.OrchBudgetWarning()


# ---- clearance -------------------------------------------------------------------------------------

def test_clearance_levels():
    top = r.OrchClearanceLevel("Top_Secret")
    assert (top.value, top.name, str(top), repr(top)) == (4, "TopSecret", "top_secret", "OrchClearanceLevel('TopSecret')")
    assert r.OrchClearanceLevel("topsecret").value == 4 and r.OrchClearanceLevel("SECRET").name == "Secret"
    with pytest.raises(ValueError, match=r"^unknown clearance level: 'internal'$"):
        r.OrchClearanceLevel("internal")


def test_clearance_enforcer():
    e = r.OrchClearanceEnforcer()
    assert e.check_access(A, "public") is False and e.get_clearance(A) is None
    e.set_clearance(A, "secret")
    e.set_clearance(A, "public")  # never lowered
    assert e.get_clearance(A) == "Secret" and e.agent_count() == 1
    e.set_clearance(A.upper(), "topsecret")
    assert e.get_clearance(A) == "TopSecret" and e.agent_count() == 1
    assert e.check_access(A, "SECRET")
    e.set_clearance(B, "Restricted")
    assert not e.check_access(B, "confidential") and e.check_access(B, "restricted")
    e.set_clearance("00000000-0000-4000-8000-000000000000", "public")
    assert repr(e) == "OrchClearanceEnforcer(agents=3)"
    with pytest.raises(ValueError, match="^invalid UUID: "):
        e.set_clearance("nope", "nolevel")  # the UUID is checked first
    with pytest.raises(ValueError, match=r"^unknown clearance level: 'nolevel'$"):
        e.check_access(A, "nolevel")
    with pytest.raises(TypeError):
        e.check_access(A, r.OrchClearanceLevel("public"))


# ---- the audit trail --------------------------------------------------------------------------------

def test_audit_trail():
    t = r.OrchAuditTrail()
    assert (t.is_empty(), t.len(), t.records(), repr(t)) == (True, 0, [], "OrchAuditTrail(records=0)")
    spawned = r.OrchAuditEventType("agent_spawned")
    rec = t.record(spawned, "spawn")
    assert (rec.context, rec.agent_id, rec.reasoning_trace_id) == ("{}", None, None)
    assert UUID4.match(rec.id) and rec.timestamp.endswith("+00:00")
    assert repr(rec) == f"OrchAuditRecord(id={rec.id}, action='spawn')"
    assert t.record(spawned, "a", "[1, 2]").context == "[1,2]"
    assert t.record(spawned, "a", '{"b": 1, "a": 2}', A).context == '{"a":2,"b":1}'
    t.record(spawned, "b", "null", B)
    t.record(spawned, "a2", "{}", A.upper())
    t.record(spawned, "a3", "{}", A)
    assert [x.action for x in t.records_for_agent(A.upper())] == ["a", "a2", "a3"]
    assert t.records_for_agent("00000000-0000-4000-8000-000000000000") == []
    before = t.len()
    for bad in ("not json", "", "{} x", "[" * 200 + "]" * 200):
        with pytest.raises(ValueError, match="^invalid JSON: "):
            t.record(spawned, "x", bad)
    with pytest.raises(ValueError, match="^invalid UUID: "):
        t.record(spawned, "x", "not json", "nope")  # the UUID first
    with pytest.raises(TypeError):
        t.record("agent_spawned", "x")
    assert t.len() == before


def test_audit_event_types():
    assert r.OrchAuditEventType("budget_warning").name == "budget_warning"
    assert repr(r.OrchAuditEventType("budget_warning")) == "OrchAuditEventType('budget_warning')"
    with pytest.raises(ValueError, match=r"^unknown audit event type: 'Agent_Spawned'$"):
        r.OrchAuditEventType("Agent_Spawned")
    with pytest.raises(TypeError):
        r.OrchAuditRecord()


# ---- layered verdicts ----------------------------------------------------------------------------------

def test_layered_verdict_sources():
    s = r.OrchL3VerdictSource("Envelope")
    assert s.name == "envelope" and repr(s) == "OrchL3VerdictSource('envelope')"
    assert r.OrchL3VerdictSource("ALL_PASSED").name == "all_passed"
    with pytest.raises(ValueError, match=r"^unknown verdict source: 'all passed'$"):
        r.OrchL3VerdictSource("all passed")
    assert (r.OrchL3VerdictSource("qorv") == r.OrchL3VerdictSource("qorv")) is False
    for cls in (r.OrchL3Verdict, r.OrchL3LayerResult):
        with pytest.raises(TypeError):
            cls()
