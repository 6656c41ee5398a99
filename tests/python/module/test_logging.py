"""Engine log events reach Python's logging: logger per target, levels, fields, threads, exit."""

import asyncio
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder

NODE_LOGGER = "rudivir_core.nodes.system"


@pytest.fixture(scope="module")
def log_run():
    registry = NodeRegistry()
    builder = WorkflowBuilder()
    builder.add_node("LogNode", "log")
    workflow = builder.build(registry)
    runtime = Runtime(registry)
    return lambda inputs: runtime.execute(workflow, inputs)


def node_records(caplog):
    return [r for r in caplog.records if r.name == NODE_LOGGER]


@pytest.mark.parametrize("level_text, levelno", [
    ("trace", 5), ("debug", logging.DEBUG), ("info", logging.INFO), ("WARN", logging.WARNING),
    ("error", logging.ERROR), ("loud", logging.INFO),
])
def test_log_node_event_becomes_a_record_before_execute_returns(caplog, log_run, level_text, levelno):
    caplog.set_level(1)
    out = log_run({"message": "disk 95% full", "level": level_text, "data": "abc"})
    records = node_records(caplog)
    assert len(records) == 1
    record = records[0]
    assert record.levelno == levelno
    # The event name is the message, never %-formatted.
    assert record.getMessage() == "disk 95% full"
    assert (record.node_id, record.run_id, record.data_summary) == ("log", out["run_id"], '"abc"')


@pytest.fixture(scope="module")
def log_runner():
    registry = NodeRegistry()
    builder = WorkflowBuilder()
    builder.add_node("LogNode", "log")
    workflow = builder.build(registry)
    runtime = Runtime(registry)
    return {
        "execute": lambda inputs: runtime.execute(workflow, inputs),
        "execute_with_opts": lambda inputs: runtime.execute_with_opts(workflow, inputs, None),
        "execute_async": lambda inputs: asyncio.run(runtime.execute_async(workflow, inputs)),
    }


# execute() and execute_async() run inside the engine's "execute" span; execute_with_opts() opens none.
@pytest.mark.parametrize("method, outer", [
    ("execute", ["execute"]), ("execute_async", ["execute"]), ("execute_with_opts", []),
])
def test_records_carry_the_spans_they_were_logged_in(caplog, log_runner, method, outer):
    caplog.set_level(logging.INFO)
    out = log_runner[method]({"message": "inside"})
    [record] = node_records(caplog)
    assert record.span == "node_execution"
    assert [s["name"] for s in record.spans] == ["node_execution", "workflow_execution"] + outer
    assert record.spans[0]["fields"]["node_id"] == "log"
    assert record.spans[1]["fields"]["run_id"] == out["run_id"]
    assert all(s["target"] == "rudivir_core.runtime" for s in record.spans[1:])
    if outer:
        assert record.spans[2]["fields"] == {"node_count": 1}


def test_async_run_events_have_arrived_when_the_await_returns(caplog):
    caplog.set_level(logging.INFO)
    registry = NodeRegistry()
    builder = WorkflowBuilder()
    builder.add_node("LogNode", "log")
    workflow = builder.build(registry)
    runtime = Runtime(registry)

    async def main():
        late = []
        for i in range(30):
            await runtime.execute_async(workflow, {"message": f"a{i}"})
            if f"a{i}" not in [r.getMessage() for r in node_records(caplog)]:
                late.append(i)
        return late

    assert asyncio.run(main()) == []


def test_level_gate_follows_python_logging(caplog, log_run):
    caplog.set_level(logging.WARNING)
    log_run({"message": "quiet", "level": "info"})
    log_run({"message": "loud", "level": "error"})
    assert [r.getMessage() for r in node_records(caplog)] == ["loud"]
    # Made more verbose on the logger alone (root stays at WARNING): the next run follows.
    caplog.set_level(logging.DEBUG, logger=NODE_LOGGER)
    log_run({"message": "now shown", "level": "debug"})
    assert [r.getMessage() for r in node_records(caplog)] == ["loud", "now shown"]


def set_root_level(level):
    logging.getLogger().setLevel(level)


def assign_root_level(level):
    # Not through setLevel, so the logging module's own caches do not see it either: the gate
    # follows after a short interval.
    logging.getLogger().level = level
    time.sleep(0.25)


@pytest.mark.parametrize("change", [set_root_level, assign_root_level])
def test_level_changed_between_two_runs_is_honoured_by_the_next(caplog, log_run, change):
    handler = caplog.handler
    handler.setLevel(1)
    root = logging.getLogger()
    saved = root.level
    try:
        change(logging.WARNING)
        for _ in range(3):  # repeated runs at the same level read it no more
            log_run({"message": "quiet", "level": "debug"})
        change(logging.DEBUG)
        log_run({"message": "verbose", "level": "debug"})
        change(logging.WARNING)
        log_run({"message": "quiet again", "level": "debug"})
        change(logging.DEBUG)
        log_run({"message": "verbose again", "level": "debug"})
    finally:
        root.setLevel(saved)
    assert [r.getMessage() for r in node_records(caplog)] == ["verbose", "verbose again"]


def run_python(code, env=None):
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=60)


def test_events_logged_while_no_call_waits_arrive_from_the_background():
    # The governance-posture warning is logged on the calling thread with the interpreter
    # lock held; nothing waits afterwards, so the background forwarder delivers it. Its
    # field "message" would overwrite the record's own attribute: it arrives as field_message.
    code = """
        import logging, threading, time
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.INFO)
        import rudivir
        assert threading.active_count() == 1
        assert rudivir.is_governance_required() is True
        deadline = time.time() + 10
        while not records and time.time() < deadline:
            sum(range(1000))
        r = records[0]
        print(r.name, r.levelname, r.getMessage(), r.env, 'unrecognized value ("maybe")' in r.field_message, sep="|")
    """
    done = run_python(code, {"RUDIVIR_GOVERNANCE_REQUIRED": "maybe"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        "rudivir_core.governance_posture|WARNING|governance_posture.warning|RUDIVIR_GOVERNANCE_REQUIRED|True")


def test_exit_forwards_the_rest_and_then_writes_to_stderr():
    code = """
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(name)s:%(message)s")
        from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder
        registry = NodeRegistry()
        b = WorkflowBuilder()
        b.add_node("LogNode", "log")
        Runtime(registry).execute(b.build(registry), {"message": "before exit"})
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert "rudivir_core.nodes.system:before exit" in done.stdout
    assert done.stderr == ""


def test_each_threads_events_have_arrived_when_its_call_returns(log_run):
    # A slow handler lets other threads forward meanwhile; every call must still find its
    # own event handed over when it returns.
    messages = []

    class Slow(logging.Handler):
        def emit(self, record):
            if len(messages) % 25 == 0:
                time.sleep(0.001)
            messages.append(record.getMessage())

    handler = Slow()
    logger = logging.getLogger(NODE_LOGGER)
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    missing = []

    def work(t):
        for i in range(100):
            log_run({"message": f"t{t}-{i}"})
            if f"t{t}-{i}" not in messages:
                missing.append(f"t{t}-{i}")

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    assert missing == []
    assert len(messages) == 600
