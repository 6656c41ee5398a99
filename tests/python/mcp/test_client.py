import asyncio
import json
import logging
import os
import threading
import time

import pytest

import rudivir._rudivir as r
from mcp_peers import SDK_SERVER, STUB_SERVER, node_args

ECHO_HI = {"content": [{"type": "text", "text": "hi"}]}


def sdk_client(node, timeout_ms=None):
    return r.McpClient(r.stdio_transport("node", node_args(SDK_SERVER, "stdio")), timeout_ms)


def test_stdio_conversation_with_the_sdk_server(node):
    client = sdk_client(node)
    info = client.initialize()
    assert (info.name, info.version) == ("sdk-peer", "1.2.3")
    assert info.capabilities.has_tools() and info.capabilities.has_resources()
    assert [t.name for t in client.list_tools()] == ["echo", "add", "fail"]
    echo = client.list_tools()[0]
    assert echo.description == "echoes text"
    assert echo.input_schema == {"properties": {"text": {"type": "string"}}, "type": "object"}
    assert client.call_tool("echo", {"text": "hi"}) == ECHO_HI
    assert client.call_tool("add", {"a": 2, "b": 3}) == {"content": [{"type": "text", "text": "5"}]}
    [resource] = client.list_resources()
    assert (resource.uri, resource.name, resource.mime_type) == ("memo://greeting", "greeting", "text/plain")
    assert client.read_resource("memo://greeting")["contents"][0]["text"] == "hello"
    assert client.ping() is None
    assert client.close() is None
    assert client.call_tool("echo", {"text": "hi"}) == ECHO_HI  # close() changes nothing
    with pytest.raises(RuntimeError) as failed:
        client.call_tool("fail", {})
    assert str(failed.value).startswith("MCP tool execution error: ")
    assert "the tool broke" in str(failed.value)
    with pytest.raises(RuntimeError, match=r"^MCP tool not found: nope: "):
        client.call_tool("nope")


def test_awaitable_forms(node):
    client = sdk_client(node)
    coroutine = client.initialize_async()  # nothing sent before it runs

    async def main():
        info = await coroutine
        results = await asyncio.gather(*[client.call_tool_async("echo", {"text": str(i)}) for i in range(20)])
        tools = await client.list_tools_async()
        resources = await client.list_resources_async()
        read = await client.read_resource_async("memo://greeting")
        return info, results, tools, resources, read

    info, results, tools, resources, read = asyncio.run(main())
    assert info.name == "sdk-peer"
    assert [res["content"][0]["text"] for res in results] == [str(i) for i in range(20)]
    assert len(tools) == 3 and len(resources) == 1 and read["contents"][0]["text"] == "hello"
    with pytest.raises(TypeError):
        client.call_tool_async("echo", {"when": {1, 2}})  # raised by the call, not the await
    assert not hasattr(client, "ping_async") and not hasattr(client, "close_async")


def test_threads_share_one_client(node):
    client = sdk_client(node)
    client.initialize()
    answers, errors = {}, []

    def work(n):
        try:
            for k in range(5):
                answers[(n, k)] = client.call_tool("echo", {"text": f"{n}-{k}"})["content"][0]["text"]
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert answers == {(n, k): f"{n}-{k}" for n in range(8) for k in range(5)}


def test_arguments_and_results_cross_as_exact_json(node):
    client = r.McpClient(r.stdio_transport("/usr/bin/python3", [STUB_SERVER]))
    client.initialize()
    big = 2**64 - 1
    args = {"big": big, "neg": -(2**63), "f": 1.5, 1: "int key", "t": (1, 2)}
    got = client.call_tool("echo", args)["structuredContent"]["received"]
    assert got == {"big": big, "neg": -(2**63), "f": 1.5, "1": "int key", "t": [1, 2]}
    assert type(got["big"]) is int
    assert client.list_tools()[0].input_schema["maximum"] == big
    assert client.call_tool("echo")["structuredContent"]["received"] == {}
    assert client.call_tool("echo", None)["structuredContent"]["received"] == {}
    assert client.call_tool("echo", [1, 2])["structuredContent"]["received"] == [1, 2]
    with pytest.raises(ValueError, match="^argument not JSON-serializable: "):
        client.call_tool("echo", {"x": float("nan")})
    with pytest.raises(TypeError):
        client.call_tool("echo", {"x": {1}})
    with pytest.raises(TypeError):
        client.call_tool(5)


@pytest.mark.parametrize("huge", [
    {"bytes": 64 * 1024 * 1024 + 4096, "pause": 0},    # the rest is in when the next call is sent
    {"bytes": 64 * 1024 * 1024 + 4096, "pause": 0.5},  # the rest arrives while that call waits
    {"line": 64 * 1024 * 1024 + 1},                    # one byte over: its end comes with the read
])
def test_an_answer_over_the_size_limit_fails_only_its_own_call(huge):
    client = r.McpClient(r.stdio_transport("/usr/bin/python3", [STUB_SERVER]), timeout_ms=20000)
    client.initialize()
    pause = huge.get("pause", 0)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^MCP protocol error: inbound message exceeds maximum allowed size \(67108864 bytes\)$"):
            client.call_tool("huge", huge)
        if not pause:
            time.sleep(0.3)
        assert client.call_tool("echo", {"n": 3})["structuredContent"]["received"] == {"n": 3}
    # A large answer within the limit still arrives whole.
    assert len(client.call_tool("huge", {"bytes": 1 << 20})["content"][0]["text"]) == 1 << 20


def test_stdio_child_gets_only_the_listed_environment(monkeypatch):
    monkeypatch.setenv("RUDIVIR_TEST_HOST_SECRET", "s3cret")
    monkeypatch.setenv("RUDIVIR_TEST_PASSED", "given")
    monkeypatch.setenv("LANG", "C.UTF-8")
    client = r.McpClient(r.stdio_transport("/usr/bin/python3", [STUB_SERVER], pass_env=["RUDIVIR_TEST_PASSED"]))
    client.initialize()
    names = set(client.call_tool("environment")["structuredContent"]["environment"]) - {"LC_CTYPE"}
    base = {"PATH", "HOME", "LANG", "LC_ALL", "TERM", "USER", "LOGNAME", "SHELL", "TMPDIR"}
    assert "RUDIVIR_TEST_HOST_SECRET" not in names
    assert names == {n for n in base if n in os.environ} | {"RUDIVIR_TEST_PASSED"}
    with pytest.raises(TypeError):
        r.stdio_transport("/usr/bin/python3", [STUB_SERVER], pass_env="PATH")


def test_timeout_and_repr(node):
    client = r.McpClient(r.stdio_transport("/usr/bin/python3", [STUB_SERVER]), timeout_ms=1500)
    assert repr(client) == "McpClient(timeout_ms=1500)"
    client.initialize()
    with pytest.raises(RuntimeError) as failed:
        client.call_tool("sleep", {"secs": 3})
    assert str(failed.value) == "MCP operation timed out after 1500ms"
    assert type(failed.value) is RuntimeError and not hasattr(failed.value, "status")
    assert repr(r.McpClient(r.stdio_transport("/usr/bin/python3", [STUB_SERVER]))) == "McpClient(timeout_ms=30000)"
    assert repr(r.McpClient(r.stdio_transport("/usr/bin/python3", [STUB_SERVER]), 0)) == "McpClient(timeout_ms=0)"
    huge = r.McpClient(r.stdio_transport("/usr/bin/python3", [STUB_SERVER]), 2**64 - 1)
    assert repr(huge) == f"McpClient(timeout_ms={2**64 - 1})"  # saturates, never overflows
    assert huge.initialize().name == "stub"


def test_transport_is_consumed_once(node):
    transport = r.stdio_transport("/usr/bin/python3", [STUB_SERVER])
    assert repr(transport) == "McpTransport(kind='stdio')"
    with pytest.raises(OverflowError):
        r.McpClient(transport, -1)
    assert repr(transport) == "McpTransport(kind='stdio')"  # a refused argument leaves it ready
    first = r.McpClient(transport)
    with pytest.raises(ValueError) as again:
        r.McpClient(transport)
    assert str(again.value) == "McpTransport already consumed — each transport may back only one McpClient"
    assert repr(transport) == "McpTransport(kind='consumed')"
    assert first.initialize().name == "stub"
    with pytest.raises(TypeError):
        r.McpClient("not a transport")
    with pytest.raises(TypeError):
        r.McpTransport()


@pytest.mark.parametrize(
    "command, rule",
    [
        ("", "command must not be empty"),
        ("../bin/node", "command contains path traversal sequence '..'"),
        ("./npx", "command './npx' is a relative/CWD-relative path and was rejected"),
        ("bin/node", "command 'bin/node' is a relative/CWD-relative path and was rejected"),
        ("bash", "command 'bash' is not in the allowlist and was rejected"),
        ("/usr/bin/env", "command 'env' is not in the allowlist and was rejected"),
        ("Python3", "command 'Python3' is not in the allowlist"),
        ("python3.12", "command 'python3.12' is not in the allowlist"),
        ("/tmp/python3", "command '/tmp/python3' is an absolute path outside the vetted system directories"),
    ],
)
def test_command_refusals(command, rule):
    with pytest.raises(RuntimeError) as refused:
        r.stdio_transport(command, [])
    assert str(refused.value).startswith("MCP transport error: " + rule)


def test_stdio_argument_types():
    with pytest.raises(TypeError):
        r.stdio_transport("python3", "server.py")
    with pytest.raises(TypeError):
        r.stdio_transport("python3", ["a", 1])
    with pytest.raises(TypeError):
        r.stdio_transport(b"python3")


def test_http_transport_address_rules(caplog):
    with pytest.raises(RuntimeError) as refused:
        r.http_transport("http://127.0.0.1:9/mcp")
    assert str(refused.value) == "MCP transport error: URL points to private network"
    with caplog.at_level(logging.WARNING):
        trusted = r.http_transport("http://user:secret@127.0.0.1:9/mcp", trusted=True)
    assert repr(trusted) == "McpTransport(kind='http', endpoint='http://***@127.0.0.1:9/mcp')"
    warnings = [rec for rec in caplog.records if "mcp.http_transport.trusted" in rec.getMessage()]
    assert len(warnings) == 1
    assert "secret" not in warnings[0].getMessage() and "secret" not in str(warnings[0].__dict__)
    with pytest.raises(RuntimeError) as metadata:
        r.http_transport("http://169.254.169.254/latest", trusted=True)
    assert str(metadata.value).startswith(
        "MCP transport error: URL points to a private network address that first-hop policy "
        "AllowInternalUnicastAndLoopback does not admit")
    with pytest.raises(RuntimeError, match="^MCP transport error: unsupported URL scheme 'ftp'"):
        r.http_transport("ftp://example.com/x")
    with pytest.raises(RuntimeError, match="^MCP transport error: invalid URL: "):
        r.http_transport("not a url")
    with pytest.raises(TypeError):
        r.http_transport("https://example.com/mcp", trusted=1)
    with pytest.raises(TypeError):
        r.http_transport("https://example.com/mcp", trusted=None)
    assert repr(r.http_transport("https://example.com/mcp")) == "McpTransport(kind='http', endpoint='https://example.com/mcp')"


def test_sse_transport_base():
    assert repr(r.sse_transport("http://127.0.0.1:9/base///", trusted=True)) == (
        "McpTransport(kind='sse', base='http://127.0.0.1:9/base')")
    with pytest.raises(RuntimeError, match="^MCP transport error: URL points to private network$"):
        r.sse_transport("http://localhost:9/")


def test_http_conversation_and_session_recovery(http_peer):
    client = r.McpClient(r.http_transport(http_peer.url, trusted=True), timeout_ms=10000)
    assert client.initialize().name == "sdk-peer"
    assert client.call_tool("echo", {"text": "hi"}) == ECHO_HI
    http_peer.stop()
    http_peer.start()  # same port, no sessions: the held session id now gets a 404
    assert client.call_tool("echo", {"text": "hi"}) == ECHO_HI


def test_http_status_errors():
    import http.server

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("content-length", 0)))
            status = int(self.path.strip("/"))
            self.send_response(status)
            self.send_header("content-type", "text/plain")
            body = b"gone away"
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for status in (404, 401, 503):
            client = r.McpClient(r.http_transport(f"http://127.0.0.1:{server.server_port}/{status}", trusted=True))
            with pytest.raises(r.McpHttpError) as failed:
                client.initialize()
            error = failed.value
            assert isinstance(error, RuntimeError) and error.status == status and type(error.status) is int
            assert str(error).startswith(f"MCP HTTP error: status={status} ")
            assert type(error.__cause__) is RuntimeError and str(error.__cause__) == str(error)
    finally:
        server.shutdown()
    assert not hasattr(r.McpHttpError("x"), "status")
    assert repr(r.McpHttpError) == "<class 'rudivir._rudivir.McpHttpError'>"
