"""Cron expressions, workflow schedules and the lightweight scheduler."""

import pytest

import rudivir._rudivir as r
from durability_helpers import notes


def test_cron_expression_text_forms_and_matching():
    every_five = r.CronExpression("0 */5 * * * *")
    assert str(every_five) == "0 */5 * * * *"
    assert repr(every_five) == 'CronExpression("0 */5 * * * *")'
    assert every_five.matches(0, 10, 3, 1, 1, 0) is True
    assert every_five.matches(0, 11, 3, 1, 1, 0) is False
    assert every_five.matches(sec=1, min=10, hour=3, day=1, month=1, dow=0) is False
    weekdays = r.CronExpression("30 0 9-17 * * 1-5")
    assert weekdays.matches(30, 0, 9, 15, 6, 1) and not weekdays.matches(30, 0, 9, 15, 6, 6)
    assert not every_five.matches(0, 10, 3, 1, 1, 2**32 - 1)
    with pytest.raises(OverflowError) as info:
        every_five.matches(0, 0, 0, 1, 1, 2**32)
    assert "while processing 'dow'" in notes(info)
    with pytest.raises(OverflowError):
        every_five.matches(-1, 0, 0, 1, 1, 0)


@pytest.mark.parametrize("expr, detail", [
    ("*/5 * * * *", "expected 6 fields, got 5"),
    ("0 0 0 * * 7", None),
    ("0 60 * * * *", None),
    ("", "expected 6 fields, got 0"),
])
def test_cron_expression_refusals(expr, detail):
    with pytest.raises(ValueError) as info:
        r.CronExpression(expr)
    assert str(info.value).startswith("invalid cron expression: ")
    if detail:
        assert str(info.value) == "invalid cron expression: " + detail


def test_workflow_schedule_values():
    s = r.WorkflowSchedule("hourly", "0 0 * * * *", "abc123")
    assert (s.schedule_id, s.cron_expr, s.workflow_hash, s.enabled) == ("hourly", "0 0 * * * *", "abc123", True)
    assert s.inputs == {} and s.inputs is not s.inputs
    assert repr(s) == str(s) == 'WorkflowSchedule("hourly", "0 0 * * * *", enabled=true)'
    off = r.WorkflowSchedule("x", "not cron", "h", enabled=False, inputs={"n": [1, {"k": None}]})
    assert repr(off) == 'WorkflowSchedule("x", "not cron", enabled=false)'
    got = off.inputs
    got["n"].append(2)
    assert off.inputs == {"n": [1, {"k": None}]}
    with pytest.raises(TypeError) as info:
        r.WorkflowSchedule("x", "c", "h", enabled=1)
    assert "while processing 'enabled'" in notes(info)
    with pytest.raises(TypeError) as info:
        r.WorkflowSchedule("x", "c", "h", inputs=[1])
    assert "while processing 'inputs'" in notes(info)
    with pytest.raises(TypeError, match="dict keys must be strings"):
        r.WorkflowSchedule("x", "c", "h", inputs={1: 2})


def test_scheduler_table():
    sched = r.Scheduler()
    assert (sched.schedule_count(), len(sched), sched.list_schedules(), repr(sched)) == (
        0, 0, [], "Scheduler(schedules=0)")
    a = r.WorkflowSchedule("a", "0 0 * * * *", "h1", inputs={"x": 1})
    sched.add(a)
    sched.add(schedule=r.WorkflowSchedule("b", "0 30 * * * *", "h2"))
    sched.add(r.WorkflowSchedule("a", "0 15 * * * *", "h3"))  # same id: replaced
    assert len(sched) == 2 and repr(sched) == "Scheduler(schedules=2)"
    listed = {s.schedule_id: s for s in sched.list_schedules()}
    assert (listed["a"].cron_expr, listed["a"].workflow_hash, listed["a"].inputs) == ("0 15 * * * *", "h3", {})
    assert listed["b"].workflow_hash == "h2"
    with pytest.raises(ValueError) as info:
        sched.add(r.WorkflowSchedule("c", "* * *", "h"))
    assert str(info.value) == "failed to add schedule: invalid cron expression: expected 6 fields, got 3"
    with pytest.raises(TypeError) as info:
        sched.add({"schedule_id": "d"})
    assert "while processing 'schedule'" in notes(info)
    assert len(sched) == 2
    assert sched.set_enabled("b", False) is None
    assert {s.schedule_id: s.enabled for s in sched.list_schedules()} == {"a": True, "b": False}
    with pytest.raises(ValueError) as info:
        sched.set_enabled("nope", True)
    assert str(info.value) == "schedule not found: nope"
    assert sched.remove("b") is True and sched.remove("b") is False
    assert sched.stop() is None and sched.stop() is None
    assert sched.schedule_count() == 1 and [s.schedule_id for s in sched.list_schedules()] == ["a"]
    sched.add(r.WorkflowSchedule("e", "0 0 0 * * *", "h"))
    assert len(sched) == 2
