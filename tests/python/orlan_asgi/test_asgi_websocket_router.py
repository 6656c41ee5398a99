"""A WebSocket upgrade through OrlanAsgiApp meets the application's router and layers before a
session opens: the JWT and RBAC layers of the authentication plugin and the WebSocket Origin
rule. Served by uvicorn on 127.0.0.1 (a refusal there is the close before accept, which the
server answers with 403), and driven directly with the denial-response extension, where the
router's own answer reaches the client."""

import asyncio
import json
import time

import httpx
import jwt as pyjwt
import pytest
import websockets

from rudivir._rudivir import JwtConfig, Orlan, OrlanAuthPlugin, OrlanConfig, RbacConfig
from rudivir.orlan.asgi import OrlanAsgiApp

from asgi_helpers import Served

SECRET = "w" * 32
EVIL = "https://evil.example"


def token(sub, role):
    now = int(time.time())
    return pyjwt.encode({"sub": sub, "role": role, "exp": now + 300, "iat": now}, SECRET, algorithm="HS256")


def bearer(sub, role):
    return {"Authorization": f"Bearer {token(sub, role)}"}


class Chat:
    """An application with JWT + RBAC whose /chat route records every callback it runs."""

    def __init__(self, **config):
        self.calls = []
        app = Orlan(OrlanConfig(enable_mcp=False, **config))
        rbac = RbacConfig(roles={"admin": ["chat:join", "echo:call"], "viewer": ["other"]},
                          route_permissions={"GET /chat": "chat:join", "POST /api/echo": "echo:call"})
        app.with_auth(OrlanAuthPlugin(jwt=JwtConfig(secret=SECRET), rbac=rbac))
        app.handler_extract("echo", lambda body: body)

        def on_connect(cid, info):
            self.calls.append(("connect", info))
            return "welcome"

        def on_message(cid, text):
            self.calls.append(("message", text))
            return "echo:" + text

        self.hub = app.register_websocket("/chat", on_message, on_connect)
        self.asgi = OrlanAsgiApp(app)


@pytest.fixture(scope="module")
def served():
    chat = Chat(websocket_allowed_origins=["https://app.example"])
    server = Served(chat.asgi)
    server.chat = chat
    yield server
    server.stop()


async def attempt(port, headers, origin=None):
    """'open <welcome> <reply>' or 'refused <HTTP status>'."""
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}/chat", extra_headers=headers, origin=origin) as ws:
            welcome = await asyncio.wait_for(ws.recv(), 5)
            await ws.send("hi")
            return f"open {welcome} {await asyncio.wait_for(ws.recv(), 5)}"
    except websockets.exceptions.InvalidStatusCode as e:
        return f"refused {e.status_code}"


@pytest.mark.parametrize("headers, origin, want", [
    ({}, None, "refused 403"),                                   # no token: the JWT layer's 401
    ({"Authorization": "Bearer not-a-token"}, None, "refused 403"),
    (bearer("bob", "viewer"), None, "refused 403"),              # RBAC: no chat:join
    (bearer("alice", "admin"), EVIL, "refused 403"),             # the Origin rule
    (bearer("alice", "admin"), "null", "refused 403"),
    (bearer("alice", "admin"), None, "open welcome echo:hi"),
    (bearer("alice", "admin"), "https://app.example", "open welcome echo:hi"),
])
def test_upgrades_through_uvicorn_meet_the_router(served, headers, origin, want):
    chat = served.chat
    chat.calls.clear()
    assert asyncio.run(attempt(served.port, headers, origin)) == want
    if want.startswith("refused"):
        assert chat.calls == []
    else:
        (kind, info), message = chat.calls
        assert (kind, message) == ("connect", ("message", "hi"))
        claims = info["claims"]
        assert (claims.sub, claims.role) == ("alice", "admin")
        assert info["origin"] == origin


def test_the_server_own_origin_passes_and_http_refuses_alike(served):
    same = f"http://127.0.0.1:{served.port}"
    assert asyncio.run(attempt(served.port, bearer("alice", "admin"), same)) == "open welcome echo:hi"
    with httpx.Client(base_url=served.base, timeout=10) as client:
        assert client.post("/api/echo", json={}).status_code == 401
        assert client.post("/api/echo", json={}, headers=bearer("bob", "viewer")).status_code == 403


def drive(asgi, headers, extensions=None):
    """One WebSocket connection through the ASGI app called directly: what it sent."""
    scope = {"type": "websocket", "path": "/chat", "raw_path": b"/chat", "query_string": b"", "headers": headers,
             "client": ("127.0.0.1", 5000), "server": ("127.0.0.1", 80)}
    if extensions is not None:
        scope["extensions"] = extensions
    incoming = [{"type": "websocket.connect"}, {"type": "websocket.receive", "text": "hi"},
                {"type": "websocket.disconnect", "code": 1000}]
    sent = []

    async def receive():
        return incoming.pop(0)

    async def send(message):
        sent.append(message)

    asyncio.run(asgi(scope, receive, send))
    return sent


def refusal(sent):
    start, body = sent
    assert (start["type"], body["type"]) == ("websocket.http.response.start", "websocket.http.response.body")
    return start["status"], dict(start["headers"]), body["body"]


def test_the_router_denial_reaches_a_server_with_the_extension():
    chat = Chat()
    ext = {"websocket.http.response": {}}
    status, headers, body = refusal(drive(chat.asgi, [], ext))
    assert (status, headers[b"content-type"]) == (401, b"application/json")
    assert json.loads(body) == {"code": "UNAUTHORIZED", "error": "missing authorization header"}
    status, _, body = refusal(drive(chat.asgi, [(b"authorization", f"Bearer {token('bob', 'viewer')}".encode())], ext))
    assert (status, json.loads(body)) == (403, {"error": "Forbidden", "code": "FORBIDDEN"})
    admin = (b"authorization", f"Bearer {token('alice', 'admin')}".encode())
    status, _, body = refusal(drive(chat.asgi, [admin, (b"origin", EVIL.encode())], ext))
    assert (status, body) == (403, b"origin not allowed")
    assert chat.calls == []
    # Without the extension the refusal is a close before accept.
    assert drive(chat.asgi, [], None) == [{"type": "websocket.close", "code": 1008}]
    assert chat.calls == []
    sent = drive(chat.asgi, [admin, (b"origin", b"http://127.0.0.1:80"), (b"host", b"127.0.0.1:80")], ext)
    assert [m["type"] for m in sent] == ["websocket.accept", "websocket.send", "websocket.send"]
    assert [m.get("text") for m in sent[1:]] == ["welcome", "echo:hi"]
    assert chat.calls[0][1]["claims"].sub == "alice"
