"""Shared pieces of the ASGI engine and extractor tests."""
import json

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
