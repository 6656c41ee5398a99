"""The topic nodes as a Python caller runs them: one in-process topic log per registry, shared by
every workflow run."""

from node_helpers import error_of, run_one
from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder


def test_produce_stream_and_consume_across_runs(registry, runtime):
    # Producer -> consumer in one workflow: the consumer reads the topic the producer names.
    b = WorkflowBuilder()
    b.add_node("KafkaProducerNode", "send", {"key": "k", "headers": {"h": "v"}})
    b.add_node("KafkaConsumerNode", "read", {"group_id": "audit"})
    b.connect("send", "topic", "read", "topic")
    wf = b.build(registry)
    out = runtime.execute(wf, {"topic": "orders", "value": "straße"})["results"]
    assert out["send"] == {"sent": True, "topic": "orders", "partition": 0, "offset": 0}
    [message] = out["read"]["messages"]
    assert isinstance(message.pop("timestamp"), int)
    assert message == {"key": "k", "value": "straße", "topic": "orders", "partition": 0, "offset": 0,
                       "headers": {"h": "v"}}
    assert out["read"]["count"] == 1

    # A second run of the same workflow continues where the group stopped.
    again = runtime.execute(wf, {"topic": "orders", "value": "two"})["results"]
    assert again["send"]["offset"] == 1
    assert [m["value"] for m in again["read"]["messages"]] == ["two"]

    moved = run_one(registry, runtime, "KafkaStreamNode", None, {
        "source_topic": "orders", "target_topic": "loud", "group_id": "etl", "transform_expression": "uppercase"})
    assert moved == {"processed_count": 2, "source_topic": "orders", "target_topic": "loud"}
    read = run_one(registry, runtime, "KafkaConsumerNode", None, {"topic": "loud", "group_id": "g"})
    assert [(m["offset"], m["value"], m["key"]) for m in read["messages"]] == [(0, "STRASSE", "k"), (1, "TWO", "k")]

    # A new registry starts with no topics.
    other = NodeRegistry()
    assert run_one(other, Runtime(other), "KafkaConsumerNode", None, {"topic": "loud", "group_id": "g2"}) == {
        "messages": [], "count": 0, "topic": "loud"}


def test_missing_inputs_reach_python(registry, runtime):
    assert error_of(registry, runtime, "KafkaProducerNode", None, {"topic": "t", "value": 3}) == \
        "missing required input: value"
    assert error_of(registry, runtime, "KafkaStreamNode", None, {"source_topic": "a", "group_id": "g"}) == \
        "missing required input: target_topic"
