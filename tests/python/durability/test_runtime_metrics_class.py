"""Runtime counters with their Prometheus text, and the resource registry."""

import warnings

import pytest

import rudivir._rudivir as r
from durability_helpers import notes

READERS = ["workflows_started", "workflows_completed", "workflows_failed", "nodes_executed", "nodes_failed",
           "total_execution_us"]


def test_counters_record_and_read():
    m = r.RuntimeMetrics()
    assert [getattr(m, name)() for name in READERS] == [0] * 6
    assert repr(m) == "RuntimeMetrics(started=0, completed=0, failed=0)"
    m.record_workflow_start()
    m.record_node_executed()
    m.record_node_failed()
    m.record_workflow_complete(1200)
    m.record_workflow_failed(duration_us=0)
    assert [getattr(m, name)() for name in READERS] == [1, 1, 1, 1, 1, 1200]
    assert repr(m) == "RuntimeMetrics(started=1, completed=1, failed=1)"
    for bad, error in ((-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("1", TypeError)):
        with pytest.raises(error) as info:
            m.record_workflow_complete(bad)
        assert "while processing 'duration_us'" in notes(info)
    assert m.workflows_completed() == 1


def test_prometheus_text_is_deprecated():
    m = r.RuntimeMetrics()
    m.record_workflow_complete(1_500_000)
    with pytest.warns(DeprecationWarning, match=r"^RuntimeMetrics.to_prometheus\(\) is deprecated since 4.47.0"):
        text = m.to_prometheus()
    lines = text.splitlines()
    assert len(lines) == 27 and text.endswith("\n")
    assert lines[15:18] == [
        "# HELP rudivir_workflow_execution_duration_seconds_total Cumulative workflow execution time in seconds.",
        "# TYPE rudivir_workflow_execution_duration_seconds_total counter",
        "rudivir_workflow_execution_duration_seconds_total 1.5",
    ]
    assert "rudivir_workflow_completed_total 1" in lines
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            m.to_prometheus()


def test_resource_registry_counts_and_shutdown():
    reg = r.ResourceRegistry()
    assert (reg.count(), len(reg), repr(reg)) == (0, 0, "ResourceRegistry(count=0)")
    assert reg.shutdown_all() is None
    assert reg.count() == 0
    r.ResourceRegistry(None)
    r.ResourceRegistry(max_entries=0)
    with pytest.raises(OverflowError) as info:
        r.ResourceRegistry(-1)
    assert "while processing 'max_entries'" in notes(info)
    with pytest.raises(TypeError):
        r.ResourceRegistry("256")
