import re

import pytest

from rudivir import _rudivir as r

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def task(task_id, priority=0, queue=None):
    return r.WorkflowTask(task_id, "hash", priority=priority, queue=queue)


def test_submit_claim_complete_and_status():
    q = r.InProcessTaskQueue(capacity=10)
    assert repr(q) == str(q) == "InProcessTaskQueue()"
    assert q.status("t1") is None
    q.submit(task("t1"))
    assert q.pending_count() == 1
    claimed = q.claim("worker-1")
    assert isinstance(claimed, r.WorkflowTask) and claimed.task_id == "t1"
    assert q.pending_count() == 0 and q.claim("worker-1") is None
    assert q.status("t1").status == r.TaskStatus.running("worker-1")
    assert q.complete("t1", "run-9") is None
    info = q.status(task_id="t1")
    assert info.status.kind == "completed" and info.status.run_id == "run-9"
    assert all(TIME.match(t) for t in (info.submitted_at, info.claimed_at, info.finished_at))
    assert repr(info) == 'TaskInfo(task_id="t1", status="completed")'
    assert info.task is not info.task and info.task.task_id == "t1"


def test_capacity_counts_pending_tasks_only():
    q = r.InProcessTaskQueue(1)
    q.submit(task("a"))
    with pytest.raises(RuntimeError, match=r"^queue is full \(capacity: 1\)$"):
        q.submit(task("b"))
    q.claim("w")
    q.submit(task("b"))
    with pytest.raises(RuntimeError, match=r"capacity: 0"):
        r.InProcessTaskQueue(0).submit(task("a"))


def test_claim_order_is_priority_then_submission_across_queues():
    q = r.InProcessTaskQueue()
    q.submit(task("p5", 5))
    q.submit(task("p1-first", 1, queue="other"))
    q.submit(task("p1-second", 1))
    assert [q.claim("w").task_id for _ in range(3)] == ["p1-first", "p1-second", "p5"]


def test_transition_errors_and_terminal_failure():
    q = r.InProcessTaskQueue()
    with pytest.raises(RuntimeError, match=r"^task not found: nope$"):
        q.complete("nope", "r")
    q.submit(task("t"))
    with pytest.raises(RuntimeError, match=r"^invalid state transition for task t: expected Running, got Pending$"):
        q.complete("t", "r")
    q.claim("w")
    q.complete("t", "r1")
    with pytest.raises(RuntimeError, match=r"got Completed\(run_id=r1\)$"):
        q.complete("t", "r2")
    q.submit(task("f"))
    q.claim("w")
    assert q.fail("f", "boom") is None
    status = q.status("f").status
    assert (status.kind, status.error) == ("failed", "boom")


@pytest.mark.parametrize(
    "call, error, note",
    [
        (lambda: r.InProcessTaskQueue(-1), OverflowError, "capacity"),
        (lambda: r.InProcessTaskQueue(None), TypeError, "capacity"),
        (lambda: r.InProcessTaskQueue().submit({"task_id": "t"}), TypeError, "task"),
        (lambda: r.InProcessTaskQueue().claim(1), TypeError, "worker_id"),
    ],
)
def test_argument_errors(call, error, note):
    with pytest.raises(error) as info:
        call()
    assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])


def test_submitted_object_stays_reusable():
    q = r.InProcessTaskQueue()
    t = task("t")
    q.submit(t)
    q.claim("w")
    q.complete("t", "run-1")
    q.submit(t)  # the stored record was replaced, the Python object is unchanged
    assert q.status("t").status == r.TaskStatus.pending()


def test_a_running_task_cannot_be_submitted_again():
    q = r.InProcessTaskQueue()
    q.submit(task("t"))
    q.submit(task("t"))  # a pending task is replaced
    assert q.claim("worker-a").task_id == "t"
    with pytest.raises(RuntimeError) as raised:
        q.submit(task("t"))
    assert str(raised.value) == "queue backend error: constraint_violation: task queue submit failed"
    # Still worker-a's alone: no second worker gets it, and worker-a's complete lands.
    assert q.claim("worker-b") is None
    q.complete("t", "run-a")
    assert q.status("t").status == r.TaskStatus.completed("run-a")
    q.submit(task("t"))  # a finished task may run again
    assert q.claim("worker-b").task_id == "t"
    q.fail("t", "boom")
    q.submit(task("t"))  # so may a failed one
    assert q.status("t").status == r.TaskStatus.pending()


def test_concurrent_claims_hand_each_task_out_once():
    import threading

    q = r.InProcessTaskQueue(capacity=1000)
    for i in range(400):
        q.submit(task(f"t{i}"))
    claimed = []

    def worker(name):
        while (t := q.claim(name)) is not None:
            claimed.append(t.task_id)
            q.complete(t.task_id, f"run-{t.task_id}")

    threads = [threading.Thread(target=worker, args=(f"w{i}",)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(claimed) == sorted(f"t{i}" for i in range(400))
    assert q.pending_count() == 0
