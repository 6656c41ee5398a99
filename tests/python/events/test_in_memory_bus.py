"""InMemoryEventBus: exact topics, non-blocking publish, shutdown, unsubscribe errors."""

import threading

import pytest

from event_helpers import Collector, settle
from rudivir._rudivir import DomainEvent, InMemoryEventBus

KEYS = ["id", "event_type", "topic", "actor", "schema_version", "correlation_id", "causation_id",
        "timestamp", "payload", "metadata"]


def test_fresh_bus():
    bus = InMemoryEventBus()
    assert bus.subscription_count() == 0 and len(bus) == 0
    assert bus.is_shutdown() is False
    assert repr(bus) == "InMemoryEventBus(subscriptions=0, shutdown=false)"


def test_topics_match_exactly(collector):
    bus = InMemoryEventBus()
    bus.subscribe("orders", collector)
    wildcard = Collector()
    bus.subscribe("*", wildcard)
    bus.subscribe(">", wildcard)
    for topic in ("orders.created", "Orders", "orders ", "other"):
        bus.publish(DomainEvent("t", topic, "a"))
    bus.publish(DomainEvent("order.created", "orders", "api", {"n": 1}))
    events = collector.wait_for(1)
    settle()
    assert len(collector.events) == 1 and wildcard.events == []
    assert events[0]["topic"] == "orders" and events[0]["payload"] == {"n": 1}


def test_subscriber_dict(collector):
    bus = InMemoryEventBus()
    bus.subscribe("t", collector)
    source = DomainEvent("e", "t", "a", {"x": [1]}).with_metadata("m", "v").with_causation(
        "6ba7b810-9dad-41d1-80b4-00c04fd430c8")
    bus.publish(source)
    (got,) = collector.wait_for(1)
    assert list(got) == KEYS
    assert got == {"id": source.id, "event_type": "e", "topic": "t", "actor": "a", "schema_version": 1,
                   "correlation_id": source.correlation_id, "causation_id": source.causation_id,
                   "timestamp": source.timestamp, "payload": {"x": [1]}, "metadata": {"m": "v"}}


def test_two_subscriptions_of_one_callback(collector):
    bus = InMemoryEventBus()
    first = bus.subscribe("t", collector)
    second = bus.subscribe("t", collector)
    assert first != second and len(first) == 36
    assert len(bus) == 2
    event = DomainEvent("e", "t", "a")
    bus.publish(event)
    bus.publish(event)
    got = collector.wait_for(4)
    settle()
    assert len(collector.events) == 4
    assert {g["id"] for g in got} == {event.id}


def test_publish_does_not_wait_for_the_callback():
    bus = InMemoryEventBus()
    release = threading.Event()
    entered = threading.Event()

    def blocking(event):
        entered.set()
        release.wait(10)

    bus.subscribe("t", blocking)
    bus.publish(DomainEvent("e", "t", "a"))
    assert entered.wait(10)
    bus.publish(DomainEvent("e", "t", "a"))  # returns although the callback still blocks
    release.set()


def test_publish_without_subscribers_and_wrong_event_type():
    bus = InMemoryEventBus()
    bus.publish(DomainEvent("e", "nobody", "a"))
    with pytest.raises(TypeError):
        bus.publish({"topic": "t"})
    with pytest.raises(TypeError):
        bus.subscribe(1, print)


def test_unsubscribe(collector):
    bus = InMemoryEventBus()
    sid = bus.subscribe("t", collector)
    bus.unsubscribe(sid.upper())
    assert len(bus) == 0
    bus.publish(DomainEvent("e", "t", "a"))
    settle()
    assert collector.events == []
    with pytest.raises(RuntimeError) as err:
        bus.unsubscribe("{" + sid.upper() + "}")
    assert str(err.value) == f"subscription not found: {sid}"
    with pytest.raises(ValueError) as err:
        bus.unsubscribe("xyz")
    assert str(err.value) == "invalid UUID: invalid character: found `x` at 0"


def test_shutdown(collector):
    bus = InMemoryEventBus()
    sid = bus.subscribe("t", collector)
    bus.shutdown()
    assert bus.is_shutdown() is True
    assert len(bus) == 0
    assert repr(bus) == "InMemoryEventBus(subscriptions=0, shutdown=true)"
    for call in (lambda: bus.publish(DomainEvent("e", "t", "a")), lambda: bus.subscribe("t", collector)):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == "bus shutdown"
    with pytest.raises(RuntimeError) as err:
        bus.unsubscribe(sid)
    assert str(err.value) == f"subscription not found: {sid}"
    bus.shutdown()
    assert bus.is_shutdown()


def test_shutdown_releases_callback_references():
    import sys

    bus = InMemoryEventBus()
    callback = Collector()
    before = sys.getrefcount(callback)
    bus.subscribe("t", callback)
    bus.subscribe("t", callback)
    assert sys.getrefcount(callback) == before + 2  # one reference per subscription
    bus.shutdown()
    assert sys.getrefcount(callback) == before


def test_callbacks_may_publish_and_subscribe_from_the_delivery_thread(collector):
    bus = InMemoryEventBus()

    def relay(event):
        bus.subscribe("late", collector)
        bus.publish(DomainEvent("relayed", "out", "relay"))

    bus.subscribe("in", relay)
    bus.subscribe("out", collector)
    bus.publish(DomainEvent("e", "in", "a"))
    (got,) = collector.wait_for(1)
    assert got["event_type"] == "relayed"
    assert len(bus) == 3


def test_concurrent_threads_share_one_bus(collector):
    bus = InMemoryEventBus()
    bus.subscribe("t", collector)

    def worker():
        for _ in range(25):
            bus.publish(DomainEvent("e", "t", "a"))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(collector.wait_for(100)) == 100
