"""The event classes in the module: names, order, text signatures and docstrings."""

import inspect

import pytest

import rudivir
from rudivir import _rudivir


def test_names_and_order():
    names = _rudivir.__all__
    start = names.index("DomainEvent")
    assert names[start:start + 3] == ["DomainEvent", "InMemoryEventBus", "EventBridge"]
    assert names.index("NatsEventBus") > start + 2
    for name in ("DomainEvent", "InMemoryEventBus", "EventBridge", "NatsEventBus"):
        assert getattr(rudivir, name) is getattr(_rudivir, name)
        assert repr(getattr(_rudivir, name)) == f"<class '{name}'>"


@pytest.mark.parametrize("cls, signature, first_line", [
    (_rudivir.DomainEvent, "(event_type, topic, actor, payload=None)",
     "A structured domain event that flows through the event bus."),
    (_rudivir.InMemoryEventBus, "()", "An in-memory event bus for publishing and subscribing to domain events."),
    (_rudivir.EventBridge, "(bus)", "Bridge that converts ExecutionEvents into DomainEvents and publishes them."),
    (_rudivir.NatsEventBus,
     "(url, *, stream=None, allow_plaintext=False, publish_buffer=None, backpressure_timeout_secs=None, "
     "max_redeliveries=None, shutdown_drain_secs=None, connect_timeout_secs=None)",
     "A NATS / `JetStream`-backed event bus for publishing and subscribing to"),
])
def test_class_signature_and_doc(cls, signature, first_line):
    assert str(inspect.signature(cls)) == signature
    assert inspect.getdoc(cls).splitlines()[0] == first_line


@pytest.mark.parametrize("method, first_line", [
    (_rudivir.DomainEvent.with_correlation,
     "Sets the correlation ID, overriding the default (which equals the event ID)."),
    (_rudivir.DomainEvent.with_metadata, "Adds a metadata key-value pair. Returns a new event (immutable pattern)."),
    (_rudivir.InMemoryEventBus.publish, "Publishes an event to the bus."),
    (_rudivir.InMemoryEventBus.subscribe, "Subscribes a Python callback to events on the given topic."),
    (_rudivir.EventBridge.route_execution_event, "Routes an execution event through the bridge."),
    (_rudivir.NatsEventBus.publish, "Publishes an event to the broker (at-least-once via `JetStream`)."),
    (_rudivir.NatsEventBus.shutdown, "Shuts down the bus with a bounded drain."),
])
def test_method_docs(method, first_line):
    assert inspect.getdoc(method).splitlines()[0] == first_line
