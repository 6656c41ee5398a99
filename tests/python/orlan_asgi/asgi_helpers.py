"""Shared pieces of the ASGI engine and extractor tests."""
import json
import socket
import threading
import time

import uvicorn

from rudivir._rudivir import Orlan, OrlanAsgiEngine


def engine_with(register):
    """An engine over a fresh Orlan on which `register(app)` put its handlers."""
    app = Orlan()
    register(app)
    return OrlanAsgiEngine(app)


def call(engine, method, path, body=b"", headers=(), query=b"", loop=None):
    """One request through dispatch: (status, headers dict, body bytes)."""
    scope = {"type": "http", "method": method, "path": path, "headers": list(headers), "query_string": query}
    out = engine.dispatch(scope, [{"type": "http.request", "body": body, "more_body": False}], loop)
    start, *bodies = out
    assert start["type"] == "http.response.start"
    assert bodies[-1]["more_body"] is False
    return start["status"], dict(start["headers"]), b"".join(b["body"] for b in bodies)


def envelope(code, message):
    return json.dumps({"error": {"code": code, "message": message}}, separators=(",", ":")).encode()


class Served:
    """uvicorn serving `asgi_app` on a pre-bound loopback socket, in a background thread."""

    def __init__(self, asgi_app):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        config = uvicorn.Config(asgi_app, log_level="warning", lifespan="on", backlog=2048, ws_ping_interval=None)
        self.server = uvicorn.Server(config)
        self.server.install_signal_handlers = lambda: None
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.sock]}, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 10
        while not self.server.started:
            assert time.monotonic() < deadline, "uvicorn did not start"
            time.sleep(0.02)
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.server.should_exit = True
        self.thread.join(10)
        self.sock.close()
