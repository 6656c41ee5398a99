"""McpServer: registrations, transport and authentication settings, and serving over standard
input and output to the npm MCP SDK's client."""

import json
import os
import subprocess
import sys

import pytest
from node_peers import peer_env, run_node

from rudivir._rudivir import McpClient, McpServer, stdio_transport

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(os.path.dirname(HERE))
BUILD_PYTHON = os.path.join(os.path.dirname(TESTS_DIR), "build", "python")


def test_construction_and_transport_settings():
    server = McpServer("my-app", "1.0.0")
    assert repr(server) == 'McpServer(name="my-app", tools=0, resources=0, prompts=0, transport="stdio")'
    assert server.name == "my-app" and server.version == "1.0.0"
    assert server.get_transport_config() == {"host": "127.0.0.1", "port": 3000}
    http = McpServer("a", "1", transport="HTTP")
    assert http.transport() == "http" and http.get_transport_config()["port"] == 8080
    with pytest.raises(ValueError) as ws:
        server.set_transport("ws")
    assert str(ws.value) == 'invalid input: unknown transport: "ws", expected one of: stdio, sse, http'
    with pytest.raises(ValueError, match='"websocket"'):
        McpServer("a", "1", transport="WebSocket")
    server.set_transport("sse")
    server.set_http_config("0.0.0.0", 9000)
    assert server.transport() == "sse" and server.get_transport_config() == {"host": "0.0.0.0", "port": 9000}
    server.set_transport("http")
    assert server.get_transport_config() == {"host": "127.0.0.1", "port": 8080}
    with pytest.raises(OverflowError):
        server.set_sse_config("h", 70000)


def test_registrations_listings_and_local_reads():
    server = McpServer("docs", "1.0")
    server.register_tool("t", "d", lambda args: args)
    server.register_tool("t", "d", lambda args: args)
    with pytest.raises(TypeError) as schema:
        server.register_tool("t", "d", print, schema=[1])
    assert schema.value.__notes__ == ["while processing 'schema'"]
    assert server.tool_count() == 2
    server.register_resource("file:///a", "a", "static text")
    server.register_resource("file:///a", "a2", "again")
    server.register_dynamic_resource("memo://x", "x", lambda uri: uri.upper(), mime_type="text/plain")
    server.register_dynamic_resource("memo://bad", "bad", lambda uri: b"bytes")
    assert server.list_resources()[0] == {"uri": "file:///a", "name": "a", "description": None, "mimeType": None}
    assert server.read_resource("file:///a") == "static text"
    assert server.read_resource("memo://x") == "MEMO://X"
    with pytest.raises(ValueError, match="resource handler must return str, got: "):
        server.read_resource("memo://bad")
    assert server.remove_resource("file:///a") is True and server.remove_resource("file:///a") is False
    server.register_prompt("p", lambda args: [{"role": "user", "content": args["x"]}],
                           arguments=[{"name": "x", "required": "yes"}])
    server.register_prompt("plain", lambda args: ())
    server.register_prompt("norole", lambda args: [{"content": "c"}])
    assert server.list_prompts()[0] == {"name": "p", "description": None,
                                        "arguments": [{"name": "x", "description": None, "required": True}]}
    assert server.list_prompts()[1]["arguments"] == []
    assert server.get_prompt("p", {"x": "hi"}) == [{"role": "user", "content": "hi"}]
    with pytest.raises(ValueError, match="required argument 'x' for prompt 'p'"):
        server.get_prompt("p")
    with pytest.raises(ValueError, match="prompt handler must return a list of message dicts"):
        server.get_prompt("plain")
    with pytest.raises(ValueError, match="message dict must have 'role' key"):
        server.get_prompt("norole")
    with pytest.raises(ValueError, match="^prompt argument dict must have 'name' key$"):
        server.register_prompt("q", print, arguments=[{"description": "d"}])
    assert server.prompt_count() == 3
    assert repr(server) == 'McpServer(name="docs", tools=2, resources=2, prompts=3, transport="stdio")'


def test_authentication_settings():
    server = McpServer("a", "1")
    assert server.authenticate() == {"authenticated": True, "identity": None, "method": None}
    with pytest.raises(ValueError, match="^auth config missing required field: 'enabled'$"):
        server.with_auth({"methods": []})
    with pytest.raises(ValueError, match="^auth config missing required field: 'methods'$"):
        server.with_auth({"enabled": True})
    with pytest.raises(ValueError, match="""^unknown auth method type: "oauth", expected 'api_key' or 'jwt'$"""):
        server.with_auth({"enabled": True, "methods": [{"type": "oauth"}]})
    with pytest.raises(ValueError, match="^api_key method missing required field: 'keys'$"):
        server.with_auth({"enabled": True, "methods": [{"type": "api_key"}]})
    assert server.authenticate() == {"authenticated": True, "identity": None, "method": None}  # unchanged
    server.with_auth({"enabled": True, "methods": [{"type": "api_key", "keys": ["k-1"]}]})
    assert server.authenticate("Bearer k-1") == {"authenticated": True, "identity": None, "method": "api_key"}
    for header in ["Bearer other", None, "Basic k-1"]:
        with pytest.raises(ValueError, match="^Authentication failed$"):
            server.authenticate(header)
    server.disable_auth()
    assert server.authenticate() == {"authenticated": True, "identity": None, "method": None}
    fresh = McpServer("b", "1")
    fresh.disable_auth()
    assert fresh.authenticate("anything")["method"] is None


def test_serve_stdio_postures_and_end_of_input():
    server = McpServer("a", "1")
    with pytest.raises(ValueError) as admin:
        server.serve_stdio("admin")
    assert str(admin.value) == ('McpServer.serve_stdio(caller="admin"): unknown caller posture. Expected '
                                "'unauthenticated' or 'verified'.")
    with pytest.raises(RuntimeError, match=r"caller='verified'.*caller='unauthenticated'"):
        server.serve_stdio("verified")
    code = ("from rudivir._rudivir import McpServer\n"
            "print(repr(McpServer('a', '1').serve_stdio('unauthenticated')))\n")
    done = subprocess.run([sys.executable, "-c", code], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "None"


def test_sdk_client_calls_python_tools_resources_and_prompts():
    done = run_node(os.path.join(HERE, "peers", "mcp_sdk_client.mjs"), os.path.join(HERE, "peers", "mcp_stdio_app.py"),
                    packages=["@modelcontextprotocol/sdk"], env=peer_env(PYTHONPATH=os.pathsep.join(sys.path)))
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["server"] == {"name": "py-app", "version": "2.0.0"}
    assert seen["tools"] == ["add", "fail", "clearance"]
    assert json.loads(seen["clearance"]["content"][0]["text"]) == "ClearanceVerdict.verified(3)"
    assert json.loads(seen["add"]["content"][0]["text"]) == {"sum": 42}
    # A Python error reaches the client as a JSON-RPC error without its detail.
    assert seen["failing"] == {"thrown": "MCP error -32603: Request rejected"}
    assert seen["resources"] == ["memo://clock"]
    assert seen["clock"]["contents"][0]["text"] == "memo://clock read 1 time(s)"
    assert seen["prompts"] == [{"name": "greet", "arguments": [{"name": "who", "description": "name",
                                                                 "required": True}]}]
    assert seen["greet"]["messages"] == [{"role": "user", "content": {"type": "text", "text": "Hello, Ada"}}]


def test_tool_arguments_must_be_an_object(monkeypatch):
    # Absent or null arguments are none; any other value that is not an object is refused
    # before the tool runs, rather than run as no arguments.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(sys.path))
    app = os.path.join(HERE, "peers", "mcp_tool_args_app.py")
    client = McpClient(stdio_transport("/usr/bin/python3", [app], pass_env=["PYTHONPATH"]), 30000)
    client.initialize()
    for arguments in ([1, 2], "hello", 5, [], True):
        with pytest.raises(RuntimeError) as refused:
            client.call_tool("record", arguments)
        # The client reads -32602 on tools/call as a tool it could not call, with the server's text.
        assert str(refused.value) == "MCP tool not found: record: arguments must be a JSON object", arguments
    runs = lambda answer: json.loads(answer["content"][0]["text"])["runs"]  # noqa: E731
    assert runs(client.call_tool("record")) == [{}]
    assert runs(client.call_tool("record", None)) == [{}, {}]
    assert runs(client.call_tool("record", {"a": [1]})) == [{}, {}, {"a": [1]}]
