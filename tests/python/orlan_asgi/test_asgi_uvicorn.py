"""OrlanAsgiApp served by uvicorn on a socket bound at 127.0.0.1, driven by real clients:
httpx for HTTP and multipart uploads, websockets for WebSocket routes."""

import asyncio
import json
import os
import time

import httpx
import pytest
import websockets

from rudivir._rudivir import Orlan
from rudivir.orlan.asgi import OrlanAsgiApp
from rudivir.orlan.extractors import Bytes, Depends, Multipart, Path, Query, TypedHeader

from asgi_helpers import Served


def build_app():
    app = Orlan()
    chat = {}

    def settings():
        return {"greeting": "hi"}

    def item(item_id: Path[int], q: Query, user_agent: TypedHeader, cfg=Depends(settings)):
        return {"id": item_id, "q": q, "agent": user_agent, "greeting": cfg["greeting"]}

    def upload(form: Multipart):
        return {"n": len(form), "files": [(f.filename, f.size) for f in form.files()],
                "tag": form.field("tag").read().decode()}

    def raw(b: Bytes):
        return {"len": len(b)}

    app.endpoint_extract("item", "/items/{item_id}", ["GET"], item)
    app.endpoint_extract("upload", "/upload", ["POST"], upload)
    app.handler_extract("raw", raw)
    app.register_sse("/events", lambda ctx: iter(["a"]), 4)

    def on_connect(cid, info):
        chat[cid] = info
        return "welcome"

    chat_hub = app.register_websocket("/chat", lambda cid, text: "echo:" + text, on_connect)
    return app, chat_hub


@pytest.fixture(scope="module")
def served():
    app, hub = build_app()
    server = Served(OrlanAsgiApp(app))
    server.hub = hub
    yield server
    server.stop()


def test_http_requests_through_uvicorn(served):
    with httpx.Client(base_url=served.base, timeout=10) as client:
        r = client.get("/items/7", params={"q": "x"}, headers={"user-agent": "probe"})
        assert r.status_code == 200
        assert r.json() == {"id": 7, "q": {"q": "x"}, "agent": "probe", "greeting": "hi"}
        r = client.post("/upload", data={"tag": "t"}, files={"f": ("a.bin", os.urandom(2_097_152))})
        assert r.status_code == 200
        assert r.json() == {"n": 2, "files": [["a.bin", 2_097_152]], "tag": "t"}
        r = client.post("/api/raw", content=b"abc")
        assert r.json() == {"len": 3}
        assert client.get("/missing").status_code == 404
        # event streams are not served through the ASGI road
        r = client.get("/events")
        assert r.status_code == 501
        assert r.json()["error"]["code"] == "Not Implemented"


def test_bodies_above_the_limit_are_refused_before_dispatch(served):
    with httpx.Client(base_url=served.base, timeout=30) as client:
        r = client.post("/api/raw", content=b"x" * 16_785_409)
        assert r.status_code == 413
        assert r.json() == {"error": {"code": "Payload Too Large", "message": "request body exceeds the size limit"}}
        assert client.post("/api/raw", content=b"x" * 1000).json() == {"len": 1000}


def test_websocket_replies_welcome_and_server_pushes(served):
    async def main():
        uri = f"ws://127.0.0.1:{served.port}/chat"
        async with websockets.connect(uri) as a, websockets.connect(uri) as b:
            assert await asyncio.wait_for(a.recv(), 5) == "welcome"
            assert await asyncio.wait_for(b.recv(), 5) == "welcome"
            await a.send("hello")
            assert await asyncio.wait_for(a.recv(), 5) == "echo:hello"
            # an idle client gets broadcasts without sending anything
            assert served.hub.broadcast("server", "news") == 2
            assert await asyncio.wait_for(b.recv(), 5) == "news"
            assert await asyncio.wait_for(a.recv(), 5) == "news"
        with pytest.raises(websockets.exceptions.InvalidStatusCode):
            async with websockets.connect(f"ws://127.0.0.1:{served.port}/nowhere"):
                pass

    asyncio.run(main())
    deadline = time.monotonic() + 30
    while served.hub.connection_count() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert served.hub.connection_count() == 0


def os_threads():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def test_idle_websocket_clients_hold_no_threads(served):
    async def main():
        uri = f"ws://127.0.0.1:{served.port}/chat"
        # A first burst lets the event loop's default executor reach its size.
        warm = await asyncio.gather(*(websockets.connect(uri) for _ in range(100)))
        await asyncio.sleep(0.5)
        before = os_threads()
        idle = []
        for _ in range(10):
            idle += await asyncio.gather(*(websockets.connect(uri) for _ in range(100)))
        for ws in idle:
            assert await asyncio.wait_for(ws.recv(), 10) == "welcome"
        await asyncio.sleep(0.5)
        during = os_threads()
        assert served.hub.broadcast("server", "ping") == 1100
        for ws in idle[::50]:
            assert await asyncio.wait_for(ws.recv(), 10) == "ping"
        await asyncio.gather(*(ws.close() for ws in idle + warm))
        return before, during

    before, during = asyncio.run(main())
    # At most the event loop's default executor growing to its size, plus the stand-in
    # workers (at most 63) the Python call queue adds while this test's own client keeps
    # the interpreter lock busy on a loaded machine; a thread per idle connection would
    # add a thousand.
    assert during - before <= min(32, (os.cpu_count() or 1) + 4) + 63, (before, during)
