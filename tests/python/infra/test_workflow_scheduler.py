import logging
import re

import pytest

from rudivir import _rudivir as r

CRON = "0 */5 * * * *"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def sched():
    return r.WorkflowScheduler.builder().build()


def by_id(s):
    return {d["schedule_id"]: d for d in s.list_schedules()}


def test_registration_and_error_hierarchy():
    names = list(r.__all__)
    start = names.index("WorkflowScheduler")
    assert names[start:start + 5] == ["WorkflowScheduler", "WorkflowSchedulerBuilder", "SchedulerError",
                                      "InvalidCron", "ScheduleNotFound"]
    assert issubclass(r.SchedulerError, RuntimeError)
    assert issubclass(r.InvalidCron, r.SchedulerError) and issubclass(r.ScheduleNotFound, r.SchedulerError)
    assert r.InvalidCron.__module__ == "_rudivir"
    for cls in (r.WorkflowScheduler, r.WorkflowSchedulerBuilder):
        with pytest.raises(TypeError):
            cls()


def test_empty_scheduler_and_consumed_builder():
    builder = r.WorkflowScheduler.builder()
    s = builder.build()
    assert (s.schedule_count(), s.list_schedules(), repr(s)) == (0, [], "WorkflowScheduler(schedules=0)")
    with pytest.raises(RuntimeError, match="^WorkflowSchedulerBuilder.build\\(\\) already called — builder is consumed$"):
        builder.build()


def test_schedule_cron_ids_inputs_and_queue_override(sched):
    a = sched.schedule_cron("hash-a", CRON)
    b = sched.schedule_cron("hash-b", CRON, inputs={"x": 1, "__queue_override__": "old"}, queue_name="fast")
    assert UUID4.match(a) and UUID4.match(b) and a != b
    listed = by_id(sched)
    assert listed[a] == {"schedule_id": a, "cron_expr": CRON, "workflow_hash": "hash-a", "enabled": True,
                         "time_limit_secs": None, "soft_time_limit_secs": None, "inputs": {}, "retry_policy": None}
    assert listed[b]["inputs"] == {"__queue_override__": "fast", "x": 1}
    with pytest.raises(r.InvalidCron, match=r"^invalid cron expression: "):
        sched.schedule_cron("h", "*/5 * * * *")
    assert sched.schedule_count() == 2 and repr(sched) == "WorkflowScheduler(schedules=2)"


@pytest.mark.parametrize(
    "schedule, error, message",
    [
        ({"cron_expr": CRON, "workflow_hash": "h"}, RuntimeError, "schedule dict missing 'schedule_id'"),
        ({}, RuntimeError, "schedule dict missing 'schedule_id'"),
        ({"schedule_id": "s", "workflow_hash": "h"}, RuntimeError, "schedule dict missing 'cron_expr'"),
        ({"schedule_id": "s", "cron_expr": CRON, "workflow_hash": "h", "enabled": None}, TypeError, None),
        ({"schedule_id": "s", "cron_expr": "bad", "workflow_hash": "h"}, r.InvalidCron, None),
        ([("schedule_id", "s")], TypeError, None),
    ],
)
def test_add_schedule_refusals_store_nothing(sched, schedule, error, message):
    with pytest.raises(error) as info:
        sched.add_schedule(schedule)
    if message is not None:
        assert str(info.value) == message
    assert sched.schedule_count() == 0


def test_add_schedule_replaces_and_table_primitives(sched):
    sched.add_schedule({"schedule_id": "s", "cron_expr": CRON, "workflow_hash": "h1"})
    sched.add_schedule({"schedule_id": "s", "cron_expr": CRON, "workflow_hash": "h2", "enabled": False,
                        "inputs": None})
    assert [(d["workflow_hash"], d["enabled"], d["inputs"]) for d in sched.list_schedules()] == [("h2", False, {})]
    sched.set_enabled("s", True)
    assert by_id(sched)["s"]["enabled"] is True
    with pytest.raises(r.ScheduleNotFound, match="^schedule not found: nope$"):
        sched.set_enabled("nope", True)
    with pytest.raises(TypeError):
        sched.set_enabled("s", 1)
    assert sched.remove("nope") is False and sched.remove("s") is True and sched.schedule_count() == 0


def test_admin_verbs_and_their_events(sched, caplog):
    caplog.set_level(logging.INFO)
    sched.add_schedule({"schedule_id": "s", "cron_expr": CRON, "workflow_hash": "h"})
    sched.pause_schedule("s")
    sched.pause_schedule(schedule_id="s")
    assert by_id(sched)["s"]["enabled"] is False
    sched.resume_schedule("s")
    assert by_id(sched)["s"]["enabled"] is True
    with pytest.raises(r.InvalidCron):
        sched.update_cron("s", "nonsense")
    assert by_id(sched)["s"]["cron_expr"] == CRON
    sched.update_cron("s", "30 * * * * *")
    assert by_id(sched)["s"]["cron_expr"] == "30 * * * * *"
    with pytest.raises(r.ScheduleNotFound):
        sched.update_cron("ghost", CRON)
    with pytest.raises(r.InvalidCron):
        sched.update_cron("ghost", "bad")
    sched.delete_schedule("s")
    with pytest.raises(r.ScheduleNotFound, match="^schedule not found: s$"):
        sched.delete_schedule("s")
    events = [rec for rec in caplog.records if rec.getMessage() == "scheduler admin verb"]
    assert len(events) == 7  # pause twice, resume, update (valid) twice, delete twice; none for bad cron
    assert all(rec.name == "rudivir.scheduler.admin" for rec in events)
