"""Webhook and WebSocket nodes through workflows: a sender on 127.0.0.1 feeds the webhook's
ephemeral listener; a WebSocket server on 127.0.0.1 answers the WebSocket node."""

import asyncio
import logging
import queue
import socket
import threading
import time

import pytest

from node_helpers import FAILED, workflow

# ---------------------------------------------------------------------------------
# WebhookNode

class _UrlCatcher(logging.Handler):
    def __init__(self):
        super().__init__()
        self.urls = queue.Queue()

    def emit(self, record):
        url = getattr(record, "listening_url", None)
        if url is None:
            text = record.getMessage()
            if "listening_url=" in text:
                url = text.split("listening_url=", 1)[1].split()[0].strip('"')
        if url is not None:
            self.urls.put(url)


@pytest.fixture
def webhook_urls():
    handler = _UrlCatcher()
    logger = logging.getLogger("rudivir_nodes.http.webhook")
    logger.addHandler(handler)
    old = logger.level
    logger.setLevel(logging.INFO)
    yield handler.urls
    logger.removeHandler(handler)
    logger.setLevel(old)


def raw_request(port, data, read=True):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        if data:
            s.sendall(data)
        else:
            s.shutdown(socket.SHUT_WR)
        if not read:
            return b""
        chunks = []
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def run_webhook(registry, runtime, config, senders, webhook_urls):
    """Runs the webhook in a thread; `senders` get the port once it is listening."""
    result = {}

    def target():
        try:
            result["out"] = runtime.execute(workflow(registry, "WebhookNode", config))["results"]["n"]
        except Exception as e:  # noqa: BLE001 - handed back to the test
            result["error"] = e

    t = threading.Thread(target=target)
    t.start()
    url = webhook_urls.get(timeout=10)
    port = int(url.split(":")[2].split("/")[0])
    answers = [send(port) for send in senders]
    t.join(timeout=20)
    return result, answers, url


def test_webhook_takes_the_first_matching_request(registry, runtime, webhook_urls):
    body = b'{"k": 1}'
    senders = [
        lambda p: raw_request(p, b""),  # an empty connection is ignored
        lambda p: raw_request(p, b"POST /other HTTP/1.1\r\nHost: x\r\n\r\n"),
        lambda p: raw_request(p, b"GET /webhook HTTP/1.1\r\nHost: x\r\n\r\n"),
        lambda p: raw_request(p, b"post /webhook?a=1&b&c=x%20y&&a=2 HTTP/1.1\r\nX-Trace :  abc \r\n"
                                 + f"Content-Length: {len(body)}\r\n\r\n".encode() + body),
    ]
    result, answers, url = run_webhook(registry, runtime, None, senders, webhook_urls)
    assert answers[1].startswith(b"HTTP/1.1 404 Not Found")
    assert answers[2].startswith(b"HTTP/1.1 405 Method Not Allowed")
    assert answers[3].startswith(b"HTTP/1.1 200 OK")
    out = result["out"]
    assert out["method"] == "post" and out["path"] == "/webhook"
    assert out["query_params"] == {"a": "2", "b": "", "c": "x%20y"}
    assert out["headers"]["x-trace"] == "abc"
    assert out["body"] == {"k": 1}
    assert out["listening_url"] == url and url.startswith("http://0.0.0.0:") and url.endswith("/webhook")


def test_webhook_reads_a_body_sent_after_the_head(registry, runtime, webhook_urls):
    def sender(port):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"PUT /in HTTP/1.1\r\nContent-Length: 7\r\n\r\n")
            time.sleep(0.1)
            s.sendall(b"  42   ")
            return s.recv(100)

    result, answers, _ = run_webhook(registry, runtime, {"path": "/in", "allowed_methods": ["put", 3]}, [sender],
                                     webhook_urls)
    assert answers[0].startswith(b"HTTP/1.1 200 OK")
    assert result["out"]["body"] == 42 and result["out"]["query_params"] == {}


def test_webhook_secret_when_configured(registry, runtime, webhook_urls):
    senders = [
        lambda p: raw_request(p, b"POST /webhook HTTP/1.1\r\n\r\nhello"),
        lambda p: raw_request(p, b"POST /webhook HTTP/1.1\r\nX-Webhook-Secret: s3cret\r\n\r\nhello"),
    ]
    result, answers, _ = run_webhook(registry, runtime, {"secret": "s3cret"}, senders, webhook_urls)
    assert answers[0].startswith(b"HTTP/1.1 401 Unauthorized")
    assert result["out"]["body"] == "hello"


def test_webhook_start_false_and_timeout(registry, runtime):
    assert runtime.execute(workflow(registry, "WebhookNode"), {"start": False})["results"]["n"] == {"listening_url": ""}
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        runtime.execute(workflow(registry, "WebhookNode", {"timeout_ms": 300}), {"start": "yes"})
    assert str(info.value) == FAILED + "node execution timed out after 300ms"
    assert 0.25 < time.monotonic() - started < 5


def test_webhook_malformed_request_line_fails(registry, runtime, webhook_urls):
    result, _, _ = run_webhook(registry, runtime, None, [lambda p: raw_request(p, b"NONSENSE\r\n\r\n")], webhook_urls)
    assert str(result["error"]) == FAILED + "node execution failed: malformed request line: NONSENSE"


# ---------------------------------------------------------------------------------
# WebSocketNode

@pytest.fixture(scope="module")
def ws_server():
    websockets = pytest.importorskip("websockets")
    received = queue.Queue()
    ready = threading.Event()
    state = {}

    async def handler(ws, path=None):
        path = path or ws.path
        if path == "/echo":
            async for message in ws:
                await ws.send(message)
        elif path == "/json":
            await ws.send('{"x":2}')
            await asyncio.sleep(0.5)
        elif path == "/text":
            await ws.send("hello")
        elif path == "/ping":
            await ws.ping(b"pp")
            await asyncio.sleep(0.5)
        elif path == "/bye":
            await ws.close(1000, "bye")
        elif path == "/silent":
            await asyncio.sleep(5)
        elif path == "/sink":
            try:
                async for message in ws:
                    received.put(message)
            except Exception:  # noqa: BLE001 - a close without a code ends the loop
                pass

    def serve():
        loop = asyncio.new_event_loop()
        state["loop"] = loop

        async def main():
            server = await websockets.serve(handler, "127.0.0.1", 0)
            state["port"] = server.sockets[0].getsockname()[1]
            state["server"] = server
            ready.set()
            await server.wait_closed()

        loop.run_until_complete(main())

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    ready.wait(10)
    yield f"ws://127.0.0.1:{state['port']}", received
    state["loop"].call_soon_threadsafe(state["server"].close)


@pytest.fixture(scope="module")
def wss_server(tmp_path_factory):
    """An echo server over TLS with two certificates from a private CA: one naming
    127.0.0.1 and one naming only localhost."""
    websockets = pytest.importorskip("websockets")
    trustme = pytest.importorskip("trustme")
    import ssl

    ca = trustme.CA()
    ca_file = str(tmp_path_factory.mktemp("wss") / "ca.pem")
    ca.cert_pem.write_to_path(ca_file)
    contexts = {}
    for name, hosts in (("ip", ("127.0.0.1",)), ("named", ("localhost",))):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert(*hosts).configure_cert(context)
        contexts[name] = context
    ready = threading.Event()
    state = {}

    async def echo(ws, path=None):
        async for message in ws:
            await ws.send(message)

    def serve():
        loop = asyncio.new_event_loop()
        state["loop"] = loop

        async def main():
            servers = [await websockets.serve(echo, "127.0.0.1", 0, ssl=contexts[n]) for n in ("ip", "named")]
            state["ports"] = [s.sockets[0].getsockname()[1] for s in servers]
            state["servers"] = servers
            ready.set()
            await asyncio.gather(*(s.wait_closed() for s in servers))

        loop.run_until_complete(main())

    threading.Thread(target=serve, daemon=True).start()
    ready.wait(10)
    ip_port, named_port = state["ports"]
    yield ca_file, f"wss://127.0.0.1:{ip_port}", f"wss://127.0.0.1:{named_port}"
    for server in state["servers"]:
        state["loop"].call_soon_threadsafe(server.close)


def ws(registry, runtime, url, inputs, timeout_ms=2000):
    return runtime.execute(workflow(registry, "WebSocketNode", {"url": url, "message_timeout_ms": timeout_ms}),
                           inputs)["results"]["n"]


def test_websocket_send_and_receive(registry, runtime, ws_server):
    base, received = ws_server
    assert ws(registry, runtime, base + "/echo", {"action": "Send_And_Receive", "message": {"a": 1}}) == \
        {"message": {"a": 1}, "status": "received"}
    assert ws(registry, runtime, base + "/sink", {"action": "send", "message": {"a": 1}}) == {"status": "sent"}
    assert received.get(timeout=30) == '{"a":1}'
    assert ws(registry, runtime, base + "/echo", {"action": "send_and_receive", "message": b"\x00\x01"}) == \
        {"message": b"\x00\x01", "status": "received"}
    assert ws(registry, runtime, base + "/echo", {"action": "send_and_receive", "message": "plain"})["message"] == "plain"


def test_websocket_send_connect_close(registry, runtime, ws_server):
    base, received = ws_server
    assert ws(registry, runtime, base + "/sink", {"action": "send", "message": None}) == {"status": "sent"}
    assert received.get(timeout=30) == "null"
    assert ws(registry, runtime, base + "/sink", {"action": "connect"}) == {"status": "connected"}
    # close never touches the network
    assert ws(registry, runtime, "ws://127.0.0.1:1/", {"action": "CLOSE"}) == {"status": "disconnected"}


@pytest.mark.parametrize("path, outputs", [
    ("/json", {"message": {"x": 2}, "status": "received"}),
    ("/text", {"message": "hello", "status": "received"}),
    ("/ping", {"message": b"pp", "status": "received"}),
    ("/bye", {"message": "close: 1000 bye", "status": "received"}),
])
def test_websocket_receive(registry, runtime, ws_server, path, outputs):
    base, _ = ws_server
    assert ws(registry, runtime, base + path, {"action": "receive"}) == outputs


def test_websocket_errors(registry, runtime, ws_server):
    base, _ = ws_server
    with pytest.raises(RuntimeError) as info:
        ws(registry, runtime, base + "/silent", {"action": "receive"}, timeout_ms=300)
    assert str(info.value) == FAILED + "node execution timed out after 300ms"
    cases = [
        ({"action": "ping"},
         "invalid input 'action': expected one of: connect, send, receive, close, send_and_receive, got ping"),
        ({"action": "send"}, "missing required input: message"),
        ({}, "missing required input: action"),
    ]
    for inputs, message in cases:
        with pytest.raises(RuntimeError) as info:
            ws(registry, runtime, "ws://127.0.0.1:1/", inputs)
        assert str(info.value) == FAILED + message
    with pytest.raises(RuntimeError) as info:
        ws(registry, runtime, "ws://127.0.0.1:1/", {"action": "connect"})
    assert str(info.value).startswith(FAILED + "node execution failed: WebSocket connection to ws://127.0.0.1:1/ failed: ")
    with pytest.raises(RuntimeError) as info:
        ws(registry, runtime, "ws://127.0.0.1:1/", {"action": "receive"})
    assert str(info.value).startswith(FAILED + "node execution failed: WebSocket connection failed: ")


def test_websocket_over_tls(registry, runtime, wss_server, monkeypatch, tmp_path):
    ca_file, trusted, wrong_name = wss_server
    # The peer is verified against the system trust store, which SSL_CERT_FILE replaces here.
    monkeypatch.setenv("SSL_CERT_FILE", ca_file)
    assert ws(registry, runtime, trusted + "/echo", {"action": "send_and_receive", "message": {"a": 1}}) == \
        {"message": {"a": 1}, "status": "received"}
    assert ws(registry, runtime, trusted, {"action": "connect"}) == {"status": "connected"}
    # A certificate for another name, or from a CA nobody trusts, is refused.
    with pytest.raises(RuntimeError) as info:
        ws(registry, runtime, wrong_name, {"action": "receive"})
    assert str(info.value) == FAILED + "node execution failed: WebSocket connection failed: TLS certificate verification failed"
    other_ca = tmp_path / "other.pem"
    __import__("trustme").CA().cert_pem.write_to_path(str(other_ca))
    monkeypatch.setenv("SSL_CERT_FILE", str(other_ca))
    with pytest.raises(RuntimeError) as info:
        ws(registry, runtime, trusted, {"action": "connect"})
    assert str(info.value) == (FAILED + "node execution failed: WebSocket connection to " + trusted +
                               "/ failed: TLS certificate verification failed")


def test_websocket_refuses_urls_it_cannot_open(registry, runtime):
    for url, text in [("http://127.0.0.1:1/", "unsupported URL scheme 'http'"), ("not a url", "invalid URL: ")]:
        with pytest.raises(RuntimeError) as info:
            ws(registry, runtime, url, {"action": "receive"})
        assert str(info.value).startswith(FAILED + "node execution failed: WebSocket connection failed: " + text)
