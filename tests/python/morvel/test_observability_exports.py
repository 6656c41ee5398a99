"""Canonical trace-event texts against Python's json module; traces, metrics and logs read back
and exported as indented JSON."""

import json
import re
import threading
import uuid

import pytest

from rudivir import _rudivir as r

FIELDS = ["agent_id", "completion_tokens", "cost_microdollars", "duration_ms", "envelope_id", "event_id",
          "event_type", "llm_model", "parent_event_id", "payload", "payload_hash", "prompt_tokens", "run_id",
          "span_id", "status", "tenant_id", "timestamp", "tool_name", "trace_id"]


def canonical(values):
    # Non-ASCII characters leave as \u escapes, as json.dumps writes them by default.
    return json.dumps(values, sort_keys=True, separators=(",", ":"))


def test_canonical_text_is_pythons_sorted_compact_json():
    e = r.TraceEvent("agent.run.start", "run-42", "researcher", event_id="e1",
                     timestamp="2025-01-01T02:00:00.1234567+02:00", cost_microdollars=12, trace_id="t",
                     tool_name="naïve/“tool”", prompt_tokens=3, completion_tokens=4, status="ok",
                     payload='{"z": [1, {"b": null, "a": "x\\ty"}], "a": -5}')
    expected = {name: None for name in FIELDS}
    expected.update(agent_id="researcher", cost_microdollars=12, event_id="e1", event_type="agent.run.start",
                    run_id="run-42", trace_id="t", tool_name="naïve/“tool”", prompt_tokens=3, completion_tokens=4,
                    status="ok", timestamp="2025-01-01T00:00:00.123456+00:00",
                    payload={"z": [1, {"b": None, "a": "x\ty"}], "a": -5})
    text = e.serialize_canonical_json()
    assert text == canonical(expected)
    assert list(e.to_dict()) == FIELDS and e.to_dict() == expected
    # The same arguments give the same bytes; the collector joins them without whitespace.
    again = r.TraceEvent("agent.run.start", "run-42", "researcher", event_id="e1",
                         timestamp="2025-01-01T00:00:00.123456Z", cost_microdollars=12, trace_id="t",
                         tool_name="naïve/“tool”", prompt_tokens=3, completion_tokens=4, status="ok",
                         payload='{"a":-5,"z":[1,{"a":"x\\ty","b":null}]}')
    assert again.serialize_canonical_json() == text
    d = r.AgentDiagnostics("researcher", "run-42")
    d.record_event(e)
    d.record_event(again)
    assert d.serialize_json() == "[" + text + "," + text + "]"


def test_every_member_set_and_every_member_absent():
    # Each optional member is written both ways: with its value, and as null.
    given = dict(event_id="e2", timestamp="2025-01-01T00:00:00Z", cost_microdollars=0, parent_event_id="p\"1",
                 trace_id="t", span_id="s", tenant_id="acme", envelope_id="env-9", tool_name="calc",
                 llm_model="m\u00e9", prompt_tokens=0, completion_tokens=18446744073709551615, duration_ms=2.5,
                 status="error", payload_hash="ab" * 32, payload='{"k":1}')
    e = r.TraceEvent("tool.call.end", "run-1", "a", **given)
    expected = dict(given, agent_id="a", run_id="run-1", event_type="tool.call.end", payload={"k": 1},
                    timestamp="2025-01-01T00:00:00.000000+00:00")
    assert e.serialize_canonical_json() == canonical(expected)
    bare = r.TraceEvent("tool.call.end", "run-1", "a", event_id="e3", timestamp="2025-01-01T00:00:00Z")
    absent = {name: None for name in FIELDS}
    absent.update(agent_id="a", run_id="run-1", event_type="tool.call.end", event_id="e3", cost_microdollars=0,
                  timestamp="2025-01-01T00:00:00.000000+00:00")
    assert bare.serialize_canonical_json() == canonical(absent)
    d = r.AgentDiagnostics("a", "run-1")
    d.record_event(e)
    d.record_event(bare)
    assert d.serialize_json() == "[" + canonical(expected) + "," + canonical(absent) + "]"


def test_collector_text_outgrows_its_first_event():
    # The text is sized from the first event: later, much longer ones (escaped non-ASCII
    # included) must still come out whole and in order.
    d = r.AgentDiagnostics("a", "r")
    events = [r.TraceEvent("agent.step", "r", "a", event_id="e0", timestamp="2025-01-01T00:00:00Z")]
    for i in range(1, 40):
        events.append(r.TraceEvent("agent.step", "r", "a", event_id=f"e{i}", timestamp="2025-01-01T00:00:00Z",
                                   tool_name="é😀" * (i * 50), payload=json.dumps({"n": "x" * (i * 300)})))
    for e in events:
        d.record_event(e)
    text = d.serialize_json()
    assert text == "[" + ",".join(e.serialize_canonical_json() for e in events) + "]"
    assert text.isascii() and [e["event_id"] for e in json.loads(text)] == [f"e{i}" for i in range(40)]


@pytest.mark.parametrize("duration, written", [(5, "5.0"), (0.5, "0.5"), (1e-5, "0.00001"), (1e16, "1e16"),
                                               (1e-6, "1e-6"), (-0.0, "-0.0"), (float("nan"), "null"),
                                               (float("inf"), "null")])
def test_duration_number_forms(duration, written):
    e = r.TraceEvent("tool.call.end", "r", "a", event_id="e", timestamp="2025-01-01T00:00:00Z", duration_ms=duration)
    assert f'"duration_ms":{written},' in e.serialize_canonical_json()


@pytest.mark.parametrize("timestamp, result", [
    ("2025-02-30T00:00:00Z", "invalid RFC 3339 timestamp: no possible date and time matching input"),
    ("2025-01-01T00:00:00Zjunk", "invalid RFC 3339 timestamp: trailing input"),
    ("2025-0a-01T00:00:00Z", "invalid RFC 3339 timestamp: input contains invalid characters"),
    ("2025-01-01T00:00:00-05:00", "2025-01-01T05:00:00.000000+00:00"),
    ("2025-01-01 00:00:00.123456789z", "2025-01-01T00:00:00.123456+00:00"),
    ("2025-01-32T00:00:00Z", "invalid RFC 3339 timestamp: input is out of range"),
])
def test_timestamps(timestamp, result):
    if result.startswith("invalid"):
        with pytest.raises(ValueError) as info:
            r.TraceEvent("agent.step", "r", "a", timestamp=timestamp)
        assert str(info.value) == result
    else:
        assert r.TraceEvent("agent.step", "r", "a", timestamp=timestamp).timestamp == result


def test_spans_and_traces():
    root = r.SpanContext.root("a")
    assert root.trace_id != r.SpanContext.root("a").trace_id
    for ident in (root.trace_id, root.span_id, root.child("b").span_id):
        assert uuid.UUID(ident).version == 4 and str(uuid.UUID(ident)) == ident
    tracing = r.TracingManager()
    assert tracing.get_trace(root.trace_id) is None
    tracing.end_span(root)  # never started: nothing happens
    tracing.add_span_attribute(root, "k", "v")
    first = tracing.start_span("x")
    second = tracing.start_span("y", parent=first)
    third = tracing.start_span("z", parent=first)
    tracing.add_span_attribute(second, "k", "1")
    tracing.add_span_attribute(second, "k", "2")
    tracing.end_span(third)
    tracing.end_span(first)
    trace = tracing.get_trace(first.trace_id)
    assert list(trace) == ["trace_id", "spans"] and trace["trace_id"] == first.trace_id
    spans = trace["spans"]
    assert [s["name"] for s in spans] == ["x", "y", "z"]  # start order, whatever the end order
    assert list(spans[0]) == ["span_id", "parent_span_id", "name", "start_time", "end_time", "attributes"]
    assert spans[0]["parent_span_id"] is None and spans[1]["parent_span_id"] == first.span_id
    assert spans[1]["end_time"] is None and spans[1]["attributes"] == {"k": "2"}
    assert spans[0]["end_time"] >= spans[0]["start_time"]
    # A parent from elsewhere is accepted: the span joins that trace here.
    stranger = tracing.start_span("s", parent=root)
    assert tracing.get_trace(root.trace_id)["spans"][0]["span_id"] == stranger.span_id


def test_manager_exports_indented_json():
    mgr = r.ObservabilityManager()
    assert mgr.export_metrics_json() == "{}"
    with pytest.raises(ValueError) as info:
        mgr.export_trace_json("nope")
    assert str(info.value) == "trace not found: nope"
    span = mgr.tracing.start_span("run")
    text = mgr.export_trace_json(span.trace_id)
    lines = text.split("\n")
    assert len(lines) == 13 and not text.endswith("\n")
    assert lines[4] == f'      "span_id": "{span.span_id}",' and lines[5] == '      "parent_span_id": null,'
    assert lines[8] == '      "end_time": null,' and lines[9] == '      "attributes": {}'
    assert json.loads(text) == mgr.tracing.get_trace(span.trace_id)

    one, two = mgr.metrics, mgr.metrics
    assert one is not two
    one.record_latency("agent", 100)
    two.record_latency("agent", 251)
    one.record_tokens("agent", input_tokens=500, output_tokens=200)
    two.record_error("agent", "timeout")
    one.record_tool_call("agent", "search", 9)
    two.record_tokens("quiet", 1, 2)
    metrics = mgr.metrics.get_metrics()
    assert metrics["agent"] == {"total_calls": 2, "total_latency_ms": 351, "avg_latency_ms": 175.5,
                                "total_input_tokens": 500, "total_output_tokens": 200, "error_count": 1,
                                "tool_calls": 1}
    assert metrics["quiet"]["total_calls"] == 0 and metrics["quiet"]["avg_latency_ms"] == 0.0
    exported = mgr.export_metrics_json()
    assert json.loads(exported) == metrics
    assert '\n    "avg_latency_ms": 175.5,\n' in exported and '"avg_latency_ms": 0.0,' in exported
    mgr.metrics.reset()
    assert mgr.metrics.get_metrics() == {} and mgr.export_metrics_json() == "{}"


@pytest.mark.parametrize("call, error", [
    (lambda m: m.record_latency("a", 2.5), TypeError),
    (lambda m: m.record_latency("a", -1), OverflowError),
    (lambda m: m.record_latency("a", 2 ** 64), OverflowError),
    (lambda m: m.record_tokens("a", 1, -1), OverflowError),
    (lambda m: m.record_tool_call("a", 5, 1), TypeError),
])
def test_metric_argument_refusals(call, error):
    m = r.MetricsCollector()
    with pytest.raises(error):
        call(m)
    assert m.get_metrics() == {}


def test_metric_totals_wrap():
    m = r.MetricsCollector()
    m.record_latency("a", 2 ** 64 - 1)
    m.record_latency("a", 2)
    assert m.get_metrics()["a"]["total_latency_ms"] == 1


def test_logs_are_bounded_filtered_and_correlated():
    logs = r.LogAggregator(2)
    for message in ["one", "two", "three"]:
        logs.log("info", "agent-1", message)
    assert [entry["message"] for entry in logs.get_logs()] == ["two", "three"]
    latest = r.LogAggregator(max_entries=0)
    latest.log("debug", "a", "first")
    latest.log("debug", "a", "second")
    assert [entry["message"] for entry in latest.get_logs()] == ["second"]

    logs = r.LogAggregator(100)
    span = r.SpanContext.root("req")
    logs.log("INFO", "agent-1", "hello", {"k": "v"}, span)
    logs.log("Warning", "agent-1", "careful")
    logs.log("error", "Agent-1", "broke")
    entry = logs.get_logs()[0]
    assert list(entry) == ["timestamp", "level", "agent_name", "message", "metadata", "span_context"]
    assert (entry["level"], entry["metadata"]) == ("info", {"k": "v"}) and isinstance(entry["timestamp"], int)
    assert entry["span_context"] == {"trace_id": span.trace_id, "span_id": span.span_id, "parent_span_id": None,
                                     "name": "req"}
    assert [e["message"] for e in logs.get_logs(level="warn")] == ["careful"]
    assert [e["message"] for e in logs.get_logs(level="WARNING", agent_name="agent-1")] == ["careful"]
    assert [e["message"] for e in logs.get_logs(agent_name="Agent-1")] == ["broke"]
    assert logs.get_logs()[1]["span_context"] is None and logs.get_logs()[1]["metadata"] is None

    for call in [lambda: logs.log("fatal", "a", "m"), lambda: logs.get_logs(level="FATAL")]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == 'unknown log level: "fatal"; valid levels: debug, info, warn, error'
    for call, name in [(lambda: logs.log("info", "a", "m", {"k": 1}), "metadata"),
                       (lambda: logs.log("info", "a", "m", span_context="x"), "span_context"),
                       (lambda: logs.log(1, "a", "m"), "level")]:
        with pytest.raises(TypeError) as info:
            call()
        assert f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))
    assert len(logs.get_logs()) == 3


def test_eight_threads_record_without_losing_counts():
    mgr = r.ObservabilityManager()

    def work(n):
        metrics, logs = mgr.metrics, mgr.logging
        for i in range(500):
            metrics.record_latency(f"agent-{n % 2}", 1)
            metrics.record_tokens("shared", 1, 2)
            if i % 50 == 0:
                logs.log("info", f"agent-{n}", str(i))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    metrics = mgr.metrics.get_metrics()
    assert metrics["agent-0"]["total_calls"] + metrics["agent-1"]["total_calls"] == 4000
    assert (metrics["shared"]["total_input_tokens"], metrics["shared"]["total_output_tokens"]) == (4000, 8000)
    assert len(mgr.logging.get_logs()) == 80
    assert re.match(r"^\{\n  \"", mgr.export_metrics_json())


def test_serializing_while_other_threads_record():
    d = r.AgentDiagnostics("a", "r")
    event = r.TraceEvent("agent.step", "r", "a", event_id="e", timestamp="2025-01-01T00:00:00Z", payload='{"k": [1]}')
    text = event.serialize_canonical_json()
    seen = []

    def record():
        for _ in range(300):
            d.record_event(event)

    def serialize():
        for _ in range(30):
            seen.append(d.serialize_json())

    threads = [threading.Thread(target=record) for _ in range(6)] + [threading.Thread(target=serialize)
                                                                     for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Every snapshot is whole: a run of complete canonical texts.
    for snapshot in seen:
        assert snapshot == "[" + ",".join([text] * len(json.loads(snapshot))) + "]"
    assert len(d) == 1800 and d.serialize_json() == "[" + ",".join([text] * 1800) + "]"
