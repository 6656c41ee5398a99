"""``OrlanAsgiApp``: an Orlan application served by any ASGI 3 server.

    app = Orlan()
    app.handler_extract("echo", echo)
    asgi_app = OrlanAsgiApp(app)          # the Orlan object is consumed
    # uvicorn.run(asgi_app, ...)

HTTP requests are gathered whole and handed to ``OrlanAsgiEngine.dispatch_soon``, which runs
them on the engine's dispatch threads and settles an asyncio future with the answer; a WebSocket
connection opens only when its upgrade request passes the application's router and layers (the
router's refusal is sent as the denial response where the server offers that extension,
otherwise the connection is closed with 1008), then uses the engine's session methods, with
server-initiated frames delivered by the engine's outbound pump (no thread per idle connection).
Event streams (server-sent events) are not served here: they need
``Orlan.start``.
"""

from __future__ import annotations

import asyncio
import json

from .. import _rudivir

__all__ = ["OrlanAsgiApp", "DEFAULT_MAX_BODY_BYTES"]

# The largest request body an extractor handler accepts (16 MiB plus 8 KiB of framing).
DEFAULT_MAX_BODY_BYTES = 16_785_408

_STREAMED = "streamed responses are not served through dispatch"
# How long a closing WebSocket waits for its pump to deliver the last frames.
_PUMP_DRAIN_SECONDS = 5.0


def _envelope(status, code, message):
    body = json.dumps({"error": {"code": code, "message": message}}, separators=(",", ":")).encode()
    return [
        {
            "type": "http.response.start",
            "status": status,
            "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())],
        },
        {"type": "http.response.body", "body": body, "more_body": False},
    ]


class OrlanAsgiApp:
    """ASGI 3 application over an ``OrlanAsgiEngine`` built from ``orlan``."""

    def __init__(self, orlan, *, max_body_bytes=DEFAULT_MAX_BODY_BYTES):
        if isinstance(max_body_bytes, bool) or not isinstance(max_body_bytes, int) or max_body_bytes < 0:
            raise ValueError("max_body_bytes must be a non-negative int")
        self.engine = _rudivir.OrlanAsgiEngine(orlan)
        self.max_body_bytes = max_body_bytes

    async def __call__(self, scope, receive, send):
        kind = scope.get("type")
        if kind == "http":
            await self._http(scope, receive, send)
        elif kind == "websocket":
            await self._websocket(scope, receive, send)
        elif kind == "lifespan":
            await self._lifespan(receive, send)
        else:
            raise ValueError(f"unsupported ASGI scope type {kind!r}")

    async def _lifespan(self, receive, send):
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return

    async def _http(self, scope, receive, send):
        chunks = []
        size = 0
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            body = message.get("body") or b""
            size += len(body)
            if size > self.max_body_bytes:
                # Stop gathering: the rest of the body is never read into memory.
                for out in _envelope(413, "Payload Too Large", "request body exceeds the size limit"):
                    await send(out)
                return
            chunks.append(body)
            if not message.get("more_body", False):
                break
        # The chunks as they came: the engine keeps them, joined only for a handler that needs one text.
        last = len(chunks) - 1
        messages = [{"type": "http.request", "body": chunk, "more_body": i != last} for i, chunk in enumerate(chunks)]
        loop = asyncio.get_running_loop()
        try:
            future = loop.create_future()
            self.engine.dispatch_soon(scope, messages, loop, future)
            answer = await future
        except RuntimeError as error:
            if _STREAMED in str(error):
                answer = _envelope(
                    501, "Not Implemented", "event streams are not served through ASGI; serve them with Orlan.start"
                )
            else:
                answer = _envelope(500, "Internal Server Error", "Internal server error")
        for out in answer:
            await send(out)

    async def _websocket(self, scope, receive, send):
        message = await receive()
        if message["type"] != "websocket.connect":
            return
        loop = asyncio.get_running_loop()
        engine = self.engine
        # The upgrade passes the application's router and layers first; a refusal is their answer.
        accepted, session_id, frames = await loop.run_in_executor(None, engine.ws_connect, scope)
        if not accepted:
            if "websocket.http.response" in (scope.get("extensions") or {}):
                for denial in frames:
                    await send(denial)
            else:
                await send({"type": "websocket.close", "code": 1008})
            return
        await send({"type": "websocket.accept"})
        for frame in frames:
            await send({"type": "websocket.send", "text": frame})
        queue = asyncio.Queue()
        engine.ws_start_outbound_pump(session_id, loop, queue.put_nowait)

        async def deliver():
            while True:
                frames = await queue.get()
                if frames is None:
                    return
                for frame in frames:
                    await send({"type": "websocket.send", "text": frame})

        pump = asyncio.create_task(deliver())
        try:
            while True:
                message = await receive()
                kind = message["type"]
                if kind == "websocket.disconnect":
                    break
                if kind != "websocket.receive":
                    continue
                text = message.get("text")
                if text is None:
                    text = (message.get("bytes") or b"").decode("utf-8", "replace")
                replies = await loop.run_in_executor(None, engine.ws_receive, session_id, text)
                for reply in replies:
                    await send({"type": "websocket.send", "text": reply})
        finally:
            await loop.run_in_executor(None, engine.ws_disconnect, session_id)
            try:
                await asyncio.wait_for(pump, _PUMP_DRAIN_SECONDS)
            except (asyncio.TimeoutError, Exception):
                pump.cancel()
