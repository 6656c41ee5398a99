"""TerminalRecordNotWritten: a run whose terminal execution record the store refused."""

import logging

import pytest

from rudivir._rudivir import NodeRegistry, Runtime, TerminalRecordNotWritten, WorkflowBuilder

hooks = pytest.importorskip("_rudivir_testhooks")

STORE_ERROR = "connection to postgres://admin:hunter2@db.internal:5432/runs refused"
SAFE_STORE_ERROR = "storage error: connection to postgres://***@db.internal:5432/runs refused"


def fail(inputs):
    raise ValueError("bad")


@pytest.fixture
def run():
    registry = NodeRegistry()
    registry.register_callback("Fail", fail, [], [])
    runtime = Runtime(registry)
    hooks.attach_terminal_refusing_store(runtime, STORE_ERROR)

    def run(type_name):
        b = WorkflowBuilder()
        b.add_node(type_name, "p")
        with pytest.raises(TerminalRecordNotWritten) as info:
            runtime.execute(b.build(registry), {"x": 1})
        return info.value
    return run


@pytest.mark.parametrize("type_name, state", [("NoOpNode", "completed"), ("Fail", "failed")])
def test_attributes_after_the_run(run, type_name, state):
    exc = run(type_name)
    assert isinstance(exc, RuntimeError)
    assert str(exc).startswith(
        f"workflow execution failed: run {exc.run_id} ended {state} but its terminal execution record was NOT "
        f"written: {SAFE_STORE_ERROR}")
    assert "hunter2" not in str(exc)
    assert exc.store_error == SAFE_STORE_ERROR
    assert exc.killed_at is None
    if state == "completed":
        assert exc.run_error is None and exc.__cause__ is None
        assert list(exc.run_result) == ["results", "run_id", "metadata"]
        assert exc.run_result["run_id"] == exc.run_id
        assert exc.run_result["results"] == {"p": {"x": 1}}
    else:
        assert exc.run_result is None
        assert type(exc.run_error) is RuntimeError
        assert str(exc.run_error) == (
            "workflow execution failed: node 'p' failed -> node execution failed: Python callback raised: bad")
        assert exc.__cause__ is exc.run_error


def test_refused_record_is_logged_as_an_error(run, caplog):
    caplog.set_level(logging.WARNING)
    exc = run("NoOpNode")
    [record] = [r for r in caplog.records if r.name == "rudivir_core.runtime" and r.levelno == logging.ERROR]
    assert record.getMessage().startswith("execution_store.record(terminal) FAILED")
    assert (record.run_id, record.outcome, record.kill_marker_lost) == (exc.run_id, "completed", False)
