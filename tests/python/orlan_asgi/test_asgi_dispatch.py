"""OrlanAsgiEngine construction and HTTP dispatch on built scopes: argument and scope
checks in their order, request-message conversion, body joining and the response shape."""

import pytest

from asgi_helpers import call, engine_with
from rudivir._rudivir import Orlan, OrlanAsgiEngine

CONSUMED = "Orlan.start() (or an ASGI-app construction) has already been called; this Orlan instance is consumed."
INCOMPLETE = ("ASGI dispatch failed: incomplete request body: the request-message stream ended while more_body was "
              "still true (terminal http.request event missing)")


def echo_engine():
    def register(app):
        from rudivir.orlan.extractors import Bytes

        def raw(body: Bytes):
            return {"body": body.decode()}

        app.handler_extract("raw", raw)
        app.handler_extract("nothing", lambda: None)
    return engine_with(register)


@pytest.fixture(scope="module")
def engine():
    return echo_engine()


def request(body, more=False):
    return {"type": "http.request", "body": body, "more_body": more}


def test_construction_consumes_the_application():
    app = Orlan()
    OrlanAsgiEngine(app)
    with pytest.raises(RuntimeError) as e:
        OrlanAsgiEngine(app)
    assert str(e.value) == CONSUMED
    with pytest.raises(RuntimeError) as e:
        app.start()
    assert "consumed" in str(e.value)
    with pytest.raises(TypeError) as e:
        OrlanAsgiEngine(42)
    assert e.value.__notes__ == ["while processing 'orlan'"]


@pytest.mark.parametrize(
    "scope, messages, error, text",
    [
        ({"type": "websocket", "method": "GET"}, [], ValueError,
         "OrlanAsgiEngine.dispatch handles only 'http' scopes, got \"websocket\" (lifespan / websocket scopes are "
         "handled by the Python wrapper)"),
        ({"type": "lifespan", "method": "GET"}, [], ValueError, 'got "lifespan"'),
        # every key is read before the type is compared
        ({"type": "websocket"}, [], ValueError, "ASGI http scope is missing required key 'method'"),
        ({"method": "POST"}, [{}], ValueError,
         "unexpected ASGI request message type \"\" (expected 'http.request')"),
        ({"method": "POST"}, [{"type": "http.response.body"}], ValueError,
         "unexpected ASGI request message type \"http.response.body\""),
        ({"method": "POST"}, [1], ValueError, "each ASGI request message must be a dict"),
        ({"method": "POST"}, [{"type": "http.request", "body": "ab"}], ValueError,
         "expected ASGI bytes/bytearray, got str"),
        ({"method": "POST", "headers": [("a", b"b")]}, [], ValueError, "expected ASGI bytes/bytearray, got str"),
        ({"method": "POST", "path": 5}, [], TypeError, ""),
        ({"method": "POST"}, [{"type": "http.request", "more_body": 1}], TypeError, ""),
        ({"method": "POST"}, [], RuntimeError, INCOMPLETE),
        ({"method": "POST"}, [request(b"a", True)], RuntimeError, INCOMPLETE),
        ({"method": "POST"}, [{"type": "http.disconnect"}], RuntimeError,
         "ASGI dispatch failed: unexpected ASGI message: expected http.request, got http.disconnect"),
        # chunks joined before the check still end in the same refusals
        ({"method": "POST"}, [request(b"a", True), request(b"b", True), {"type": "http.disconnect"}], RuntimeError,
         "ASGI dispatch failed: unexpected ASGI message: expected http.request, got http.disconnect"),
        ({"method": "POST"}, [request(b"a", True), request(bytearray(b"b"), True)], RuntimeError, INCOMPLETE),
        # a message after the terminal one is still checked
        ({"method": "POST"}, [request(b"a"), {"type": "http.request", "body": "late"}], ValueError,
         "expected ASGI bytes/bytearray, got str"),
        ({"method": "BAD METHOD", "path": "/api/raw"}, [request(b"")], RuntimeError, "ASGI dispatch failed: invalid HTTP method"),
    ],
)
def test_refusals(engine, scope, messages, error, text):
    with pytest.raises(error) as e:
        engine.dispatch(scope, messages)
    assert text in str(e.value)


def test_argument_types_are_checked_in_order(engine):
    with pytest.raises(TypeError) as e:
        engine.dispatch([], ())
    assert e.value.__notes__ == ["while processing 'scope'"]
    with pytest.raises(TypeError) as e:
        engine.dispatch({"type": "websocket"}, ())
    assert e.value.__notes__ == ["while processing 'request_messages'"]


def test_body_chunks_are_joined_up_to_the_terminal_one(engine):
    scope = {"type": "HTTP", "method": "POST", "path": "/api/raw"}
    out = engine.dispatch(scope, [request(b"ab", True), request(bytearray(b"cd")), request(b"ignored"),
                                  {"type": "http.disconnect"}])
    assert [m["type"] for m in out] == ["http.response.start", "http.response.body"]
    assert out[0]["status"] == 200
    assert out[1] == {"type": "http.response.body", "body": b'{"body":"abcd"}', "more_body": False}
    assert all(isinstance(k, bytes) and isinstance(v, bytes) for k, v in out[0]["headers"])
    # None counts as absent for body and more_body
    out = engine.dispatch(scope, [{"type": "http.request", "body": None, "more_body": None}], None)
    assert out[1]["body"] == b'{"body":""}'


def test_empty_body_gives_start_and_one_body(engine):
    out = engine.dispatch({"method": "POST", "path": "/api/nothing"}, [request(b"")])
    assert out[0]["status"] == 204
    assert out[1:] == [{"type": "http.response.body", "body": b"", "more_body": False}]


def test_platform_error_responses_are_not_failures(engine):
    status, _, _ = call(engine, "GET", "/no/such/route")
    assert status == 404
    # a minimal scope: method only
    out = engine.dispatch({"method": "GET"}, [request(b"")])
    assert out[0]["type"] == "http.response.start"


def test_streamed_responses_are_refused():
    app = Orlan()
    app.register_sse("/events", lambda ctx: iter(["a"]), 4)
    engine = OrlanAsgiEngine(app)
    with pytest.raises(RuntimeError) as e:
        engine.dispatch({"method": "GET", "path": "/events"}, [request(b"")])
    assert str(e.value) == ("ASGI dispatch failed: response body stream error: streamed responses are not served "
                            "through dispatch")


def test_a_raw_path_carrying_the_query_is_cut_at_it():
    from rudivir.orlan.extractors import Query

    def query(q: Query):
        return q

    engine = engine_with(lambda app: app.endpoint_extract("q", "/q", ["GET"], query))
    scope = {"method": "GET", "path": "/q", "raw_path": b"/q?a=1", "query_string": b"a=1"}
    out = engine.dispatch(scope, [request(b"")])
    assert out[1]["body"] == b'{"a":"1"}'


def test_concurrent_dispatch_of_every_handler_kind():
    """Extractor handlers run on the dispatching thread; inputs-dict handlers on the
    application's call queue, which needs the interpreter lock the dispatching thread lets go
    while it waits. Many threads at once must neither deadlock nor mix answers."""
    import json
    import threading

    from rudivir.orlan.extractors import Path

    def item(n: Path[int]):
        return {"n": n}

    app = Orlan()
    app.handler("legacy", lambda d: {"echo": d.get("v")})
    app.endpoint_extract("item", "/items/{n}", ["GET"], item)
    engine = OrlanAsgiEngine(app)
    failures = []

    def worker(k):
        try:
            for i in range(50):
                status, _, body = call(engine, "POST", "/api/legacy", json.dumps({"v": k * 1000 + i}).encode(),
                                       [(b"content-type", b"application/json")])
                assert (status, json.loads(body)) == (200, {"echo": k * 1000 + i}), body
                status, _, body = call(engine, "GET", f"/items/{k * 1000 + i}")
                assert (status, json.loads(body)) == (200, {"n": k * 1000 + i})
        except BaseException as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "dispatch deadlocked"
    assert failures == []
