"""Monitoring nodes run through workflows: health checks against servers on 127.0.0.1,
metric aggregation, anomaly scoring, timing summaries, transaction tracking, deadlock and
race detection, connection dashboards and log parsing."""

import pytest

from http_test_server import LocalServer
from node_helpers import build_error, error_of, loopback_host_name, run_one
from serving import closed_port


@pytest.fixture(scope="module")
def server():
    s = LocalServer()
    yield s
    s.close()


# ---------------------------------------------------------------------------------
# registration

MONITORING_ORDER = ["HealthCheckNode", "MetricsCollectorNode", "LogProcessorNode", "PerformanceBenchmarkNode",
                    "TransactionMonitorNode", "DeadlockDetectorNode", "RaceConditionDetectorNode",
                    "PerformanceAnomalyNode", "ConnectionDashboardNode"]


def test_monitoring_types_registered(registry):
    for name in MONITORING_ORDER:
        assert registry.has_type(name)


def test_unread_config_keys_are_accepted(registry, runtime):
    out = run_one(registry, runtime, "MetricsCollectorNode", {"whatever": 1}, {"metrics": []})
    assert out["recorded"] == 0


# ---------------------------------------------------------------------------------
# HealthCheckNode

def test_health_http_statuses_and_order(registry, runtime, server):
    targets = [{"url": server.url("/slow")}, {"url": server.url("/status/204")},
               {"url": server.url("/status/404")}, {"url": server.url("/status/503")},
               "not an object", {"url": 5}, {"type": "http"}]
    for parallel in (True, False):
        out = run_one(registry, runtime, "HealthCheckNode", None, {"targets": targets, "parallel": parallel})
        got = [(r["url"].rsplit("/", 1)[1], r["status"], r["message"]) for r in out["results"]]
        assert got == [("slow", "healthy", "HTTP 200"), ("204", "healthy", "HTTP 204"),
                       ("404", "degraded", "HTTP 404"), ("503", "unhealthy", "HTTP 503")]
        assert out["overall_status"] == "unhealthy"
        assert out["healthy_count"] == 2 and out["unhealthy_count"] == 1
        assert all(isinstance(r["latency_ms"], int) for r in out["results"])
    assert out["results"][0]["latency_ms"] >= 250


def test_health_parallel_checks_overlap(registry, runtime, server):
    import time
    start = time.monotonic()
    out = run_one(registry, runtime, "HealthCheckNode", None, {"targets": [{"url": server.url("/slower")}] * 8})
    assert out["healthy_count"] == 8
    assert time.monotonic() - start < 6  # eight 1.5 s answers, not one after another (12 s)


@pytest.mark.parametrize("targets, overall, healthy", [
    ([], "healthy", 0),
    ([{"url": "/status/404"}], "degraded", 0),
    ([{"url": "/status/200"}, {"url": "/status/404"}], "degraded", 1),
])
def test_health_overall_status(registry, runtime, server, targets, overall, healthy):
    targets = [{"url": server.url(t["url"])} for t in targets]
    out = run_one(registry, runtime, "HealthCheckNode", None, {"targets": targets, "parallel": "false"})
    assert (out["overall_status"], out["healthy_count"], out["unhealthy_count"]) == (overall, healthy, 0)


def test_health_tcp_checks(registry, runtime, server):
    with closed_port() as closed:
        out = run_one(registry, runtime, "HealthCheckNode", None, {"targets": [
            {"url": server.base, "type": "tcp"},
            {"url": f"http://127.0.0.1:{closed}/", "type": "tcp"},
            # only the exact word selects TCP: this one is an HTTP GET
            {"url": server.url("/status/404"), "type": "TCP"},
        ]})
    tcp_ok, tcp_closed, upper = out["results"]
    assert (tcp_ok["status"], tcp_ok["message"]) == ("healthy", "TCP connection successful")
    assert tcp_closed["status"] == "unhealthy"
    assert tcp_closed["message"].startswith("TCP connection failed: ")
    assert upper["message"] == "HTTP 404"


def test_health_timeouts(registry, runtime, server):
    out = run_one(registry, runtime, "HealthCheckNode", {"default_timeout_ms": 100},
                  {"targets": [{"url": server.url("/slow"), "timeout_ms": 2.5},
                               {"url": server.url("/slow"), "timeout_ms": 50}]})
    default, short = out["results"]
    assert default["message"] == "HTTP request timed out"  # 2.5 is ignored: 100 ms applies
    assert short["message"] == "HTTP request timed out"
    assert short["latency_ms"] < 300


def test_health_unreachable_http_target_is_unhealthy(registry, runtime, server):
    with closed_port() as closed:
        out = run_one(registry, runtime, "HealthCheckNode", None,
                      {"targets": [{"url": f"http://127.0.0.1:{closed}/"}, {"url": server.url("/redirect-local")}]})
    unreachable, redirected = out["results"]
    assert unreachable["status"] == "unhealthy"
    assert unreachable["message"].startswith("HTTP request failed: ")
    # redirects are judged hop by hop: one to an internal address is refused
    assert redirected["status"] == "unhealthy" and "redirect refused" in redirected["message"]


def test_health_refused_targets_fail_the_run(registry, runtime, server, monkeypatch):
    text = error_of(registry, runtime, "HealthCheckNode", None,
                    {"targets": [{"url": server.url("/status/200")}, {"url": "ftp://example.com/x"}]})
    assert text == "invalid input 'targets[].url': expected an http or https URL, got scheme 'ftp'"
    assert error_of(registry, runtime, "HealthCheckNode", None, {}) == "missing required input: targets"

    monkeypatch.setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", "maybe")
    text = error_of(registry, runtime, "HealthCheckNode", None, {"targets": [{"url": server.base, "type": "tcp"}]})
    assert "expected a public destination, or `allow_private_targets: true` on this node" in text
    out = run_one(registry, runtime, "HealthCheckNode", {"allow_private_targets": True},
                  {"targets": [{"url": server.url("/status/200")}]})
    assert out["overall_status"] == "healthy"

    monkeypatch.delenv("RUDIVIR_EGRESS_REFUSE_PRIVATE")
    out = run_one(registry, runtime, "HealthCheckNode", {"allow_private_targets": False},
                  {"targets": [{"url": server.url("/status/200")}]})
    assert out["overall_status"] == "healthy"


def test_health_names_are_judged_at_connect_time(registry, runtime, server, monkeypatch):
    # A plain host name passes the URL check; under the refuse-private posture its loopback
    # answer is refused when the name is resolved, for TCP and HTTP checks alike.
    name = loopback_host_name()
    monkeypatch.setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", "1")
    base = f"http://{name}:{server.httpd.server_port}"
    targets = [{"url": base, "type": "tcp"}, {"url": base + "/status/200"}]
    server.reset()
    out = run_one(registry, runtime, "HealthCheckNode", None, {"targets": targets})
    assert [r["status"] for r in out["results"]] == ["unhealthy", "unhealthy"]
    assert out["results"][0]["message"].startswith("TCP connection failed: ")
    assert out["results"][1]["message"].startswith("HTTP request failed: ")
    assert all(r["path"] != "/status/200" for r in server.requests)
    out = run_one(registry, runtime, "HealthCheckNode", {"allow_private_targets": True}, {"targets": targets})
    assert out["overall_status"] == "healthy"


@pytest.mark.parametrize("config, message", [
    ({"default_timeout_ms": -5}, "invalid input 'default_timeout_ms': expected non-negative integer, got -5"),
    ({"allow_private_targets": "true"}, "string"),
])
def test_health_creation_errors(registry, config, message):
    assert message in build_error(registry, "HealthCheckNode", config)


# ---------------------------------------------------------------------------------
# MetricsCollectorNode

def test_metrics_aggregate_and_prometheus_text(registry, runtime):
    out = run_one(registry, runtime, "MetricsCollectorNode", None, {"metrics": [
        {"name": "lat", "type": "histogram", "value": 1.5},
        {"name": "temp", "value": 20},
        {"name": "req", "type": "counter", "value": 2},
        "skipped", 7,
        {"name": "req", "type": "counter"},
        {"name": "temp", "type": "Histogram", "value": 21.25},
        {"name": "lat", "type": "histogram", "value": 2.5},
        {"name": "big", "type": "counter", "value": 1e21},
        {"name": "s", "type": "summary", "value": "5"},
        {},
    ]})
    assert out["recorded"] == 9
    assert out["prometheus_text"] == "\n".join([
        "# TYPE big counter", "big 1000000000000000000000",
        "# TYPE req counter", "req 3",
        "# TYPE s gauge", "s 1",
        "# TYPE temp gauge", "temp 21.25",
        "# TYPE unknown gauge", "unknown 1",
        "# TYPE lat histogram", "lat_sum 4", "lat_count 2"])
    assert out["metrics_snapshot"] == {
        "counters": {"big": 1e21, "req": 3.0},
        "gauges": {"s": 1.0, "temp": 21.25, "unknown": 1.0},
        "histograms": {"lat": [1.5, 2.5]}}


def test_metrics_empty_and_missing(registry, runtime):
    out = run_one(registry, runtime, "MetricsCollectorNode", None, {"metrics": []})
    assert out == {"recorded": 0, "prometheus_text": "",
                   "metrics_snapshot": {"counters": {}, "gauges": {}, "histograms": {}}}
    assert error_of(registry, runtime, "MetricsCollectorNode", None, {"metrics": {}}) == \
        "missing required input: metrics"


# ---------------------------------------------------------------------------------
# PerformanceAnomalyNode

def anomalies(registry, runtime, values, **inputs):
    history = [{"value": v} for v in values]
    return run_one(registry, runtime, "PerformanceAnomalyNode", None, {"metrics_history": history, **inputs})


def test_anomaly_zscore(registry, runtime):
    out = anomalies(registry, runtime, [0, 0, 0, 0, 10])
    assert out["baseline_mean"] == 2.0 and out["baseline_stddev"] == 4.0
    assert [a["score"] for a in out["anomalies"]] == [0.5, 0.5, 0.5, 0.5, 2.0]
    assert out["anomaly_count"] == 0  # strictly greater
    out = anomalies(registry, runtime, [0, 0, 0, 0, 10], sensitivity=1.9)
    assert [a["is_anomaly"] for a in out["anomalies"]] == [False] * 4 + [True]
    # an integer sensitivity counts as absent; capitals select z-score
    assert anomalies(registry, runtime, [0, 0, 0, 0, 10], sensitivity=1, detection_method="IQR")["anomaly_count"] == 0
    flat = anomalies(registry, runtime, [10, 10, 10, 10])
    assert flat["baseline_stddev"] == 0.0 and flat["anomaly_count"] == 0
    assert all(a["score"] == 0.0 for a in flat["anomalies"])


def test_anomaly_iqr(registry, runtime):
    out = anomalies(registry, runtime, [5, 1, 4, 2, 100], detection_method="iqr")
    # sorted 1 2 4 5 100: q1 = 2, q3 = 5, iqr 3, fences -4 and 11
    assert [a["is_anomaly"] for a in out["anomalies"]] == [False, False, False, False, True]
    assert out["anomalies"][4]["score"] == pytest.approx(abs(100 - 3.5) / 3)


def test_anomaly_moving_average(registry, runtime):
    out = anomalies(registry, runtime, [1, 100, 1, 2, 1, 2, 50], detection_method="moving_average", window_size=3)
    flags = [a["is_anomaly"] for a in out["anomalies"]]
    assert flags[:2] == [False, False]  # fewer than two values in their windows
    assert flags[6] is True
    out = anomalies(registry, runtime, [1, 5, 9, 1000], detection_method="moving_average", window_size=0)
    assert out["anomaly_count"] == 0
    assert all(a["score"] == 0.0 for a in out["anomalies"])


def test_anomaly_timestamps_and_empty(registry, runtime):
    out = run_one(registry, runtime, "PerformanceAnomalyNode", None, {"metrics_history": [
        {"value": 1}, "skip", {"timestamp": "x", "value": 2}, {"timestamp": 1700000000, "value": 3.0}, {"value": "4"}]})
    assert [a["timestamp"] for a in out["anomalies"]] == [0, 2, 1700000000]
    assert [a["value"] for a in out["anomalies"]] == [1.0, 2.0, 3.0]
    empty = anomalies(registry, runtime, [], detection_method="iqr")
    assert empty == {"anomalies": [], "baseline_mean": 0.0, "baseline_stddev": 0.0, "anomaly_count": 0}
    assert error_of(registry, runtime, "PerformanceAnomalyNode", None, {}) == \
        "missing required input: metrics_history"


# ---------------------------------------------------------------------------------
# PerformanceBenchmarkNode

def test_benchmark_summary_of_given_values(registry, runtime):
    out = run_one(registry, runtime, "PerformanceBenchmarkNode", None, {"values": [400, 100, 300, 200]})
    assert out == {"mean_ns": 250.0, "std_dev_ns": 111.80339887498948, "min_ns": 100.0, "max_ns": 400.0,
                   "p50_ns": 250.0, "p95_ns": 385.0, "p99_ns": 396.99999999999994,
                   "throughput_ops_per_sec": 4000000.0, "sample_count": 4}
    one = run_one(registry, runtime, "PerformanceBenchmarkNode", None, {"values": ["a", 42, None]})
    assert (one["min_ns"], one["p99_ns"], one["std_dev_ns"], one["sample_count"]) == (42.0, 42.0, 0.0, 1)
    assert one["throughput_ops_per_sec"] == 1e9 / 42
    zero = run_one(registry, runtime, "PerformanceBenchmarkNode", None, {"values": []})
    assert zero["sample_count"] == 0 and zero["mean_ns"] == 0.0 and zero["throughput_ops_per_sec"] == 0.0


def test_benchmark_times_its_own_samples(registry, runtime):
    out = run_one(registry, runtime, "PerformanceBenchmarkNode", None, {"values": 5})
    assert out["sample_count"] == 100
    assert 0.0 <= out["min_ns"] <= out["p50_ns"] <= out["max_ns"]
    out = run_one(registry, runtime, "PerformanceBenchmarkNode", None, {"iterations": 0})
    assert out["sample_count"] == 0


@pytest.mark.parametrize("inputs, name", [({"iterations": 10**12}, "iterations"), ({"iterations": -1}, "iterations"),
                                          ({"warmup_iterations": -3}, "warmup_iterations")])
def test_benchmark_refuses_unworkable_counts(registry, runtime, inputs, name):
    assert error_of(registry, runtime, "PerformanceBenchmarkNode", None, inputs).startswith(f"invalid input '{name}'")


# ---------------------------------------------------------------------------------
# TransactionMonitorNode

def tx(id_, op, **extra):
    return {"transaction_id": id_, "operation": op, **extra}


@pytest.mark.parametrize("batch, expected", [
    ([], ("unknown", 0, 0, None, 0, 0)),
    ([tx("a", "start"), tx("a", "complete", duration_ms=120)], ("completed", 120, 0, 1.0, 1, 0)),
    ([tx("a", "start"), tx("b", "start"), tx("a", "fail")], ("active", 0, 0, 0.0, 1, 1)),
    ([tx("a", "start"), tx("a", "update"), tx("a", "update")], ("active", 0, 2, None, 0, 1)),
    ([tx("x", "complete")], ("unknown", 0, 0, None, 0, 0)),
    ([tx("a", "start"), tx("a", "complete"), tx("a", "complete", duration_ms=12.5)], ("completed", 0, 0, 1.0, 2, 0)),
    ([{"transaction_id": "a"}, 5, "s", {"operation": "fail"}], ("active", 0, 0, None, 0, 1)),
    ([{}, {"operation": "complete", "duration_ms": 7}], ("completed", 7, 0, 1.0, 1, 0)),
])
def test_transaction_batches(registry, runtime, batch, expected):
    out = run_one(registry, runtime, "TransactionMonitorNode", None, {"transactions": batch})
    keys = ("status", "duration_ms", "step_count", "success_rate", "settled_transactions", "active_transactions")
    assert tuple(out[k] for k in keys) == expected
    assert set(out) == set(keys)


def test_transaction_single_mode_and_errors(registry, runtime):
    out = run_one(registry, runtime, "TransactionMonitorNode", None, tx("t", "start"))
    assert (out["status"], out["active_transactions"], out["success_rate"]) == ("active", 1, None)
    out = run_one(registry, runtime, "TransactionMonitorNode", None, tx("t", "complete", duration_ms=5))
    assert out["status"] == "unknown"
    cases = [({}, "missing required input: transaction_id"),
             ({"operation": "start", "transactions": "nope"}, "missing required input: transaction_id"),
             ({"transaction_id": "t"}, "missing required input: operation"),
             (tx("t", "Start"), "invalid input 'operation': expected start, update, complete, or fail, got Start"),
             ({"transactions": [tx("a", "start"), tx("a", "abort")]},
              "invalid input 'operation': expected start, update, complete, or fail, got abort")]
    for inputs, message in cases:
        assert error_of(registry, runtime, "TransactionMonitorNode", None, inputs) == message


# ---------------------------------------------------------------------------------
# DeadlockDetectorNode

def edge(holder, waiter, resource="r"):
    return {"holder": holder, "waiter": waiter, "resource": resource}


@pytest.mark.parametrize("edges, cycles, involved", [
    ([], [], []),
    ([edge("A", "B", "r1"), edge("B", "A", "r2")], [["A", "B"]], ["A", "B"]),
    ([edge("X", "X")], [["X"]], ["X"]),
    ([{}], [["unknown"]], ["unknown"]),
    ([edge("B", "A"), edge("C", "B")], [], []),
    ([edge("A", "B"), edge("A", "B"), edge("B", "A")], [["A", "B"], ["A", "B"]], ["A", "B"]),
    ([edge("P", "Q"), edge("Q", "P"), "skip", edge("A", "B"), edge("B", "A")], [["P", "Q"], ["A", "B"]],
     ["A", "B", "P", "Q"]),
    # three-process ring: B waits for A, C for B, A for C
    ([edge("A", "B"), edge("B", "C"), edge("C", "A")], [["A", "C", "B"]], ["A", "B", "C"]),
])
def test_deadlock_cycles(registry, runtime, edges, cycles, involved):
    out = run_one(registry, runtime, "DeadlockDetectorNode", None, {"edges": edges})
    assert out["cycles"] == cycles
    assert out["involved_processes"] == involved
    assert out["deadlock_detected"] is bool(cycles)
    if cycles:
        assert out["resolution_suggestion"] == (
            f"Deadlock detected involving {len(involved)} processes. Consider releasing resources in a "
            "consistent order or using timeout-based acquisition.")
    else:
        assert out["resolution_suggestion"] == "No deadlock detected."


def test_deadlock_long_chain_and_errors(registry, runtime):
    n = 100000
    edges = [edge(f"p{i + 1}", f"p{i}") for i in range(n)] + [edge("p0", f"p{n}")]
    out = run_one(registry, runtime, "DeadlockDetectorNode", None, {"edges": edges})
    assert len(out["cycles"]) == 1 and len(out["cycles"][0]) == n + 1
    assert error_of(registry, runtime, "DeadlockDetectorNode", None, {"edges": {}}) == "missing required input: edges"


# ---------------------------------------------------------------------------------
# RaceConditionDetectorNode

def ev(thread, op, resource="R", ts=0):
    return {"thread_id": thread, "operation": op, "resource": resource, "timestamp": ts}


@pytest.mark.parametrize("trace, analysis, races, confidence", [
    ([], None, [], 0.0),
    ([ev("T1", "read"), ev("T2", "read")], None, [], 0.02),
    ([ev("T1", "write", ts=1), ev("T2", "read", ts=2)], None, [("R", "T1", "T2", 1, 2)], 0.75),
    ([ev("T1", "write"), ev("T1", "modify")], None, [], 0.02),
    ([ev("T1", "lock"), ev("T2", "write")], None, [("R", "T1", "T2", 0, 0)], 0.75),
    ([ev("T1", "write", ts=1.5), ev("T2", "write")], None, [], 0.01),
    ([ev("T1", "write", "b"), ev("T2", "write", "a"), ev("T3", "read", "b"), ev("T4", "modify", "a")], "Lock_Based",
     [("a", "T2", "T4", 0, 0), ("b", "T1", "T3", 0, 0)], 0.75),
    ([ev("T1", "lock", "L"), ev("T1", "write"), ev("T2", "lock", "M"), ev("T2", "write")], "lock_based", [], 0.04),
    ([ev("T1", "lock", "L"), ev("T1", "write"), ev("T2", "write")], "lock_based", [("R", "T1", "T2", 0, 0)],
     min(1 / 3 * 0.5 + 0.5, 1.0)),
    ([ev("T1", "lock", "L"), ev("T1", "unlock", "L"), ev("T1", "write"), ev("T2", "lock", "M"), ev("T2", "write")],
     "lock_based", [("R", "T1", "T2", 0, 0)], min(1 / 5 * 0.5 + 0.5, 1.0)),
])
def test_race_detection(registry, runtime, trace, analysis, races, confidence):
    inputs = {"execution_trace": trace}
    if analysis is not None:
        inputs["analysis_type"] = analysis
    out = run_one(registry, runtime, "RaceConditionDetectorNode", None, inputs)
    got = [(r["resource"], r["thread1"], r["thread2"], r["timestamp1"], r["timestamp2"]) for r in out["race_conditions"]]
    assert got == races
    assert out["races_detected"] is bool(races)
    assert out["confidence_score"] == pytest.approx(confidence)


def test_race_confidence_caps_and_limits(registry, runtime):
    quiet = [ev(f"T{i}", "read", f"r{i}") for i in range(150)]
    assert run_one(registry, runtime, "RaceConditionDetectorNode", None,
                   {"execution_trace": quiet})["confidence_score"] == 0.8
    many = [ev(f"T{i % 2}", "write") for i in range(20)]
    out = run_one(registry, runtime, "RaceConditionDetectorNode", None, {"execution_trace": many})
    assert len(out["race_conditions"]) == 100 and out["confidence_score"] == 1.0
    # 500 writers on one resource would report 124750 pairs
    huge = [ev(f"T{i}", "write") for i in range(500)]
    text = error_of(registry, runtime, "RaceConditionDetectorNode", None, {"execution_trace": huge})
    assert "race_conditions" in text and "100000" in text
    assert error_of(registry, runtime, "RaceConditionDetectorNode", None, {"execution_trace": {}}) == \
        "missing required input: execution_trace"


# ---------------------------------------------------------------------------------
# ConnectionDashboardNode

def test_dashboard_counts_and_latency(registry, runtime):
    records = [3, "x", {"status": "active", "protocol": "tcp", "metrics": {"latency_ms": 10}},
               {"status": "failed", "metrics": {"latency_ms": 20.0}},
               {"status": "Active", "metrics": {"latency_ms": "30"}},
               {"status": "error", "protocol": "udp"}, {"source": "a"}]
    out = run_one(registry, runtime, "ConnectionDashboardNode", None, {"connections": records})
    assert (out["total_connections"], out["active_count"], out["error_count"]) == (7, 1, 2)
    assert out["aggregation"] == {"Active": 1, "active": 1, "error": 1, "failed": 1, "unknown": 1}
    assert out["dashboard"] == {"total_connections": 7, "active_count": 1, "error_count": 2,
                                "avg_latency_ms": 15.0, "p95_latency_ms": 10.0}
    by_protocol = run_one(registry, runtime, "ConnectionDashboardNode", None,
                          {"connections": records, "aggregate_by": "protocol"})
    assert by_protocol["aggregation"] == {"tcp": 1, "udp": 1, "unknown": 3}
    by_id = run_one(registry, runtime, "ConnectionDashboardNode", None, {"connections": records, "aggregate_by": "id"})
    assert by_id["aggregation"] == out["aggregation"]


@pytest.mark.parametrize("latencies, avg, p95", [([], None, None), ([40], 40.0, None),
                                                 (list(range(1, 21)), 10.5, 19.0), (list(range(1, 102)), 51.0, 96.0)])
def test_dashboard_latency_percentile(registry, runtime, latencies, avg, p95):
    records = [{"status": "connected", "metrics": {"latency_ms": v}} for v in reversed(latencies)]
    out = run_one(registry, runtime, "ConnectionDashboardNode", None, {"connections": records})
    assert out["dashboard"].get("avg_latency_ms") == avg
    assert out["dashboard"].get("p95_latency_ms") == p95
    assert error_of(registry, runtime, "ConnectionDashboardNode", None, {"connections": {}}) == \
        "missing required input: connections"


# ---------------------------------------------------------------------------------
# LogProcessorNode

def logs(registry, runtime, lines, **inputs):
    return run_one(registry, runtime, "LogProcessorNode", None, {"log_lines": lines, **inputs})


def test_log_json_lines(registry, runtime):
    out = logs(registry, runtime, [
        '{"level": "ERROR", "msg": "boom"}', "[1, 2]", "7", "not json", 5,
        '{"big": 18446744073709551615, "tags": ["a", "b"], "obj": {"k": 1}, "n": null, "f": 1.0}',
        '{"level": 3, "severity": "error"}', '{"severity": "Warn"}', '{"log_level": "FATAL"}'])
    entries = out["parsed_entries"]
    assert entries[0] == {"level": "ERROR", "msg": "boom"}
    assert entries[1] == {"big": 18446744073709551615.0, "tags": '["a","b"]', "obj": '{"k":1}', "n": None, "f": 1.0}
    assert isinstance(entries[1]["big"], float)
    assert (out["error_count"], out["warning_count"], out["matched_count"]) == (2, 1, 5)
    assert out["extracted_fields"] == {}


def test_log_syslog_and_access_lines(registry, runtime):
    out = logs(registry, runtime, [
        "Jan 12 06:25:01 web01 sshd[4711]: Accepted key for root",
        "Jan 12 06:25:02 web01 cron: job done",
        "garbage"], format="syslog")
    first, second = out["parsed_entries"]
    assert first == {"timestamp": "Jan 12 06:25:01", "hostname": "web01", "process": "sshd", "pid": 4711,
                     "message": "Accepted key for root", "level": "info"}
    assert "pid" not in second and second["process"] == "cron"

    access = [
        '10.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" 404 - "ref" "agent"',
        '10.0.0.2 - - [10/Oct/2000:13:55:37 -0700] "POST /b HTTP/1.1" 503 12',
        '10.0.0.3 - - [10/Oct/2000:13:55:38 -0700] "GET /c HTTP/1.1" 302 0',
        '10.0.0.4 - - [x] "GET /d HTTP/1.1" 99999999999999999999 5',
    ]
    for fmt in ("nginx", "apache"):
        out = logs(registry, runtime, access, format=fmt)
        e404, e503, e302, big = out["parsed_entries"]
        assert e404 == {"remote_addr": "10.0.0.1", "remote_user": "frank", "timestamp": "10/Oct/2000:13:55:36 -0700",
                        "method": "GET", "path": "/a.gif", "protocol": "HTTP/1.0", "status": 404, "level": "warning"}
        assert (e503["level"], e503["body_bytes_sent"]) == ("error", 12)
        assert e302["level"] == "info"
        assert big["status"] == "99999999999999999999" and "level" not in big
        assert (out["error_count"], out["warning_count"]) == (1, 1)


def test_log_other_formats_keep_raw_lines(registry, runtime):
    for fmt in ("JSON", "custom"):
        out = logs(registry, runtime, ['{"a": 1}', "x"], format=fmt)
        assert out["parsed_entries"] == [{"raw": '{"a": 1}'}, {"raw": "x"}]


ACCESS = ['1.1.1.1 - - [t] "GET /ok HTTP/1.1" 200 1', '1.1.1.1 - - [t] "GET /missing HTTP/1.1" 404 1',
          '1.1.1.1 - - [t] "GET /fail HTTP/1.1" 500 1']


@pytest.mark.parametrize("filters, paths", [
    ([{"field": "status", "operator": "gt", "value": 399.5}], []),
    ([{"field": "status", "operator": "gt", "value": 399}], ["/missing", "/fail"]),
    ([{"field": "status", "operator": "lt", "value": 404}], ["/ok"]),
    ([{"field": "status", "value": 404}], ["/missing"]),
    ([{"field": "path", "operator": "contains", "value": "i"}], ["/missing", "/fail"]),
    ([{"field": "path", "operator": "regex", "value": r"^/\w{2}$"}], ["/ok"]),
    ([{"field": "path", "operator": "regex", "value": "("}], []),
    ([{"operator": "eq", "value": 1}, {"field": "status", "operator": "ne", "value": 200}], ["/ok", "/missing", "/fail"]),
    ([{"field": "nope", "operator": "ne", "value": 1}], []),
    ([{"field": "status"}], ["/ok", "/missing", "/fail"]),
])
def test_log_filters(registry, runtime, filters, paths):
    out = logs(registry, runtime, ACCESS, format="nginx", filters=filters, fields_to_extract=["path", "status", "path"])
    assert [e["path"] for e in out["parsed_entries"]] == paths
    assert out["matched_count"] == len(paths)
    assert (out["error_count"], out["warning_count"]) == (1, 1)  # counted before filtering
    if paths:
        assert out["extracted_fields"]["path"] == [p for p in paths for _ in range(2)]
    else:
        assert out["extracted_fields"] == {}


def test_log_missing_lines(registry, runtime):
    for inputs in ({}, {"log_lines": "line"}):
        assert error_of(registry, runtime, "LogProcessorNode", None, inputs) == "missing required input: log_lines"
    out = logs(registry, runtime, [])
    assert out == {"parsed_entries": [], "error_count": 0, "warning_count": 0, "matched_count": 0,
                   "extracted_fields": {}}


def test_deadlock_output_is_bounded(registry, runtime):
    # A 2000-process chain whose every process also waits for the first one: each
    # back edge reports the path so far, two million entries in all.
    n = 2000
    edges = ([edge("p0", "p1")] + [edge(f"p{i + 1}", f"p{i}") for i in range(n)]
             + [edge("p0", f"p{i}") for i in range(2, n + 1)])
    text = error_of(registry, runtime, "DeadlockDetectorNode", None, {"edges": edges})
    assert "cycles" in text and "1000000" in text
