"""Health values, the health monitor, probe flags, the background-service registry, the
scheduler's task list, the metrics and monitoring settings, and the metrics store's
exposition text read by prometheus_client."""

import threading
import time

import httpx
import pytest
from serving import wait_bound
from prometheus_client.parser import text_string_to_metric_families

import _rudivir_testhooks as hooks
from rudivir._rudivir import (BackgroundServiceRegistry, ComponentHealth, HealthMonitor, HealthMonitorConfig,
                              HealthReport, HealthStatus, K8sProbeConfig, K8sProbeState, MetricsConfig, MetricsStore,
                              MonitoringConfig, Orlan, OrlanConfig, OrlanScheduler)

HEADER = [
    "# HELP orlan_http_requests_total Total HTTP requests per endpoint.",
    "# TYPE orlan_http_requests_total counter",
    "# HELP orlan_http_success_total Total HTTP 2xx responses per endpoint.",
    "# TYPE orlan_http_success_total counter",
    "# HELP orlan_http_client_errors_total Total HTTP 4xx responses per endpoint.",
    "# TYPE orlan_http_client_errors_total counter",
    "# HELP orlan_http_server_errors_total Total HTTP 5xx responses per endpoint.",
    "# TYPE orlan_http_server_errors_total counter",
    "# HELP orlan_http_request_duration_seconds Total request duration per endpoint in seconds.",
    "# TYPE orlan_http_request_duration_seconds counter",
]


def test_health_status_values_and_comparison():
    h, d, u = HealthStatus.healthy(), HealthStatus.degraded("high latency"), HealthStatus.unhealthy("connection refused")
    assert (h.status, h.reason, h.is_healthy, h.is_degraded, h.is_unhealthy) == ("healthy", None, True, False, False)
    assert (repr(h), str(h)) == ("HealthStatus.healthy", "healthy")
    assert (d.status, d.reason, d.is_degraded) == ("degraded", "high latency", True)
    assert (repr(d), str(d)) == ("HealthStatus.degraded(high latency)", "degraded: high latency")
    assert (repr(u), str(u)) == ("HealthStatus.unhealthy(connection refused)", "unhealthy: connection refused")
    assert str(HealthStatus.degraded("")) == "degraded: "
    assert HealthStatus.degraded("x") == HealthStatus.degraded("x")
    assert HealthStatus.degraded("x") != HealthStatus.degraded("y")
    assert HealthStatus.degraded("x") != HealthStatus.unhealthy("x")
    assert HealthStatus.healthy() == HealthStatus.healthy()
    assert not (HealthStatus.healthy() == "healthy") and HealthStatus.healthy() != "healthy"
    for compare in (lambda: h < d, lambda: h <= d, lambda: h > d, lambda: h >= d):
        with pytest.raises(TypeError):
            compare()
    for cls in (HealthStatus, ComponentHealth, HealthReport, MetricsStore):
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "builtins"
    with pytest.raises(TypeError) as e:
        HealthStatus.degraded(1)
    assert "while processing 'reason'" in e.value.__notes__
    with pytest.raises(TypeError):
        type("Sub", (HealthStatus,), {})


def test_health_monitor_history_and_start():
    m = HealthMonitor()
    c = m.config
    assert (c.check_interval_secs, c.history_size, c.alert_on_degraded, c.alert_on_unhealthy) == (30, 100, True, True)
    assert (m.is_running, m.latest(), m.history(), repr(m)) == (False, None, [], "HealthMonitor(running=false, history=0)")
    report = m.check_now()
    assert report.overall.is_healthy and report.component_count() == 0 and report.components() == {}
    assert report.overall is not report.overall and report.overall == report.overall
    assert repr(report).startswith("HealthReport(overall=healthy, components=0, uptime=")
    assert m.latest().uptime_secs == report.uptime_secs and len(m.history()) == 1

    two = HealthMonitor(HealthMonitorConfig(history_size=2))
    uptimes = [two.check_now().uptime_secs for _ in range(3)]
    assert [r.uptime_secs for r in two.history()] == uptimes[1:]
    none = HealthMonitor(HealthMonitorConfig(history_size=0))
    none.check_now()
    assert (none.latest(), none.history()) == (None, [])

    cfg = HealthMonitor(HealthMonitorConfig(check_interval_secs=10, history_size=50)).config
    assert (cfg.check_interval_secs, cfg.history_size) == (10, 50)
    assert repr(HealthMonitorConfig()) == ("HealthMonitorConfig(interval=30s, history=100, alert_degraded=true, "
                                           "alert_unhealthy=true)")
    with pytest.raises(OverflowError):
        HealthMonitorConfig(check_interval_secs=-1)
    with pytest.raises(TypeError):
        HealthMonitor(config={})

    # A Python thread is no runtime thread: the loop is not started.
    with pytest.raises(RuntimeError, match="no asynchronous runtime is running on this thread"):
        m.start()
    assert not m.is_running
    assert m.stop() is None and not m.is_running


def test_a_handler_starts_the_monitor_on_the_platforms_thread():
    # Code the platform runs for its runtime may start the loop; its first pass runs at once.
    monitor = HealthMonitor(HealthMonitorConfig(check_interval_secs=3600, history_size=5))
    refused = HealthMonitor()
    with pytest.raises(RuntimeError, match="no asynchronous runtime is running on this thread"):
        refused.start()

    def start(_):
        monitor.start()
        monitor.start()  # already running: nothing happens
        return {"running": monitor.is_running, "thread": threading.current_thread().name}

    app = Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=2))
    app.handler("start_monitor", start)
    app.handler("start_refused", lambda _: refused.start())
    server = threading.Thread(target=app.start, daemon=True)
    server.start()
    try:
        port = wait_bound(app, server)
        with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=10) as client:
            answer = client.post("/api/start_monitor", json={}).json()
            assert answer["running"] is True and answer["thread"] != threading.current_thread().name
            deadline = time.monotonic() + 10
            while not monitor.history() and time.monotonic() < deadline:
                time.sleep(0.01)
            assert [r.overall.is_healthy for r in monitor.history()] == [True]
            # The monitor refused on a plain thread starts from a handler later.
            assert client.post("/api/start_refused", json={}).status_code == 200
            assert refused.is_running
    finally:
        monitor.stop()
        refused.stop()
        app.shutdown()
        server.join(15)
    assert not monitor.is_running and not refused.is_running


def test_probes_and_background_registry():
    s = K8sProbeState()
    assert (s.is_alive(), s.is_ready(), s.is_started()) == (True, True, True)
    st = K8sProbeState.starting()
    assert repr(st) == "K8sProbeState(alive=true, ready=false, started=false)"
    s.set_ready(False)
    assert (s.is_alive(), s.is_ready(), s.is_started()) == (True, False, True)
    s.set_ready(True)
    assert s.is_ready()
    with pytest.raises(TypeError):
        s.set_alive(1)

    # The flags are shared atomics: writers on several threads never tear them.
    def flip(n):
        for i in range(2000):
            st.set_ready(i % 2 == 0)
            st.is_ready()
    threads = [threading.Thread(target=flip, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    st.set_ready(True)
    assert st.is_ready()

    assert repr(K8sProbeConfig()) == "K8sProbeConfig(liveness=/healthz, readiness=/readyz, startup=/startupz)"
    assert K8sProbeConfig(liveness_path="").liveness_path == ""
    r = BackgroundServiceRegistry()
    assert (r.len(), len(r), r.is_empty(), bool(r), r.health_check(), repr(r)) == (
        0, 0, True, False, {}, "BackgroundServiceRegistry(services=0)")


def test_scheduler_task_list():
    s = OrlanScheduler()
    assert (s.task_count(), s.task_names(), s.is_running(), repr(s)) == (0, [], False, "OrlanScheduler(tasks=0)")
    s.add_interval_task("heartbeat", 60)
    assert (s.task_count(), s.task_names(), repr(s)) == (1, ["heartbeat"], "OrlanScheduler(tasks=1)")
    t = OrlanScheduler()
    for name in ("a", "b", "a"):
        t.add_interval_task(name, 0, max_concurrent=0)
    assert (t.task_names(), repr(t), t.is_running()) == (["a", "b", "a"], "OrlanScheduler(tasks=3)", False)
    t.add_interval_task("huge", 2**64 - 1, 2**64 - 1)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            t.add_interval_task("x", bad)
    with pytest.raises(TypeError):
        t.add_interval_task(b"x", 1)


def test_metrics_and_monitoring_settings():
    m = MetricsConfig()
    assert (m.enabled, m.endpoint, m.allow_unauthenticated, repr(m)) == (
        False, "/metrics", False, "MetricsConfig(enabled=false, endpoint=/metrics)")
    assert repr(MetricsConfig(True, "/m", True)) == "MetricsConfig(enabled=true, endpoint=/m)"
    e = MetricsConfig.enabled_at("/m")
    assert (e.enabled, e.endpoint, e.allow_unauthenticated) == (True, "/m", False)
    with pytest.raises(TypeError):
        MetricsConfig.enabled_at(None)
    mc = MonitoringConfig()
    assert (mc.metrics, mc.audit, mc.health_path, mc.metrics_path, mc.metrics_allow_unauthenticated) == (
        True, True, "/health", "/metrics", False)
    assert repr(mc) == "MonitoringConfig(metrics=true, audit=true)"
    assert MonitoringConfig(allow_unauthenticated=True).metrics_allow_unauthenticated
    assert not hasattr(mc, "allow_unauthenticated")


def test_metrics_store_text():
    empty = hooks.recorded_metrics_store([])
    assert (empty.total_requests(), empty.snapshot(), repr(empty)) == (0, [], "MetricsStore(endpoints=0, total_requests=0)")
    assert empty.prometheus_text() == "".join(line + "\n" for line in HEADER)

    store = hooks.recorded_metrics_store(
        [("/a", 200, 1_000_000), ("/a", 201, 400_000), ("/a", 404, 100_000), ("/B", 500, 1), ('/q"\\\n', 200, 2)])
    assert store.total_requests() == 5
    assert sorted(store.snapshot()) == [("/B", 1, 0, 0, 1, 1), ("/a", 3, 2, 1, 0, 1_500_000),
                                        ('/q"\\\n', 1, 1, 0, 0, 2)]
    lines = store.prometheus_text().splitlines()
    assert lines[:10] == HEADER
    assert lines[10:15] == [
        'orlan_http_requests_total{path="/B"} 1',
        'orlan_http_success_total{path="/B"} 0',
        'orlan_http_client_errors_total{path="/B"} 0',
        'orlan_http_server_errors_total{path="/B"} 1',
        'orlan_http_request_duration_seconds{path="/B"} 0.000001',
    ]
    assert [line.rsplit(" ", 1)[1] for line in lines[15:20]] == ["3", "2", "1", "0", "1.500000"]
    assert lines[20] == 'orlan_http_requests_total{path="/q\\"\\\\\\n"} 1'

    # The families interleave per endpoint, which the parser reads as untyped families; the
    # samples and their escaped labels come through intact.
    samples = {(s.name, s.labels["path"]): s.value
               for family in text_string_to_metric_families(store.prometheus_text()) for s in family.samples}
    assert samples[("orlan_http_request_duration_seconds", "/a")] == 1.5
    assert samples[("orlan_http_requests_total", '/q"\\\n')] == 1
    assert samples[("orlan_http_client_errors_total", "/a")] == 1
