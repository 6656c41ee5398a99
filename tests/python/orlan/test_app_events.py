"""Events of an Orlan application from Python: publishing custom events, subscribing to one
event type, and what a subscriber sees when it raises or falls behind."""

import logging
import threading

import pytest

from app_serving import CONSUMED, LOGGER, logged, wait_for
from rudivir._rudivir import Orlan, OrlanAsgiEngine


class Payload(dict):
    pass


@pytest.mark.parametrize("payload, published", [
    (None, None),
    ({"a": [1, 2.5, None, "x"], "b": {"c": True}}, {"a": [1, 2.5, None, "x"], "b": {"c": True}}),
    # json.dumps writes NaN, which is no JSON: the payload becomes null.
    ({"x": float("nan")}, None),
    ({"x": float("inf")}, None),
    (Payload(k=(1, 2)), {"k": [1, 2]}),
])
def test_emit_event_payloads(payload, published):
    app = Orlan()
    got = []
    app.on("t", got.append)
    if payload is None:
        app.emit_event("t")
    else:
        app.emit_event("t", payload)
    assert wait_for(lambda: len(got) == 1)
    assert got == [{"type": "t", "payload": published}]


@pytest.mark.parametrize("payload, error, note", [
    ([1], TypeError, "while processing 'payload'"),
    ("{}", TypeError, "while processing 'payload'"),
    ({"s": {1, 2}}, TypeError, None),
    ({1j: 1}, TypeError, None),
])
def test_emit_event_refusals_publish_nothing(payload, error, note):
    fresh, taken = Orlan(), Orlan()
    got = []
    fresh.subscribe(got.append)
    taken.subscribe(got.append)
    OrlanAsgiEngine(taken)
    for app in (fresh, taken):
        with pytest.raises(error) as raised:
            app.emit_event("t", payload)
        if note:
            assert note in raised.value.__notes__
        else:  # the json module's own error, unchanged
            assert "JSON serializable" in str(raised.value) or "keys must be" in str(raised.value)
    with pytest.raises(TypeError) as raised:
        fresh.emit_event(5)
    assert "while processing 'event_type'" in raised.value.__notes__
    fresh.emit_event("marker")
    assert wait_for(lambda: got == [{"type": "marker", "payload": None}])


def test_on_delivers_one_type_only():
    app = Orlan()
    registered, mine = [], []
    app.on("handler_registered", registered.append)
    app.on("order.created", mine.append)
    app.on("order.created", mine.append)  # a second subscription: a second delivery
    app.handler("h", lambda d: d)
    app.emit_event("order.created", {"id": 1})
    app.emit_event("order.created.v2", {"id": 2})
    app.emit_event("Order.Created", {"id": 3})
    app.handler_extract("x", lambda: 1)
    assert wait_for(lambda: len(registered) == 2 and len(mine) == 2)
    assert [(e["type"], e["name"]) for e in registered] == [("handler_registered", "h"),
                                                            ("handler_registered", "x")]
    assert set(registered[0]) == {"type", "name", "timestamp"}
    assert registered[0]["timestamp"].endswith("+00:00")
    assert mine == [{"type": "order.created", "payload": {"id": 1}}] * 2


def test_subscriptions_are_refused_once_the_platform_is_taken():
    app = Orlan()
    OrlanAsgiEngine(app)
    for call in (lambda: app.on("t", print), lambda: app.subscribe(print), lambda: app.emit_event("t")):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == CONSUMED
    with pytest.raises(TypeError) as raised:
        app.on(None, print)
    assert "while processing 'event_type'" in raised.value.__notes__


def test_a_raising_callback_keeps_receiving_with_one_warning_each(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    calls = []

    def callback(event):
        calls.append(event["payload"]["n"])
        raise ValueError(f"bad {event['payload']['n']}")

    app = Orlan()
    app.on("t", callback)
    for n in range(5):
        app.emit_event("t", {"n": n})
    assert wait_for(lambda: calls == [0, 1, 2, 3, 4])
    warned = lambda: logged(caplog, "EventBus filtered subscriber callback raised an error")  # noqa: E731
    assert wait_for(lambda: len(warned()) == 5)
    assert [r.error.split("\n")[0] for r in warned()] == [f"ValueError: bad {n}" for n in range(5)]


def test_a_subscriber_300_events_behind_on_256_slots_skips_44_once(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    inside, release = threading.Event(), threading.Event()
    got = []

    def slow(event):
        got.append(event["payload"]["n"])
        inside.set()
        release.wait(10)

    app = Orlan()  # the default bus holds 256 events
    app.subscribe(slow)
    app.emit_event("t", {"n": 0})
    assert inside.wait(10)
    for n in range(1, 301):
        app.emit_event("t", {"n": n})
    release.set()
    assert wait_for(lambda: got and got[-1] == 300)
    lagged = logged(caplog, "EventBus subscriber lagged behind, skipped events")
    assert [r.skipped for r in lagged] == [44]
    assert got == [0] + list(range(45, 301))


DROP_THE_BUS_LAST = """
from rudivir._rudivir import Orlan, OrlanAsgiEngine
app = Orlan()
app.handler("h", lambda d: d)
bus = app.event_bus()
engine = OrlanAsgiEngine(app)
scope = {"type": "http", "method": "POST", "path": "/api/h", "headers": [], "query_string": b""}
start, *_ = engine.dispatch(scope, [{"type": "http.request", "body": b"{}", "more_body": False}], None)
assert start["status"] == 200  # the call pool's workers have started
del engine, app
del bus  # the last holder of the call pool, whose workers need the interpreter lock to end
print("dropped", flush=True)
"""


def test_dropping_the_bus_handle_after_its_application_does_not_hang():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", DROP_THE_BUS_LAST], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "dropped"
