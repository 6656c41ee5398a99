"""Delivery to Python subscribers: one thread, failing callbacks, bounded queue with shedding."""

import json
import logging
import threading
import time

import pytest

from event_helpers import Collector, run_python
from rudivir._rudivir import DomainEvent, InMemoryEventBus

LOGGER = "_rudivir.event_bus"


def wait_records(caplog, predicate, count=1, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [r for r in caplog.records if r.name == LOGGER and predicate(r)]
        if len(found) >= count:
            return found
        time.sleep(0.02)
    raise AssertionError("log records did not arrive")


@pytest.mark.parametrize("callback, message", [
    (None, "Python event handler error: ValueError: boom"),
    (42, "Python event handler error: TypeError: 'int' object is not callable"),
])
def test_failing_callback_is_logged_and_delivery_goes_on(caplog, callback, message):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    calls = []

    def raising(event):
        calls.append(event)
        raise ValueError("boom")

    bus = InMemoryEventBus()
    bus.subscribe("bad", raising if callback is None else callback)
    good = Collector()
    bus.subscribe("good", good)
    bus.publish(DomainEvent("e", "bad", "a"))
    records = wait_records(caplog, lambda r: r.getMessage().startswith("Python event handler error"))
    assert records[0].getMessage() == message
    assert records[0].levelno == logging.WARNING
    bus.publish(DomainEvent("e", "good", "a"))
    good.wait_for(1)


def test_str_failure_of_the_exception_is_reported(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)

    class Odd(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    def raising(event):
        raise Odd()

    bus = InMemoryEventBus()
    bus.subscribe("t", raising)
    bus.publish(DomainEvent("e", "t", "a"))
    (record,) = wait_records(caplog, lambda r: r.getMessage().startswith("Python event handler error"))
    assert record.getMessage() == (
        "Python event handler error: test_str_failure_of_the_exception_is_reported.<locals>.Odd: "
        "<exception str() failed>")


def test_all_buses_share_one_delivery_thread():
    first, second = InMemoryEventBus(), InMemoryEventBus()
    threads = []
    done = threading.Event()
    slow_started = threading.Event()

    def slow(event):
        threads.append(threading.get_native_id())
        slow_started.set()
        time.sleep(0.3)

    def quick(event):
        threads.append(threading.get_native_id())
        done.set()

    first.subscribe("t", slow)
    second.subscribe("t", quick)
    first.publish(DomainEvent("e", "t", "a"))
    assert slow_started.wait(10)
    started = time.monotonic()
    second.publish(DomainEvent("e", "t", "a"))
    assert done.wait(10)
    # The quick callback waited for the slow one: they run on the same thread, one at a time.
    assert time.monotonic() - started > 0.15
    assert threads[0] == threads[1] != threading.get_native_id()
    with open(f"/proc/self/task/{threads[0]}/comm") as f:
        assert f.read().strip() == "rudivir-eventbu"


def test_event_queued_before_shutdown_is_still_delivered(collector):
    bus = InMemoryEventBus()
    bus.subscribe("t", collector)
    bus.publish(DomainEvent("e", "t", "a"))
    bus.shutdown()
    collector.wait_for(1)


# A fresh interpreter: the queue's capacity is read once per process and the shed
# counter never resets. It blocks the delivery thread in a callback, publishes a
# burst and reports the log records of the queue.
BURST_SCRIPT = """
import json, logging, os, sys, threading, time
from rudivir._rudivir import DomainEvent, InMemoryEventBus

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
log = logging.getLogger("_rudivir.event_bus")
log.addHandler(Keep())
log.setLevel(logging.WARNING)

bus = InMemoryEventBus()
entered, release = threading.Event(), threading.Event()
calls = []
def blocking(event):
    calls.append(event["payload"]["i"])
    entered.set()
    release.wait(60)
bus.subscribe("t", blocking)
bus.publish(DomainEvent("e", "t", "a", {"i": -1}))
assert entered.wait(10)
os.environ["RUDIVIR_EVENTBUS_CHANNEL_CAPACITY"] = "2"  # read once: no effect from here on
for i in range(BURST):
    bus.publish(DomainEvent("e", "t", "a", {"i": i}))

def shed():
    return [r for r in records if r.getMessage().startswith("rudivir-eventbus dispatch queue full")]
deadline = time.monotonic() + 20
while len(shed()) < EXPECT_SHED_RECORDS and time.monotonic() < deadline:
    time.sleep(0.02)
time.sleep(0.3)
release.set()
deadline = time.monotonic() + 20
while len(calls) < 1 + EXPECT_DELIVERED and time.monotonic() < deadline:
    time.sleep(0.02)
time.sleep(0.2)
print(json.dumps({
    "shed": [[r.dropped_total, r.channel_capacity, r.shed_policy] for r in shed()],
    "clamp": [[r.getMessage(), r.requested, r.clamped_to] for r in records
              if r.getMessage().startswith("RUDIVIR_EVENTBUS_CHANNEL_CAPACITY")],
    "calls": len(calls),
}))
"""


def run_burst(env_value, burst, expect_shed_records, expect_delivered):
    code = (BURST_SCRIPT.replace("EXPECT_SHED_RECORDS", str(expect_shed_records))
            .replace("EXPECT_DELIVERED", str(expect_delivered)).replace("BURST", str(burst)))
    env = {} if env_value is None else {"RUDIVIR_EVENTBUS_CHANNEL_CAPACITY": env_value}
    return json.loads(run_python(code, env).strip().splitlines()[-1])


@pytest.mark.parametrize("env_value, capacity", [
    (None, 1024), ("0", 1024), ("abc", 1024), ("-5", 1024), (" 8", 1024), ("8 ", 1024),
    ("99999999999999999999", 1024), ("+8", 8), ("3", 3),
])
def test_queue_capacity_from_the_environment(env_value, capacity):
    # The burst fills the queue and sheds exactly one event.
    out = run_burst(env_value, capacity + 1, 1, capacity)
    assert out["shed"] == [[1, capacity, "drop-newest"]]
    assert out["calls"] == 1 + capacity
    assert out["clamp"] == []


def test_shedding_reports_the_first_and_every_thousandth_drop():
    out = run_burst("1", 1001, 2, 1)
    assert out["shed"] == [[1, 1, "drop-newest"], [1000, 1, "drop-newest"]]
    assert out["calls"] == 2


@pytest.mark.parametrize("env_value, clamp", [
    ("2000000", [["RUDIVIR_EVENTBUS_CHANNEL_CAPACITY exceeds the maximum; clamping to preserve the "
                  "bounded-memory guarantee", 2000000, 1048576]]),
    ("1048576", []),
])
def test_capacity_clamp(env_value, clamp):
    out = run_burst(env_value, 0, 0, 0)
    assert out["clamp"] == clamp
