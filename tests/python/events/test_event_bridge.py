"""EventBridge: execution-event dicts become domain events on the bus."""

import pytest

from event_helpers import settle
from rudivir._rudivir import EventBridge, InMemoryEventBus


@pytest.fixture
def bus():
    return InMemoryEventBus()


@pytest.mark.parametrize("event, topic, payload", [
    ({"type": "WorkflowStarted", "run_id": "run-1", "node_count": 5},
     "workflow.started", {"node_count": 5, "run_id": "run-1"}),
    ({"type": "NodeStarted", "node_id": "n", "type_name": "LogNode", "extra": object()},
     "node.started", {"node_id": "n", "type_name": "LogNode"}),
    ({"type": "NodeCompleted", "node_id": "n", "type_name": "LogNode", "duration_ms": 1500},
     "node.completed", {"duration_ms": 1500, "node_id": "n", "type_name": "LogNode"}),
    ({"type": "NodeFailed", "node_id": "n", "type_name": "LogNode", "error": "boom"},
     "node.failed", {"error": "boom", "node_id": "n", "type_name": "LogNode"}),
    ({"type": "WorkflowCompleted", "run_id": "r", "duration_ms": 7, "nodes_executed": True},
     "workflow.completed", {"duration_ms": 7, "nodes_executed": 1, "run_id": "r"}),
    # Unsigned counts are not capped: past the signed range they arrive as the nearest float.
    ({"type": "WorkflowStarted", "run_id": "r", "node_count": 2**63 - 1},
     "workflow.started", {"node_count": 2**63 - 1, "run_id": "r"}),
    ({"type": "WorkflowStarted", "run_id": "r", "node_count": 2**64 - 1},
     "workflow.started", {"node_count": 1.8446744073709552e19, "run_id": "r"}),
    ({"type": "WorkflowCompleted", "run_id": "r", "duration_ms": 2**64 - 1, "nodes_executed": 2**63},
     "workflow.completed", {"duration_ms": 1.8446744073709552e19, "nodes_executed": 9.223372036854776e18,
                            "run_id": "r"}),
])
def test_routed_events(bus, collector, event, topic, payload):
    bus.subscribe(topic, collector)
    EventBridge(bus).route_execution_event(event)
    (got,) = collector.wait_for(1)
    assert (got["event_type"], got["topic"], got["actor"]) == (topic, topic, "rudivir-runtime")
    assert got["payload"] == payload
    assert [type(v) for v in got["payload"].values()] == [type(payload[k]) for k in got["payload"]]
    assert list(got["payload"]) == sorted(payload)
    assert got["correlation_id"] == got["id"] and got["causation_id"] is None


def test_subscribers_of_the_type_name_get_nothing(bus, collector):
    bus.subscribe("NodeStarted", collector)
    EventBridge(bus).route_execution_event({"type": "NodeStarted", "node_id": "n", "type_name": "T"})
    settle()
    assert collector.events == []


@pytest.mark.parametrize("event, error, message", [
    ({}, ValueError, "event dict must have a 'type' key"),
    ({"type": "workflowstarted"}, ValueError, "unknown execution event type: workflowstarted"),
    ({"type": "NodeCompleted", "node_id": "n", "duration_ms": 1}, ValueError, "missing required key: type_name"),
    ({"type": "WorkflowCompleted"}, ValueError, "missing required key: run_id"),
    ({"type": "WorkflowStarted", "run_id": "r", "node_count": -1}, OverflowError, None),
    ({"type": "WorkflowStarted", "run_id": "r", "node_count": 2**64}, OverflowError, None),
    ({"type": "WorkflowStarted", "run_id": "r", "node_count": 5.0}, TypeError, None),
    ({"type": "WorkflowStarted", "run_id": "r", "node_count": "5"}, TypeError, None),
    ({"type": "NodeFailed", "node_id": "n", "type_name": "T", "error": 3}, TypeError, None),
    ({"type": 1}, TypeError, None),
])
def test_invalid_dicts_publish_nothing(bus, collector, event, error, message):
    for topic in ("workflow.started", "node.completed", "node.failed", "workflow.completed"):
        bus.subscribe(topic, collector)
    with pytest.raises(error) as err:
        EventBridge(bus).route_execution_event(event)
    if message is not None:
        assert str(err.value) == message
    settle(0.1)
    assert collector.events == []


def test_argument_types(bus):
    with pytest.raises(TypeError):
        EventBridge(object())
    with pytest.raises(TypeError):
        EventBridge(bus).route_execution_event([("type", "NodeStarted")])


def test_repr_follows_the_bus(bus, collector):
    bridge = EventBridge(bus)
    assert repr(bridge) == "EventBridge { bus_subscriptions: 0 }"
    bus.subscribe("a", collector)
    bus.subscribe("b", collector)
    assert repr(bridge) == "EventBridge { bus_subscriptions: 2 }"


def test_bridge_outlives_its_bus_object(collector):
    bus = InMemoryEventBus()
    bus.subscribe("node.started", collector)
    bridge = EventBridge(bus)
    del bus
    bridge.route_execution_event({"type": "NodeStarted", "node_id": "n", "type_name": "T"})
    assert collector.wait_for(1)[0]["payload"] == {"node_id": "n", "type_name": "T"}


def test_shut_down_bus(bus):
    bridge = EventBridge(bus)
    bus.shutdown()
    with pytest.raises(RuntimeError) as err:
        bridge.route_execution_event({"type": "NodeStarted", "node_id": "n", "type_name": "T"})
    assert str(err.value) == "bus shutdown"
