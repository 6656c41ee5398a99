"""Telemetry classes and the process-wide metrics functions."""

import subprocess
import sys

import pytest

import rudivir
from rudivir._rudivir import ExporterType, TelemetryMetrics, TracingConfig


def test_exporter_type():
    assert ExporterType("otlp") == ExporterType("otlp") and ExporterType("otlp") != ExporterType("jaeger")
    assert ExporterType("otlp") != "otlp"
    assert (str(ExporterType("stdout")), repr(ExporterType("jaeger")), ExporterType("otlp").name) == \
        ("stdout", "ExporterType(jaeger)", "otlp")
    with pytest.raises(ValueError, match=r"^exporter type must be 'otlp', 'jaeger', or 'stdout', got \"OTLP\"$"):
        ExporterType("OTLP")
    with pytest.raises(TypeError):
        ExporterType("otlp") < ExporterType("otlp")


def test_tracing_config():
    c = TracingConfig()
    assert repr(c) == "TracingConfig(service_name=rudivir, endpoint=http://localhost:4317, exporter=otlp, sampling=1)"
    c = TracingConfig(sampling_ratio=2.0, exporter_type="jaeger")
    assert c.is_valid_sampling_ratio() is False and c.exporter_type == ExporterType("jaeger")
    with pytest.raises(ValueError) as info:
        c.sampling_ratio = 2.0
    assert str(info.value) == "invalid sampling ratio 2: must be between 0.0 and 1.0"
    for bad, text in ((float("nan"), "NaN"), (float("inf"), "inf"), (-0.5, "-0.5")):
        with pytest.raises(ValueError, match=f"^invalid sampling ratio {text}: "):
            c.sampling_ratio = bad
    assert c.sampling_ratio == 2.0
    c.sampling_ratio = 0.0
    c.sampling_ratio = 1
    assert c.is_valid_sampling_ratio()
    with pytest.raises(ValueError, match=r"^exporter_type must be 'otlp', 'jaeger', or 'stdout', got \"x\"$"):
        TracingConfig(exporter_type="x")
    with pytest.raises(TypeError):
        TracingConfig(exporter_type=ExporterType("otlp"))
    with pytest.raises(TypeError):
        TracingConfig(enable_metrics=1)
    assert TracingConfig.with_service_name("svc").service_name == "svc"


def test_telemetry_metrics():
    m = TelemetryMetrics()
    m.record_node_executed()
    m.record_node_executed()
    m.record_workflow_started()
    assert (m.get_nodes_executed(), m.get_workflows_started(), m.get_workflows_failed()) == (2, 1, 0)
    assert repr(m) == "TelemetryMetrics(started=1, completed=0, failed=0, nodes=2)"
    m.reset()
    assert [m.get_workflows_started(), m.get_workflows_completed(), m.get_workflows_failed(),
            m.get_nodes_executed()] == [0, 0, 0, 0]


def test_render_before_and_after_install():
    # A fresh process: the registry slot is process-wide.
    code = (
        "import rudivir\n"
        "try:\n    rudivir.observability_render_prometheus()\nexcept RuntimeError as e:\n    print(e)\n"
        "rudivir.observability_init_global()\n"
        "print(repr(rudivir.observability_render_prometheus()))\n"
        "rudivir.observability_init_global()\n"
        "print(repr(rudivir.observability_render_prometheus()))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": rudivir.__path__[0].rsplit("/", 1)[0]}).stdout.splitlines()
    assert out[0].startswith("no process-global metrics registry is installed: call "
                             "rudivir.observability_init_global() before rendering")
    assert out[1] == out[2] == "''"
