"""The MCP discovery and executor nodes against real MCP servers, run through WorkflowRegistry:
the npm MCP SDK's server over stdio ("stdio:node ...") and over streamable HTTP on 127.0.0.1,
and the platform's own MCP endpoint serving a Python handler."""

import json
import os
import pathlib
import threading
import uuid

import pytest
from node_peers import SHIM, TESTS_DIR, NodeServer, node_program
from serving import wait_bound

from rudivir._rudivir import NodeRegistry, Orlan, OrlanConfig, Runtime, WorkflowBuilder, WorkflowRegistry

SDK_SERVER = os.path.join(TESTS_DIR, "python", "mcp", "peers", "sdk_server.mjs")
SDK = "@modelcontextprotocol/sdk"


@pytest.fixture(scope="module")
def node():
    return node_program(SDK)


def _js_path(path):
    # A stdio endpoint splits at every "/" and its child gets only a base environment, so the
    # launch code names a file by its segments, joined in JavaScript; the peer finds the SDK
    # from its own place.
    return f"p.join(p.sep,...{json.dumps(pathlib.Path(path).parts[1:])})"


@pytest.fixture(scope="module")
def flows():
    nodes = NodeRegistry()
    reg = WorkflowRegistry()
    for name, type_name in [("discovery", "MCPServiceDiscoveryNode"), ("call", "EnterpriseMCPExecutorNode")]:
        b = WorkflowBuilder()
        b.add_node(type_name, "n")
        reg.register(name, b.build(nodes))
    return reg, Runtime(nodes)


@pytest.fixture(scope="module")
def http_peer(node):
    with NodeServer(SDK_SERVER, "http", "json", 0, packages=[SDK]) as server:
        yield f"http://127.0.0.1:{server.port}/mcp"


def register(flows, endpoint, capability, healthy=True):
    reg, rt = flows
    out = reg.execute("discovery", rt, {"operation": "register", "service_name": "svc", "service_endpoint": endpoint,
                                        "capabilities": [capability]})["results"]["n"]
    sid = out["service_id"]
    if not healthy:
        reg.execute("discovery", rt, {"operation": "health_check", "service_id": sid, "filter": {"healthy": False}})
    return sid


def call(flows, sid, tool, args=None, retry=False):
    reg, rt = flows
    return reg.execute("call", rt, {"service_id": sid, "tool_name": tool, "tool_args": args or {},
                                    "retry_on_failure": retry})["results"]["n"]


def failure(flows, sid, tool):
    with pytest.raises(RuntimeError) as raised:
        call(flows, sid, tool)
    return str(raised.value.__cause__)


def endpoints(node, http_peer):
    # `node -e CODE x stdio` runs the peer, after the shim, with "stdio" as its argv[2].
    code = (f"const p=require('path');require({_js_path(SHIM)});"
            f"import(require('url').pathToFileURL({_js_path(SDK_SERVER)}).href)")
    return {"stdio": f"stdio:node/-e/{code}/x/stdio", "http": http_peer}


@pytest.mark.parametrize("kind", ["stdio", "http"])
def test_sdk_servers_answer_and_fail(flows, node, http_peer, kind):
    endpoint = endpoints(node, http_peer)[kind]
    cap = f"echo-{uuid.uuid4().hex}"
    sid = register(flows, endpoint, cap)
    out = call(flows, sid, "echo", {"text": "hi"})
    assert out["service_used"] == sid and out["retried"] is False
    assert "hi" in json.dumps(out["result"])
    text = failure(flows, sid, "fail")
    assert f"tool execution failed on {sid}: tool call on {sid}@" in text, text
    # Failover: an unhealthy service is skipped for a healthy one sharing a capability.
    sick = register(flows, endpoint, cap, healthy=False)
    out = call(flows, sick, "echo", {"text": "again"}, retry=True)
    assert out["service_used"] == sid and out["retried"] is True


def test_credentials_in_endpoints_are_masked(flows):
    sid = register(flows, "http://user:hunter2@127.0.0.1:9/mcp?token=sekrit-tok", f"m-{uuid.uuid4().hex}")
    text = failure(flows, sid, "echo")
    assert "hunter2" not in text and "sekrit-tok" not in text and "***@" in text, text
    ftp = register(flows, "ftp://h", f"f-{uuid.uuid4().hex}")
    assert "unsupported MCP service endpoint scheme: ftp://h" in failure(flows, ftp, "echo")


def test_platform_mcp_endpoint_as_a_service(flows):
    app = Orlan(OrlanConfig(host="127.0.0.1", port=0, mcp_allow_absent_origin=True,
                            graceful_shutdown_timeout_secs=2))
    app.handler("echo", lambda d: {"echoed": d.get("text")})
    server = threading.Thread(target=app.start, daemon=True)
    server.start()
    try:
        port = wait_bound(app, server)
        sid = register(flows, f"http://127.0.0.1:{port}/mcp/message", f"p-{uuid.uuid4().hex}")
        out = call(flows, sid, "echo", {"text": "via platform"})
        assert "via platform" in json.dumps(out["result"])
    finally:
        app.shutdown()
        server.join(15)
