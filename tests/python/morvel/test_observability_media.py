"""TraceEvent and AgentDiagnostics; spans, metrics, logs and the observability manager; media
inputs, processors and the multimodal orchestrator."""

import json
import re
import threading

import pytest

from rudivir import _rudivir as r


def names_argument(info, name):
    return f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))


TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$")
OPTIONAL = ["parent_event_id", "trace_id", "span_id", "tenant_id", "envelope_id", "tool_name", "llm_model",
            "prompt_tokens", "completion_tokens", "duration_ms", "status", "payload_hash", "payload_json"]
KINDS = ["agent.run.start", "agent.run.end", "agent.step", "tool.call.start", "tool.call.end", "llm.call.start",
         "llm.call.end", "judge.verdict", "loop.suspected", "budget.exceeded", "error"]


def test_minimal_event_defaults():
    e = r.TraceEvent("agent.step", "", "")
    assert e.cost_microdollars == 0 and all(getattr(e, name) is None for name in OPTIONAL)
    assert TIMESTAMP.match(e.timestamp)
    assert re.match(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$", e.event_id)
    assert [r.TraceEvent(k, "r", "a").event_type for k in KINDS] == KINDS


def test_event_fields_payload_and_text():
    e = r.TraceEvent("agent.run.start", "run-42", "researcher", event_id="evt-1",
                     timestamp="2026-03-01T14:00:00.2500001+02:00", cost_microdollars=7, tool_name="search",
                     prompt_tokens=3, duration_ms=5, status="ok", payload='{"b": 1, "a": [1, 2]}')
    assert repr(e) == str(e) == ('TraceEvent(event_type="agent.run.start", run_id="run-42", agent_id="researcher", '
                                 'event_id="evt-1")')
    assert e.timestamp == "2026-03-01T12:00:00.250000+00:00"
    assert (e.cost_microdollars, e.tool_name, e.prompt_tokens, e.duration_ms, e.status) == (7, "search", 3, 5.0, "ok")
    assert e.payload_json == '{"a":[1,2],"b":1}'
    canonical = e.serialize_canonical_json()
    assert list(json.loads(canonical)) == sorted(json.loads(canonical)) and '"duration_ms":5.0' in canonical
    assert e.to_dict()["payload"] == {"a": [1, 2], "b": 1}
    # A payload is the object's str() read as JSON, or that text itself.
    for payload, stored in [(42, "42"), (True, '"True"'), ("not json", '"not json"'), ("", '""'),
                            ({"k": 1}, json.dumps(str({"k": 1})))]:
        assert r.TraceEvent("error", "r", "a", payload=payload).payload_json == stored
    assert repr(r.TraceEvent("error", 'say "x"', "a", event_id="e")).startswith(
        'TraceEvent(event_type="error", run_id="say \\"x\\"", ')


@pytest.mark.parametrize("kwargs,error,text", [
    ({"event_type": "Agent.Run.Start"}, ValueError,
     'unknown TraceEvent event_type: "Agent.Run.Start" (see schemas/trace-event.v1.json)'),
    ({"status": "OK"}, ValueError, "unknown TraceEvent status: \"OK\" (must be 'ok', 'error', or 'cancelled')"),
    ({"timestamp": "2026-13-01T00:00:00Z"}, ValueError, "invalid RFC 3339 timestamp: input is out of range"),
    ({"timestamp": "2026-02-01"}, ValueError, "invalid RFC 3339 timestamp: premature end of input"),
    ({"cost_microdollars": None}, TypeError, None),
    ({"cost_microdollars": -1}, OverflowError, None),
    ({"run_id": 5}, TypeError, None),
])
def test_event_refusals(kwargs, error, text):
    args = {"event_type": "agent.step", "run_id": "r", "agent_id": "a"}
    args.update(kwargs)
    positional = [args.pop("event_type"), args.pop("run_id"), args.pop("agent_id")]
    with pytest.raises(error) as info:
        r.TraceEvent(*positional, **args)
    if text:
        assert str(info.value) == text


def test_diagnostics_collect_in_order():
    d = r.AgentDiagnostics("researcher", "run-42")
    assert repr(d) == 'AgentDiagnostics(agent_id="researcher", run_id="run-42", events=0)'
    assert (d.len(), len(d), d.is_empty(), d.events(), d.serialize_json()) == (0, 0, True, [], "[]")
    a = r.TraceEvent("agent.run.start", "other-run", "x", event_id="A", timestamp="2026-01-01T00:00:00Z")
    b = r.TraceEvent("agent.run.end", "run-42", "researcher", event_id="B", timestamp="2026-01-01T00:00:01Z")
    d.record_event(a)
    assert str(d) == 'AgentDiagnostics(agent_id="researcher", run_id="run-42", events=1)'
    d.record_event(b)
    assert [e.event_id for e in d.events()] == ["A", "B"]
    assert d.serialize_json() == "[" + a.serialize_canonical_json() + "," + b.serialize_canonical_json() + "]"
    with pytest.raises(TypeError) as info:
        d.record_event("event")
    assert names_argument(info, "event")
    # One collector shared by threads.
    threads = [threading.Thread(target=lambda: [d.record_event(a) or repr(d) for _ in range(200)]) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert d.len() == 2 + 1600


def test_spans_metrics_logs_and_the_manager():
    root = r.SpanContext.root("run")
    child = root.child("step")
    assert repr(root) == f"SpanContext(trace_id={root.trace_id}, span_id={root.span_id}, root)"
    assert repr(child) == f"SpanContext(trace_id={root.trace_id}, span_id={child.span_id}, parent={root.span_id})"
    assert (child.trace_id, child.parent_span_id, child.name, root.parent_span_id) == (root.trace_id, root.span_id,
                                                                                       "step", None)
    with pytest.raises(TypeError):
        r.SpanContext()
    tracing = r.TracingManager()
    assert repr(tracing) == "TracingManager()"
    span = tracing.start_span("work", parent=root)
    assert span.trace_id == root.trace_id
    tracing.add_span_attribute(span, "k", "v")
    tracing.end_span(span)
    with pytest.raises(TypeError) as info:
        tracing.end_span("x")
    assert names_argument(info, "ctx")
    with pytest.raises(TypeError):
        r.TracingManager(1)
    m = r.MetricsCollector()
    assert repr(m) == "MetricsCollector(agents=0)"
    m.record_latency("agent-1", 250)
    m.record_tokens("agent-1", input_tokens=500, output_tokens=200)
    assert repr(m) == "MetricsCollector(agents=1)"
    got = m.get_metrics()["agent-1"]
    assert (got["total_calls"], got["total_latency_ms"], got["total_input_tokens"]) == (1, 250, 500)
    assert repr(r.LogAggregator(max_entries=1000)) == "LogAggregator(entries=0)"
    mgr = r.ObservabilityManager()
    assert repr(mgr) == "ObservabilityManager()" and mgr.metrics is not mgr.metrics
    mgr.metrics.record_latency("a", 5)
    assert "a" in mgr.metrics.get_metrics() and repr(mgr.metrics) == "MetricsCollector(agents=1)"
    assert repr(mgr.logging) == "LogAggregator(entries=0)" and repr(mgr.tracing) == "TracingManager()"


def test_media_inputs():
    audio = r.AudioInput(b"", "mp3")
    assert (repr(audio), audio.data, audio.format, audio.language) == ("AudioInput(format='mp3', size=0, language=None)",
                                                                       b"", "mp3", None)
    wav = r.AudioInput(b"abcd", "wav", language="en")
    assert repr(wav) == "AudioInput(format='wav', size=4, language=Some(\"en\"))"
    assert wav.data == b"abcd" and wav.data is not wav.data
    image = r.ImageInput(b"\x89PNG", "png", "a chart")
    assert repr(image) == "ImageInput(format='png', size=4, description=Some(\"a chart\"))"
    with pytest.raises(ValueError, match="unsupported image format"):
        r.ImageInput(b"x", "bmp")
    mi = r.MultimodalInput()
    assert (repr(mi), mi.prompt) == ("MultimodalInput(text=0, images=0, audio=0, prompt=None)", None)
    mi.add_text("Describe these")
    mi.add_image(image)
    mi.add_audio(wav)
    mi.prompt = "Summarize"
    assert repr(mi) == 'MultimodalInput(text=1, images=1, audio=1, prompt=Some("Summarize"))' and mi.len() == 3
    with pytest.raises(TypeError) as info:
        mi.prompt = 5
    assert names_argument(info, "prompt") and mi.prompt == "Summarize"
    mi.prompt = None
    assert str(mi).endswith("prompt=None)")
    with pytest.raises(TypeError) as info:
        mi.add_audio(image)
    assert names_argument(info, "audio")
    with pytest.raises(TypeError):
        r.MultimodalInput(1)


def test_processors_read_providers_then_details():
    client = r.LlmClient.mock()
    v = r.VisionProcessor("OpenAI", client)
    assert (v.provider, v.detail_level, repr(v)) == ("openai", "auto", "VisionProcessor(provider='openai', detail_level='auto')")
    assert r.VisionProcessor("google", client, "low").detail_level == "low"
    cases = [
        (lambda: r.VisionProcessor("openai", client, "HIGH"), 'unknown detail level: "HIGH"; use "low", "high", or "auto"'),
        (lambda: r.VisionProcessor("bing", client, "max"),
         'unknown vision provider: "bing"; use "openai", "anthropic", or "google"'),
        (lambda: r.AudioProcessor("Azure", client), 'unknown audio provider: "azure"; use "openai_whisper" or "google"'),
    ]
    for build, text in cases:
        with pytest.raises(ValueError) as info:
            build()
        assert str(info.value) == text
    assert repr(r.AudioProcessor("Whisper", client)) == "AudioProcessor(provider='openai_whisper')"
    with pytest.raises(TypeError) as info:
        r.VisionProcessor("nope", object())  # arguments first, then the provider
    assert names_argument(info, "llm_client")
    o = r.MultimodalOrchestrator(client)
    assert repr(o) == "MultimodalOrchestrator(has_vision=False, has_audio=False)"
    o.set_audio_processor("google", client)
    assert repr(o) == "MultimodalOrchestrator(has_vision=False, has_audio=True)" and o.has_audio
    with pytest.raises(ValueError, match="unknown vision provider"):
        o.set_vision_processor("bing", client)
    o.set_vision_processor("anthropic", client, "high")
    assert o.has_vision
