"""Accountability, dereliction, bypass, cascade and vacancy classes of governed orchestration."""

import time
import uuid

import pytest

from rudivir import _rudivir as r

A = "6f9619ff-8b86-4011-b42d-00cf4fc964ff"
B = "0f9619ff-8b86-4011-b42d-00cf4fc964ff"


# ---- accountability ------------------------------------------------------------------------------

def test_assignments():
    t = r.OrchAccountabilityTracker()
    assert repr(t) == "OrchAccountabilityTracker(records=0, assignments=0)"
    t.assign("D1-R1", A)
    t.assign("D1-R1", "{" + A.upper() + "}")
    assert t.lookup("D1-R1") == [A] and t.assignment_count() == 1
    t.assign("D1-R1", "urn:uuid:" + B)
    assert t.lookup("D1-R1") == [B, A]  # by the UUID's bytes
    t.assign("d1-r1", A)  # valid ignoring case, kept as written
    assert t.assignment_count() == 2 and t.lookup("d1-r1") == [A]
    assert t.unassign("D1-R1", A) and not t.unassign("D1-R1", A) and not t.unassign("D9-R9", A)
    assert t.unassign("D1-R1", B) and t.assignment_count() == 1
    with pytest.raises(ValueError, match="^invalid UUID: "):
        t.unassign("D1-R1", "nope")


def test_many_agents_read_back_exactly():
    # More ids than the tracker keeps str of, each given twice (the same str, then an equal
    # one in capitals): every lookup still names exactly the ids assigned there.
    t = r.OrchAccountabilityTracker()
    ids = [str(uuid.UUID(int=(n * 0x9E3779B97F4A7C15 << 32) % (1 << 128) | n)) for n in range(3000)]
    for n, agent in enumerate(ids):
        for text in (agent, agent, agent.upper()):
            t.assign(f"D{n % 7 + 1}-R1", text)
    for n in range(7):
        want = sorted(ids[n::7], key=lambda a: uuid.UUID(a).bytes)
        assert t.lookup(f"D{n + 1}-R1") == want and t.lookup(f"D{n + 1}-R1") == want
    for agent in ids[::7]:
        assert t.unassign("D1-R1", agent)
    assert t.lookup("D1-R1") == []


@pytest.mark.parametrize("address, text", [
    ("", "governance violation: address must not be empty"),
    ("D1", "governance violation: invalid D/T/R address format: 'D1'. Expected ZELK pattern like D1-R1 or D1-T1-R1"),
    ("D1-R1-", "governance violation: invalid D/T/R address format: 'D1-R1-'. Expected ZELK pattern like D1-R1 or "
               "D1-T1-R1"),
])
def test_address_refusals(address, text):
    t = r.OrchAccountabilityTracker()
    ok = r.OrchAccountabilityOutcome("success")
    for call in (lambda: t.assign(address, A), lambda: t.record_action(address, A, "x", ok),
                 lambda: t.record_outcome(A, ok, address, "x")):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text
    with pytest.raises(ValueError, match="^invalid UUID: "):
        t.assign(address, "not-a-uuid")  # the UUID before the address
    assert (t.record_count(), t.assignment_count()) == (0, 0)


@pytest.mark.parametrize("address", ["D1-R1", "R1-R2", "D1-T1-R1", "d1-t2-r3-D4-R5", "D1-R1-T1-R2", "D١-R١"])
def test_valid_addresses(address):
    t = r.OrchAccountabilityTracker()
    t.assign(address, A)
    assert t.lookup(address) == [A]


def test_records():
    t = r.OrchAccountabilityTracker()
    ok = r.OrchAccountabilityOutcome("success")
    t.record_action("D1-R1", A, "deploy", ok)
    t.record_outcome(A, ok, "D1-R1", "deploy")
    t.record_action("D1-R2", B, "review", r.OrchAccountabilityOutcome("failure", "late"))
    first, second = t.records_for_agent(A.upper())
    assert (first.address, first.agent_id, first.action) == (second.address, second.agent_id, second.action)
    assert repr(first) == f"OrchAccountabilityRecord(address='D1-R1', agent={A})"
    assert t.records_for_address("d1-r1") == [] and len(t.records_for_address("D1-R1")) == 2
    t.record_action("D1-R1", A, "later", ok)
    assert first.action == "deploy" and t.record_count() == 4
    with pytest.raises(TypeError):
        t.record_action("D1-R1", A, "x", "success")


def test_outcomes():
    assert repr(r.OrchAccountabilityOutcome("cascaded", "why")) == "OrchAccountabilityOutcome('cascaded')"
    assert r.OrchAccountabilityOutcome("escalated", "x").variant == "escalated"
    with pytest.raises(ValueError, match=r"^unknown outcome: 'Success'$"):
        r.OrchAccountabilityOutcome("Success")


# ---- dereliction ---------------------------------------------------------------------------------

def test_dereliction_config():
    assert repr(r.OrchDerelictionConfig()) == "OrchDerelictionConfig(heartbeat=60s, overspend=1.10)"
    assert repr(r.OrchDerelictionConfig(0.4)) == "OrchDerelictionConfig(heartbeat=0s, overspend=1.10)"
    assert r.OrchDerelictionConfig(-0.0).budget_overspend_threshold == 1.1
    with pytest.raises(ValueError, match=r"^budget_overspend_threshold must be finite \(not NaN or Inf\)$"):
        r.OrchDerelictionConfig(-1, budget_overspend_threshold=float("nan"))
    with pytest.raises(ValueError) as info:
        r.OrchDerelictionConfig(-1)
    assert str(info.value) == ("heartbeat_timeout_secs must be a finite, non-negative duration value representable "
                               "as a Duration (got -1)")
    with pytest.raises(ValueError, match="^max_idle_time_secs must be a finite"):
        r.OrchDerelictionConfig(max_idle_time_secs=float("inf"))
    with pytest.raises(TypeError):
        r.OrchDerelictionDetector(config=object())


def test_dereliction_checks():
    d = r.OrchDerelictionDetector()
    assert d.check_agent(A) == [] and repr(d) == "OrchDerelictionDetector()"
    d.record_activity(A)
    assert d.check_agent(A) == []

    eager = r.OrchDerelictionDetector(r.OrchDerelictionConfig(0, 0, 0))
    eager.record_activity(A.upper())
    warnings = eager.check_agent(A)
    assert [w.evidence.split(" ")[0] for w in warnings] == ["no", "no", "idle"]
    assert warnings[0].evidence.startswith("no activity for 0s")
    assert warnings[1].evidence.startswith("no progress report for 0s")
    assert {w.agent_id for w in warnings} == {A}
    assert len({w.detected_at for w in warnings}) == 1
    assert repr(warnings[0]).startswith(f"OrchDerelictionWarning(agent={A}, evidence='no activity for 0s")
    with pytest.raises(ValueError, match="^invalid UUID: "):
        eager.check_agent("x")


def test_dereliction_enumerations():
    assert r.OrchDerelictionSeverity("CRITICAL").name == "Critical"
    assert [r.OrchDerelictionSeverity(s).name for s in ("warning", "Serious")] == ["Warning", "Serious"]
    with pytest.raises(ValueError, match=r"^unknown dereliction severity: 'minor'$"):
        r.OrchDerelictionSeverity("minor")
    assert repr(r.OrchDutyType("respect_budget")) == "OrchDutyType('respect_budget')"
    with pytest.raises(ValueError, match=r"^unknown duty type: 'Report_Progress'$"):
        r.OrchDutyType("Report_Progress")


# ---- bypass ----------------------------------------------------------------------------------------

def test_hold_and_approve():
    m = r.OrchBypassManager()
    assert repr(m) == "OrchBypassManager(pending=0, approved=0, rejected=0)"
    held = m.hold(A, "deploy", 30)
    assert len(held) == 36 and held == held.lower()
    [h] = m.pending_holds()
    assert (h.id, h.agent_id, h.action_description, h.timeout_secs) == (held, A, "deploy", 30.0)
    assert repr(h) == f"OrchHeldAction(id={held}, agent={A})"
    record = m.approve(held, "  admin  ", "ok")
    assert (record.approved_by, record.justification, record.held_action_id) == ("admin", "ok", held)
    assert repr(record) == f"OrchBypassRecord(held={held}, by='admin')"
    assert (m.pending_count(), m.approved_count()) == (0, 1)
    with pytest.raises(RuntimeError) as info:
        m.approve(held, "admin", "again")
    assert str(info.value) == f"governance violation: held action {held} not found in pending queue"


@pytest.mark.parametrize("approver, text", [
    ("", "approved_by must contain at least one letter or digit"),
    ("  ", "approved_by must contain at least one letter or digit"),
    ("ad\u200bmin", "approved_by contains a control or invisible formatting character"),
    ("\tadmin", "approved_by contains a control or invisible formatting character"),
])
def test_anonymous_approvals_are_refused(approver, text):
    m = r.OrchBypassManager()
    held = m.hold(A, "deploy", 30)
    with pytest.raises(RuntimeError) as info:
        m.approve(held, approver, "ok")
    assert str(info.value).startswith("governance violation: " + text)
    assert str(info.value).endswith("(anonymous bypass is blocked)")
    assert m.pending_count() == 1


def test_timeouts_and_rejections():
    m = r.OrchBypassManager()
    held = m.hold(A, "x", 0)
    time.sleep(0.01)
    with pytest.raises(RuntimeError, match="has timed out and can no longer be approved$"):
        m.approve(held, "admin", "ok")
    assert (m.pending_count(), m.approved_count(), m.rejected_count()) == (0, 0, 0)
    expired = m.hold(A, "y", 0)
    time.sleep(0.01)
    with pytest.raises(RuntimeError) as info:
        m.reject(expired, "   ", "no")
    assert str(info.value) == "governance violation: rejected_by must not be empty (no anonymous rejections)"
    m.reject(expired, ".", "no")  # expired holds can be rejected; any non-blank rejecter will do
    assert m.rejected_count() == 1
    forever = m.hold(A, "z", 1e15)  # an expiry past the clock's range never comes
    assert m.approve(forever, "admin", "").held_action_id == forever
    with pytest.raises(ValueError) as info:
        m.hold(A, "x", -1)
    assert str(info.value) == ("timeout_secs must be a finite, non-negative duration value representable as a "
                               "Duration (got -1)")
    with pytest.raises(ValueError, match="^invalid UUID: "):
        m.approve("42", "admin", "ok")


# ---- cascade and vacancy ---------------------------------------------------------------------------

def test_cascade_terminates_the_hierarchy():
    lifecycle = r.OrchAgentLifecycleManager()
    source = lifecycle.spawn_for_node("root", "s")
    a = lifecycle.spawn_for_node("a", "s", source)
    b = lifecycle.spawn_for_node("b", "s", source)
    c = lifecycle.spawn_for_node("c", "s", a)
    lifecycle.transition(c, r.OrchLifecycleState("completed"))
    cascade = r.OrchCascadeManager(lifecycle)
    event = cascade.trigger_cascade(source, r.OrchCascadeTrigger("manual_override"), "stop")
    assert event.affected_agents == [source, a, b, c]
    assert event.source_agent == source and event.budget_reclaimed_microdollars == 0 and event.reason == "stop"
    assert repr(event) == f"OrchCascadeEvent(source={source}, affected=4)"
    assert lifecycle.count_active() == 0
    # The finished descendant kept its state; the others are terminated.
    for agent, state in ((c, "Completed"), (a, "Terminated"), (source, "Terminated")):
        with pytest.raises(RuntimeError, match=f"is in terminal state {state},"):
            lifecycle.transition(agent, r.OrchLifecycleState("running"))
    assert len(cascade.events()) == 1 and repr(cascade) == "OrchCascadeManager(events=1)"


def test_cascade_refusals():
    cascade = r.OrchCascadeManager(r.OrchAgentLifecycleManager())
    with pytest.raises(RuntimeError) as info:
        cascade.trigger_cascade(A, r.OrchCascadeTrigger("trust_revocation"), "x")
    assert str(info.value) == f"cascade failed: failed to terminate agent {A}: agent instance not found: {A}"
    assert cascade.events() == []
    with pytest.raises(TypeError):
        r.OrchCascadeManager()
    with pytest.raises(TypeError):
        cascade.trigger_cascade(A, "manual_override", "x")


def test_cascade_and_vacancy_values():
    t = r.OrchCascadeTrigger("manual_override")
    assert (str(t), repr(t), t.name) == ("manual_override", "OrchCascadeTrigger('manual_override')", "manual_override")
    with pytest.raises(ValueError, match=r"^unknown cascade trigger: 'Manual_Override'$"):
        r.OrchCascadeTrigger("Manual_Override")
    assert repr(r.OrchVacancyAction("frozen", "anything")) == "OrchVacancyAction('frozen')"
    assert r.OrchVacancyAction("reassigned", A).variant == "reassigned"
    with pytest.raises(ValueError, match="^invalid UUID: "):
        r.OrchVacancyAction("reassigned", "not-a-uuid")
    with pytest.raises(ValueError, match=r"^'reassigned' requires a new_parent UUID string as detail$"):
        r.OrchVacancyAction("reassigned")
    with pytest.raises(TypeError):
        r.OrchVacancyAction("frozen", 1)
    assert repr(r.OrchOrphanType("parent_failed")) == "OrchOrphanType('parent_failed')"
    with pytest.raises(ValueError, match=r"^unknown orphan type: 'Parent_Failed'$"):
        r.OrchOrphanType("Parent_Failed")
    v = r.OrchVacancyManager()
    assert (v.is_known_orphan(A), v.events(), repr(v)) == (False, [], "OrchVacancyManager(events=0)")
    with pytest.raises(ValueError, match="^invalid UUID: "):
        v.is_known_orphan("x")
    for cls in (r.OrchCascadeEvent, r.OrchVacancyEvent, r.OrchHeldAction, r.OrchBypassRecord,
                r.OrchAccountabilityRecord, r.OrchDerelictionWarning):
        with pytest.raises(TypeError):
            cls()
