import threading
import time

import pytest

from rudivir import _rudivir as r


def test_first_dispatch_runs_and_later_ones_replay():
    engine = r.DelegateDispatchEngine()
    calls = []
    first = engine.dispatch("k", lambda: calls.append("f") or {"b": 1, 1: 2})
    again = engine.dispatch("k", lambda: calls.append("g") or "other")
    assert calls == ["f"]
    assert (first.executed, first.disposition) == (True, "executed")
    assert (again.executed, again.disposition) == (False, "replayed_cached")
    assert again.value == {"1": 2, "b": 1} and list(again.value) == ["1", "b"]
    again.value["x"] = 1  # a fresh object on every read
    assert "x" not in engine.dispatch("k", lambda: None).value
    assert repr(again) == 'DelegateDispatchOutcome(disposition="replayed_cached")'
    assert repr(engine) == "DelegateDispatchEngine()"
    # Keys are exact texts; engines keep separate caches.
    assert engine.dispatch("K", lambda: 1).executed
    assert engine.dispatch("", lambda: 1).executed
    assert r.DelegateDispatchEngine().dispatch("k", lambda: 2).value == 2
    with pytest.raises(TypeError):
        r.DelegateDispatchOutcome()


def test_none_is_a_cached_value():
    engine = r.DelegateDispatchEngine()
    assert engine.dispatch("k", lambda: None).executed
    replay = engine.dispatch("k", lambda: 1)
    assert (replay.value, replay.executed) == (None, False)


def raise_value_error():
    raise ValueError("boom")


@pytest.mark.parametrize(
    "action, raised, message",
    [
        (raise_value_error, ValueError, "^boom$"),
        (lambda: {(1, 2): 1}, TypeError, "keys must be"),
        (lambda: {1, 2}, TypeError, "not JSON serializable"),
        (lambda: float("inf"), r.DelegateError, "^value is not JSON-serializable: expected value"),
        (42, TypeError, "not callable"),
    ],
)
def test_failures_leave_the_key_uncached(action, raised, message):
    engine = r.DelegateDispatchEngine()
    with pytest.raises(raised, match=message):
        engine.dispatch("k", action)
    assert engine.dispatch("k", lambda: "ran").executed


def test_the_raised_exception_is_the_same_object():
    engine = r.DelegateDispatchEngine()
    error = KeyError("x")

    def action():
        raise error

    with pytest.raises(KeyError) as e:
        engine.dispatch("k", action)
    assert e.value is error


def test_argument_errors():
    engine = r.DelegateDispatchEngine()
    with pytest.raises(TypeError) as e:
        engine.dispatch(1, lambda: 1)
    assert "while processing 'key'" in e.value.__notes__
    with pytest.raises(TypeError):
        engine.dispatch("k")


def test_concurrent_dispatches_of_one_key_run_once():
    engine = r.DelegateDispatchEngine()
    runs = []
    start = threading.Barrier(8)
    outcomes = [None] * 8

    def action():
        runs.append(1)
        time.sleep(0.05)  # gives the interpreter lock to the others
        return {"n": len(runs)}

    def worker(i):
        start.wait()
        outcomes[i] = engine.dispatch("k", action)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(runs) == 1
    assert sum(o.executed for o in outcomes) == 1
    assert all(o.value == {"n": 1} for o in outcomes)


def test_a_waiter_runs_its_own_action_when_the_first_raises():
    engine = r.DelegateDispatchEngine()
    entered = threading.Event()
    results = {}

    def failing():
        entered.set()
        time.sleep(0.05)
        raise RuntimeError("first")

    def first():
        try:
            engine.dispatch("k", failing)
        except RuntimeError as e:
            results["first"] = str(e)

    t = threading.Thread(target=first)
    t.start()
    entered.wait()
    second = engine.dispatch("k", lambda: "second")
    t.join()
    assert results == {"first": "first"}
    assert (second.value, second.executed) == ("second", True)


def test_a_dispatch_from_inside_an_action_does_not_wait():
    engine = r.DelegateDispatchEngine()

    def outer():
        inner = engine.dispatch("k", lambda: "inner")
        assert inner.executed
        return "outer"

    outcome = engine.dispatch("k", outer)
    # The first stored value wins.
    assert (outcome.value, outcome.executed) == ("inner", True)
    assert engine.dispatch("k", lambda: "x").value == "inner"


def test_payload_depth_limit_holds_for_dispatch_values():
    import inspect

    assert str(inspect.signature(r.DelegateDispatchEngine)) == "()"
    engine = r.DelegateDispatchEngine()
    deep = []
    for _ in range(200):
        deep = [deep]
    with pytest.raises(r.DelegateError, match="^value is not JSON-serializable: recursion limit exceeded"):
        engine.dispatch("k", lambda: deep)
