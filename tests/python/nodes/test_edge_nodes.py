"""Edge and infrastructure nodes run through workflows: the Kubernetes, Docker and cloud nodes
against small API doubles on 127.0.0.1, the process-wide books of the state machine, data,
coordination and migration nodes, the warming node, and the nodes that reason about figures."""

import hashlib
import json
import os
import platform
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from node_helpers import error_of, run_one
from rudivir._rudivir import WorkflowBuilder


class _ApiHandler(BaseHTTPRequestHandler):
    """Answers like the three APIs the nodes use: every request is recorded and answered
    with JSON describing it, except for the few paths that model the APIs' own answers."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {"method": self.command, "target": self.path, "body": body.decode(),
                  "headers": {k.lower(): v for k, v in self.headers.items()}}
        with self.server.lock:
            self.server.seen.append(record)
        path = self.path.split("?", 1)[0]
        if path.endswith("/log"):
            status, payload, kind = 200, b"started\nready\n", "text/plain"
        elif path == "/containers/create":
            status, payload, kind = 201, json.dumps({"Id": "abc123", "Warnings": []}).encode(), "application/json"
        elif path.endswith("/start"):
            status, payload, kind = 204, b"", "text/plain"
        elif path.endswith("/pods/missing"):
            status, payload, kind = 404, b'{"kind":"Status","code":404}', "application/json"
        elif path == "/moved":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/elsewhere")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        else:
            status, payload, kind = 200, json.dumps(record).encode(), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = _answer


@pytest.fixture(scope="module")
def api():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _ApiHandler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.seen = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def base(api):
    return f"http://127.0.0.1:{api.server_port}"


def test_kubernetes_node_speaks_the_api(registry, runtime, api):
    config = {"api_server": base(api), "bearer_token": "t0k", "default_namespace": "apps"}
    out = run_one(registry, runtime, "KubernetesNode", config, {"operation": "scale", "name": "web", "replicas": 4})
    assert out["status"] == "200"
    assert out["message"] == "scaled web to 4 replicas in namespace apps"
    sent = out["result"]
    assert (sent["method"], sent["target"]) == ("PUT", "/apis/apps/v1/namespaces/apps/deployments/web/scale")
    assert json.loads(sent["body"]) == {"apiVersion": "autoscaling/v1", "kind": "Scale",
                                        "metadata": {"name": "web", "namespace": "apps"}, "spec": {"replicas": 4}}
    assert sent["headers"]["authorization"] == "Bearer t0k"

    logs = run_one(registry, runtime, "KubernetesNode", config,
                   {"operation": "get_logs", "name": "web", "container": "c/1"})
    assert logs["result"] == "started\nready\n"
    assert api.seen[-1]["target"] == "/api/v1/namespaces/apps/pods/web/log?container=c%2F1"

    missing = run_one(registry, runtime, "KubernetesNode", config, {"operation": "get_pod", "name": "missing"})
    assert (missing["status"], missing["result"]) == ("404", {"kind": "Status", "code": 404})


@pytest.mark.parametrize("type_name, inputs, message", [
    ("KubernetesNode", {"operation": "get_pod", "name": ".."},
     "invalid input 'name': expected a single path segment (not empty, \".\" or \"..\"), got String(\"..\")"),
    ("DockerNode", {"operation": "inspect", "container_id": ""},
     "invalid input 'container_id': expected a single path segment (not empty, \".\" or \"..\"), got String(\"\")"),
    ("CloudNode", {"operation": "delete_instance", "instance_id": "."},
     "invalid input 'instance_id': expected a single path segment (not empty, \".\" or \"..\"), got String(\".\")"),
    ("KubernetesNode", {"operation": "get_pod"}, "missing required input: name"),
    ("DockerNode", {"operation": "kill"},
     "invalid input 'operation': expected list_containers, run, stop, remove, inspect, logs, got kill"),
])
def test_api_nodes_refuse_bad_inputs_before_sending(registry, runtime, api, type_name, inputs, message):
    before = len(api.seen)
    key = {"KubernetesNode": "api_server", "DockerNode": "api_url", "CloudNode": "base_url"}[type_name]
    assert error_of(registry, runtime, type_name, {key: base(api)}, inputs) == message
    assert len(api.seen) == before


def test_redirect_to_a_private_address_is_not_followed(registry, runtime, api):
    text = error_of(registry, runtime, "CloudNode", {"base_url": base(api) + "/moved#"}, {"operation": "list_instances"})
    assert text.startswith("node execution failed: cloud API request failed: redirect refused: "
                           "target is a private network address"), text


def test_docker_run_creates_then_starts(registry, runtime, api):
    before = len(api.seen)
    out = run_one(registry, runtime, "DockerNode", {"api_url": base(api)},
                  {"operation": "run", "image": "redis:7", "env": {"MODE": "cache", "N": 2}})
    assert out == {"result": {"Id": "abc123", "Warnings": []}, "status": "201",
                   "message": "created and started container from image redis:7"}
    create, start = api.seen[before:]
    assert json.loads(create["body"]) == {"Image": "redis:7", "Env": ["MODE=cache", "N="]}
    assert (start["method"], start["target"]) == ("POST", "/containers/abc123/start")


def test_cloud_node_creates_an_instance(registry, runtime, api):
    out = run_one(registry, runtime, "CloudNode", {"base_url": base(api), "provider": "acme", "api_key": "k"},
                  {"operation": "create_instance", "region": "eu-1", "config": {"disk": 20}})
    assert (out["provider"], out["status"], out["message"]) == ("acme", "200", "created instance in region eu-1")
    assert json.loads(out["result"]["body"]) == {"region": "eu-1", "instance_type": "standard", "config": {"disk": 20}}
    assert out["result"]["headers"]["authorization"] == "Bearer k"


def test_platform_node_reports_this_machine(registry, runtime):
    out = run_one(registry, runtime, "PlatformNode", None, {"operation": "info"})
    assert out == {"os": "linux", "arch": platform.machine(), "family": "unix", "cpus": os.cpu_count(),
                   "exe_suffix": "", "dll_suffix": ".so"}
    os.environ["RUDIVIR_EDGE_PY_TEST"] = "v"
    try:
        assert run_one(registry, runtime, "PlatformNode", None,
                       {"operation": "env", "env_var": "RUDIVIR_EDGE_PY_TEST"}) == {"value": "v"}
    finally:
        del os.environ["RUDIVIR_EDGE_PY_TEST"]


def test_state_machine_lives_across_workflow_runs(registry, runtime):
    machine = f"order-{uuid.uuid4()}"
    run_one(registry, runtime, "EdgeStateMachineNode", None,
            {"operation": "define", "machine_id": machine, "states": ["new", "paid", "shipped"],
             "transitions": [{"from": "new", "to": "paid"}, {"from": "paid", "to": "shipped"}]})
    refused = run_one(registry, runtime, "EdgeStateMachineNode", None,
                      {"operation": "transition", "machine_id": machine, "target_state": "shipped"})
    assert refused == {"machine_id": machine, "current_state": "new", "success": False,
                       "message": "transition from 'new' to 'shipped' is not allowed"}
    for state in ("paid", "shipped"):
        run_one(registry, runtime, "EdgeStateMachineNode", None,
                {"operation": "transition", "machine_id": machine, "target_state": state})
    state = run_one(registry, runtime, "EdgeStateMachineNode", None, {"operation": "get_state", "machine_id": machine})
    assert state["history"] == ["new", "paid", "shipped"]
    assert machine in run_one(registry, runtime, "EdgeStateMachineNode", None, {"operation": "list"})["machines"]


def test_data_and_migration_books(registry, runtime):
    key = f"cfg-{uuid.uuid4()}"
    stored = run_one(registry, runtime, "EdgeDataNode", None, {"operation": "store", "key": key, "data": {"b": 1, "a": [True, None]}})
    assert stored["version"] == 1
    assert stored["hash"] == hashlib.sha256(b'{"a":[true,null],"b":1}').hexdigest()
    got = run_one(registry, runtime, "EdgeDataNode", None, {"operation": "retrieve", "key": key})
    assert (got["data"], got["version"]) == ({"a": [True, None], "b": 1}, 1)

    planned = run_one(registry, runtime, "EdgeMigrationNode", None,
                      {"operation": "plan", "source": "edge-1", "target": "edge-2", "strategy": "blue_green"})
    mid = planned["migration_id"]
    assert uuid.UUID(mid).version == 4
    states = [run_one(registry, runtime, "EdgeMigrationNode", None, {"operation": "advance", "migration_id": mid})["state"]
              for _ in range(4)]
    assert states == ["in_progress", "validating", "switching", "completed"]
    assert error_of(registry, runtime, "EdgeMigrationNode", None, {"operation": "status", "migration_id": "none"}) == \
        "node execution failed: migration 'none' not found"


def test_warming_node_counts_answers(registry, runtime, api):
    before = len(api.seen)
    out = run_one(registry, runtime, "EdgeWarmingNode", {"concurrency": 2},
                  {"operation": "warm", "url": base(api) + "/health", "requests": 4})
    assert (out["success_count"], out["failure_count"]) == (4, 0)
    assert out["message"] == f"Warmed {base(api)}/health with 4 requests"
    assert len(api.seen) == before + 4


def test_figures_flow_from_one_node_to_the_next(registry, runtime):
    # The scaler's CPU-driven target becomes the optimizer's instance count.
    b = WorkflowBuilder()
    b.add_node("ResourceScalerNode", "scale", {"target_cpu_percent": 50.0})
    b.add_node("ResourceOptimizerNode", "opt", {"operation": "right_size", "memory_percent": 30.0})
    b.connect("scale", "target_instances", "opt", "current_instances")
    result = runtime.execute(b.build(registry), {"operation": "auto_scale", "cpu_percent": 75.0, "current_instances": 4})
    assert result["results"]["scale"]["message"] == "Auto-scale: CPU at 75.0% (target: 50.0%), scaling from 4 to 6 instances"
    assert result["results"]["opt"] == {
        "action": "resize", "target_instances": 5,
        "recommendations": ["Decrease instances from 6 to 5 to achieve ~60% utilization"]}


def test_monitoring_summary(registry, runtime):
    out = run_one(registry, runtime, "EdgeMonitoringNode", None, {"operation": "summary", "nodes_metrics": [
        {"node_id": "e1", "cpu_percent": 95.0, "memory_percent": 40.0},
        {"node_id": "e2", "cpu_percent": 20.0, "memory_percent": 30.0}]})
    assert out["overall_status"] == "unhealthy"
    assert out["alerts"] == ["CRITICAL: e1 is unhealthy (CPU: 95.0%, Memory: 40.0%)"]
    assert (out["healthy_count"], out["unhealthy_count"]) == (1, 1)
