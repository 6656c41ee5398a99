import pytest

from rudivir import _rudivir as r


def test_task_defaults_and_text_forms():
    task = r.WorkflowTask("task-001", "abc123")
    assert (task.priority, task.queue, task.inputs, task.metadata) == (0, "default", {}, {})
    assert repr(task) == str(task) == 'WorkflowTask(task_id="task-001", workflow_hash="abc123", priority=0)'
    odd = r.WorkflowTask('a"b\nc\'', "h", priority=-5, queue="")
    assert repr(odd) == 'WorkflowTask(task_id="a\\"b\\nc\'", workflow_hash="h", priority=-5)'
    assert odd.queue == ""
    assert r.WorkflowTask("t", "h", priority=True).priority == 1
    assert r.WorkflowTask("t", "h", queue=None).queue == "default"


def test_task_inputs_are_key_ordered_copies_and_metadata_reads_back():
    task = r.WorkflowTask("t", "h", inputs={"b": [1, [2, 3]], "a": {"x": None}}, metadata={"k": "v", "z": "w"})
    first = task.inputs
    assert list(first) == ["a", "b"]
    assert first == {"a": {"x": None}, "b": [1, [2, 3]]}
    first["a"] = 0
    assert task.inputs is not first and task.inputs["a"] == {"x": None}
    assert task.metadata == {"k": "v", "z": "w"}


def test_task_input_tuples_are_stored_as_lists():
    task = r.WorkflowTask("t", "h", inputs={"pair": (1, "a"), "nested": [(), {"t": ((2,), None)}]})
    assert task.inputs == {"nested": [[], {"t": [[2], None]}], "pair": [1, "a"]}
    # Other types the inputs cannot hold are still refused, inside a tuple too.
    with pytest.raises(TypeError, match="^cannot convert Python type 'object' to Rudivir Value$"):
        r.WorkflowTask("t", "h", inputs={"pair": (1, object())})


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({"priority": 2**31}, OverflowError, "out of range integral type conversion attempted", "priority"),
        ({"priority": 1.5}, TypeError, None, "priority"),
        ({"priority": None}, TypeError, None, "priority"),
        ({"metadata": {"k": 1}}, TypeError, "metadata values must be strings", None),
        ({"metadata": {1: "v"}}, TypeError, "metadata keys must be strings", None),
        ({"inputs": {1: "v"}}, TypeError, "dict keys must be strings", None),
        ({"inputs": [1]}, TypeError, "'list' object is not an instance of 'dict'", "inputs"),
        ({"queue": 3}, TypeError, "'int' object is not an instance of 'str'", "queue"),
    ],
)
def test_task_construction_errors(kwargs, error, message, note):
    with pytest.raises(error) as info:
        r.WorkflowTask("t", "h", **kwargs)
    if message is not None:
        assert str(info.value) == message
    if note is not None:
        assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize(
    "status, kind, worker, run, error, text",
    [
        (r.TaskStatus.pending(), "pending", None, None, None, "TaskStatus.pending()"),
        (r.TaskStatus.running(worker_id="worker-1"), "running", "worker-1", None, None,
         'TaskStatus.running("worker-1")'),
        (r.TaskStatus.completed("run-1"), "completed", None, "run-1", None, 'TaskStatus.completed("run-1")'),
        (r.TaskStatus.failed(""), "failed", None, None, "", 'TaskStatus.failed("")'),
    ],
)
def test_task_status_members(status, kind, worker, run, error, text):
    assert (status.kind, str(status), status.worker_id, status.run_id, status.error) == (kind, kind, worker, run, error)
    assert repr(status) == text
