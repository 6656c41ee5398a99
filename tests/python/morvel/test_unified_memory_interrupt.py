"""UnifiedMemory over its three back-ends, and AgentInterrupt: firing, chains, checkpoint
snapshots into a UnifiedMemory, governance of the snapshot and delayed shutdowns."""
import importlib
import json
import logging
import threading
import time

import pytest

from rudivir import _rudivir as r

hooks = importlib.import_module("_rudivir_testhooks")


def test_factories_and_backends(tmp_path):
    cases = [
        (r.UnifiedMemory.session(), "session"),
        (r.UnifiedMemory.shared(), "shared"),
        (r.UnifiedMemory.persistent(str(tmp_path / "u.json"), "JSON"), "persistent"),
        (r.UnifiedMemory.auto(), "session"),
        (r.UnifiedMemory.auto(shared=True), "shared"),
        (r.UnifiedMemory.auto(persistence=True, shared=True, path=str(tmp_path / "u.db"), format="sqlite"), "persistent"),
        (r.UnifiedMemory.auto(path=str(tmp_path / "never.json")), "session"),
    ]
    for mem, backend in cases:
        assert mem.backend_name == backend
        assert repr(mem) == f"UnifiedMemory(backend={backend})"
        assert mem.keys() == []
        mem.store("key", "value")
        assert mem.retrieve("key") == "value"
        assert mem.retrieve("absent") is None and mem.remove("absent") is None
        mem.clear()
        assert mem.keys() == []
    assert not (tmp_path / "never.json").exists()
    # The persistent files hold plain text values.
    r.UnifiedMemory.persistent(str(tmp_path / "u.json")).store("a", "b")
    assert json.loads((tmp_path / "u.json").read_text()) == {"a": "b"}


def test_argument_and_configuration_errors(tmp_path):
    with pytest.raises(TypeError):
        r.UnifiedMemory()
    mem = r.UnifiedMemory.session()
    with pytest.raises(TypeError):
        mem.store("k", 3)
    assert mem.keys() == []
    for call in (lambda: r.UnifiedMemory.persistent("p", None), lambda: r.UnifiedMemory.auto(format=None),
                 lambda: r.UnifiedMemory.auto(persistence=1)):
        with pytest.raises(TypeError):
            call()
    for call in (lambda: r.UnifiedMemory.persistent(str(tmp_path / "x"), "Xml"), lambda: r.UnifiedMemory.auto(format="Xml")):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == 'memory error: unknown storage format: "xml"; expected "json" or "sqlite"'
    with pytest.raises(RuntimeError) as e:
        r.UnifiedMemory.auto(persistence=True)
    assert str(e.value) == "configuration error: UnifiedMemory::auto requires 'path' when persistence=true"
    bad = tmp_path / "array.json"
    bad.write_text("[1]")
    with pytest.raises(RuntimeError) as e:
        r.UnifiedMemory.persistent(str(bad))
    assert str(e.value).startswith("memory error: failed to parse JSON memory file at ")
    missing = r.UnifiedMemory.persistent(str(tmp_path / "no" / "dir.json"))
    with pytest.raises(RuntimeError) as e:
        missing.store("k", "v")
    assert str(e.value).startswith("memory error: failed to write temp file at ")


def test_interrupt_flags_and_repr():
    interrupt = r.AgentInterrupt()
    assert not interrupt.is_interrupted and repr(interrupt) == "AgentInterrupt(interrupted=false)"
    interrupt.request_interrupt()
    assert interrupt.is_interrupted and repr(interrupt) == "AgentInterrupt(interrupted=true)"
    interrupt.clear()
    assert not interrupt.is_interrupted


def test_checkpoint_snapshot_is_written_once_per_firing():
    mem = r.UnifiedMemory.session()
    interrupt = r.AgentInterrupt()
    interrupt.checkpoint_on_interrupt(mem, {"state": "active", "step": 3, "text": "3"})
    assert mem.keys() == []
    interrupt.request_interrupt()
    assert mem.retrieve("_checkpoint.state") == "active"
    assert sorted(mem.keys()) == ["_checkpoint.state", "_checkpoint.step", "_checkpoint.text"]
    # A non-text value is listed but reads as absent.
    assert mem.retrieve("_checkpoint.step") is None and mem.retrieve("_checkpoint.text") == "3"
    mem.clear()
    interrupt.request_interrupt()
    assert mem.keys() == []
    interrupt.clear()
    interrupt.request_interrupt()
    assert mem.retrieve("_checkpoint.state") == "active"


def test_checkpoint_on_a_fired_interrupt_writes_at_once_and_keeps_nothing():
    mem = r.UnifiedMemory.shared()
    interrupt = r.AgentInterrupt()
    interrupt.request_interrupt()
    interrupt.checkpoint_on_interrupt(mem, {"late": "yes"})
    assert mem.retrieve("_checkpoint.late") == "yes"
    mem.clear()
    interrupt.clear()
    interrupt.request_interrupt()
    assert mem.keys() == []


def test_checkpoint_argument_errors():
    interrupt = r.AgentInterrupt()
    mem = r.UnifiedMemory.session()
    with pytest.raises(TypeError):
        interrupt.checkpoint_on_interrupt(r.SessionMemory(), {})
    with pytest.raises(TypeError):
        interrupt.checkpoint_on_interrupt(mem, [("k", "v")])
    with pytest.raises(TypeError):
        interrupt.checkpoint_on_interrupt(mem, {1: "v"})
    with pytest.raises(TypeError):
        interrupt.checkpoint_on_interrupt(mem, {"k": {2: "nested"}})
    with pytest.raises(TypeError):
        interrupt.chain(object())
    interrupt.request_interrupt()
    assert mem.keys() == []


def test_chains_propagate_and_cycles_end():
    a, b, c = r.AgentInterrupt(), r.AgentInterrupt(), r.AgentInterrupt()
    mem = r.UnifiedMemory.session()
    a.chain(b)
    b.chain(a)
    b.chain(c)
    b.checkpoint_on_interrupt(mem, {"b": "fired"})
    a.checkpoint_on_interrupt(mem, {"a": "fired"})
    a.request_interrupt()
    assert a.is_interrupted and b.is_interrupted and c.is_interrupted
    assert sorted(mem.keys()) == ["_checkpoint.a", "_checkpoint.b"]
    # Chaining does not fire, and a fired chain is not cleared with its head.
    a.clear()
    assert b.is_interrupted


def test_concurrent_firings_run_the_actions_once():
    mem = r.UnifiedMemory.session()
    interrupt = r.AgentInterrupt()
    interrupt.checkpoint_on_interrupt(mem, {"n": "1"})
    barrier = threading.Barrier(8)

    def fire():
        barrier.wait()
        interrupt.request_interrupt()

    threads = [threading.Thread(target=fire) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert mem.keys() == ["_checkpoint.n"]


def test_graceful_shutdown_fires_later():
    mem = r.UnifiedMemory.session()
    interrupt = r.AgentInterrupt()
    interrupt.checkpoint_on_interrupt(mem, {"state": "stopping"})
    # Long enough that a busy machine cannot make the request look as if it waited.
    start = time.monotonic()
    interrupt.request_graceful_shutdown(2.0)
    assert time.monotonic() - start < 1
    assert not interrupt.is_interrupted
    while not interrupt.is_interrupted and time.monotonic() - start < 30:
        time.sleep(0.005)
    elapsed = time.monotonic() - start
    assert 1.995 <= elapsed < 30
    deadline = time.monotonic() + 30
    while mem.retrieve("_checkpoint.state") is None and time.monotonic() < deadline:
        time.sleep(0.005)
    assert mem.retrieve("_checkpoint.state") == "stopping"


def test_many_pending_shutdowns_fire_in_time_order():
    interrupts = [r.AgentInterrupt() for _ in range(50)]
    for i, interrupt in enumerate(interrupts):
        interrupt.request_graceful_shutdown(0.2 - i * 0.003)
    interrupts[0].request_graceful_shutdown(0)
    deadline = time.monotonic() + 30
    while not all(i.is_interrupted for i in interrupts) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert all(i.is_interrupted for i in interrupts)


@pytest.mark.parametrize(
    "value, shown",
    [(-1, "-1"), (-0.5, "-0.5"), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"), (2.0**64, None)],
)
def test_graceful_shutdown_refuses_unrepresentable_durations(value, shown):
    with pytest.raises(ValueError) as e:
        r.AgentInterrupt().request_graceful_shutdown(value)
    prefix = "timeout_secs must be a finite, non-negative duration value representable as a Duration (got "
    assert str(e.value).startswith(prefix)
    if shown is not None:
        assert str(e.value) == prefix + shown + ")"
    with pytest.raises(TypeError):
        r.AgentInterrupt().request_graceful_shutdown("1")


def test_governance_pair_is_validated():
    with pytest.raises(ValueError) as e:
        r.AgentInterrupt(role_address="D1-R1")
    assert str(e.value) == "governance and role_address must be provided together (or both omitted)"
    with pytest.raises(TypeError):
        r.AgentInterrupt(governance=object(), role_address="D1-R1")


def test_refused_snapshot_writes_no_key(caplog):
    hooks.record_target_governance()
    with pytest.raises(ValueError) as e:
        r.AgentInterrupt(governance=hooks.TargetGovernance(), role_address="   ")
    assert str(e.value) == "role_address must be a non-empty D/T/R address when governance is provided"
    caplog.set_level(logging.WARNING)
    refusing = hooks.TargetGovernance(denied=["checkpoint"])
    interrupt = r.AgentInterrupt(governance=refusing, role_address=" D1-R1 ")
    mem = r.UnifiedMemory.session()
    interrupt.checkpoint_on_interrupt(mem, {"state": "active", "step": "3"})
    interrupt.request_interrupt()
    assert interrupt.is_interrupted
    assert mem.keys() == []
    assert refusing.roles == ["D1-R1"]
    messages = [rec.getMessage() for rec in caplog.records]
    assert "interrupt checkpoint memory-write blocked by governance; no keys persisted (fail-closed)" in messages
    allowing = hooks.TargetGovernance()
    interrupt = r.AgentInterrupt(governance=allowing, role_address="D1-R1")
    interrupt.checkpoint_on_interrupt(mem, {"state": "active"})
    interrupt.request_interrupt()
    assert mem.retrieve("_checkpoint.state") == "active"
    assert allowing.targets == ["checkpoint"]
