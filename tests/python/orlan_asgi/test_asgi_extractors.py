"""Extractor handlers: how annotations choose what a parameter receives, dependencies, the
mapping of results and raised exceptions to responses, and the refusals that keep request
details away from clients."""

import asyncio
import json
import logging
import sys
import threading
import time
import warnings
from typing import Annotated, Optional, Union

import pytest

from asgi_helpers import call, engine_with, envelope
from rudivir._rudivir import Orlan
from rudivir.orlan import extractors as ex
from rudivir.orlan.extractors import Bytes, Depends, Headers, Path, Query, Request, State, TypedHeader


def kind_of(value):
    return type(value).__name__


def kinds_engine(annotations):
    """One endpoint per annotation; each returns the kind of value its parameter received."""
    def register(app):
        for i, annotation in enumerate(annotations):
            # An unresolvable hint makes get_type_hints fail, so string annotations stay text.
            def handler(x, _unresolved=None):
                return kind_of(x)
            handler.__annotations__ = {"x": annotation, "_unresolved": "NoSuchName"}
            app.endpoint_extract(f"k{i}", f"/k{i}/{{x}}", ["POST"], handler)
    return engine_with(register)


TEXT_KINDS = [
    ("Optional[ rudivir.orlan.extractors.Request ]", "Request"),
    ("  typing.Optional[Request]  ", "Request"),
    ("Request[Any]", "Request"),
    ("Query[Model]", "dict"),
    ("Path[int] | None", "str"),
    ("None | Path", "str"),
    ("typing.Union[None, Headers]", "CIMultiDict"),
    ("Union[Headers, None, int]", "dict"),
    ("RequestX", "dict"),
    ("NotAMarker", "dict"),
    ("Bytes", "bytes"),
    ("ex.State", "NoneType"),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_stringized_annotations_are_classified_by_their_text():
    engine = kinds_engine([text for text, _ in TEXT_KINDS])
    got = [json.loads(call(engine, "POST", f"/k{i}/v")[2]) for i in range(len(TEXT_KINDS))]
    assert got == [kind for _, kind in TEXT_KINDS]


def test_marker_objects_are_unwrapped_one_layer_each():
    annotations = [
        Optional[Request],
        Annotated[Optional[Headers], "meta"],
        Path[int] | None,
        Union[Headers, None, int],
        Bytes,
        Request,
    ]
    engine = kinds_engine(annotations)
    got = [json.loads(call(engine, "POST", f"/k{i}/7")[2]) for i in range(len(annotations))]
    assert got == ["Request", "CIMultiDict", "int", "dict", "bytes", "Request"]


def test_request_headers_path_query_and_typed_header():
    seen = {}

    def item(item_id: Path[int], q: Query, user_agent: TypedHeader, req: Request, h: Headers, raw: Bytes):
        seen.update(req=req, headers=h)
        return {"id": item_id, "q": q, "agent": user_agent, "raw": raw.decode()}

    engine = engine_with(lambda app: app.endpoint_extract("item", "/items/{item_id}", ["GET", "POST"], item))
    headers = [(b"user-agent", b"tester"), (b"x-multi", b"a"), (b"X-Multi", b"b"), (b"x-high", b"caf\xc3\xa9"),
               (b"cookie", b"sid=1; theme=dark")]
    status, _, body = call(engine, "POST", "/items/42", b"xyz", headers, b"q=1&q=2&r=%20s")
    assert status == 200
    assert json.loads(body) == {"id": 42, "q": {"q": "1", "r": " s"}, "agent": "tester", "raw": "xyz"}
    req, h = seen["req"], seen["headers"]
    assert (req.method, req.path, req.raw_query) == ("POST", "/items/42", "q=1&q=2&r=%20s")
    assert req.path_params == {"item_id": "42"} and req.cookies == {"sid": "1", "theme": "dark"}
    assert h.getall("x-multi") == ["a", "b"]
    assert h["x-high"] == b"caf\xc3\xa9"

    # a header value outside visible ASCII reads as None; a missing header too
    for headers in ([(b"user-agent", b"caf\xc3\xa9")], []):
        status, _, body = call(engine, "GET", "/items/1", headers=headers)
        assert json.loads(body)["agent"] is None


@pytest.mark.parametrize(
    "path, status, text",
    [
        ("/items/%00", 400, envelope("Bad Request", "invalid input")),  # an embedded NUL byte
        ("/items/abc", 400, envelope("Bad Request", "invalid input")),  # int() refused it
        ("/items/%FF", 204, b""),  # not UTF-8 after decoding: no path parameters, so None
    ],
)
def test_path_captures(path, status, text):
    engine = engine_with(lambda app: app.endpoint_extract("i", "/items/{item_id}", ["GET"], _path_handler))
    got_status, _, body = call(engine, "GET", path)
    assert (got_status, body) == (status, text)


def _path_handler(item_id: Path[int]):
    return item_id


class Typed(Exception):
    def __init__(self, status_code, body):
        self.status_code, self.body = status_code, body


class NoBody(Exception):
    status_code = 404


def results_engine():
    outcomes = {
        "created": lambda: (201, {"ok": True}),
        "none": lambda: None,
        "triple": lambda: (1, "a", None),
        "bad_status": lambda: (42, "x"),
        "text_status": lambda: ("201", {}),
        "informational": lambda: (101, {}),
        "no_content": lambda: (204, {"dropped": True}),
    }

    def raiser(exc):
        def handler():
            raise exc
        return handler

    def register(app):
        for name, fn in outcomes.items():
            app.handler_extract(name, fn)
        app.handler_extract("typed_huge", raiser(Typed(1000, {"why": "x"})))
        app.handler_extract("typed_ok", raiser(Typed(409, {"conflict": 1})))
        app.handler_extract("typed_none", raiser(Typed(418, None)))
        app.handler_extract("no_body", raiser(NoBody("secret detail")))
        app.handler_extract("plain", raiser(KeyError("secret detail")))
        app.handler_extract("body", lambda body: body)

        async def slow(b: Bytes):
            await asyncio.sleep(0)
            return {"n": len(b)}

        app.handler_extract("coro", slow)
    return engine_with(register)


REJECTED = envelope("Bad Request", "Request rejected")
# What the application's own code got wrong is the server's failure, never the client's.
INTERNAL = envelope("Internal Server Error", "Internal server error")


@pytest.mark.parametrize(
    "name, body, status, text",
    [
        ("created", b"", 201, b'{"ok":true}'),
        ("none", b"", 204, b""),
        ("triple", b"", 200, b'[1,"a",null]'),
        ("bad_status", b"", 500, INTERNAL),
        ("text_status", b"", 500, INTERNAL),
        ("informational", b"", 500, INTERNAL),
        ("no_content", b"", 204, b""),
        ("typed_huge", b"", 500, b'{"why":"x"}'),
        ("typed_ok", b"", 409, b'{"conflict":1}'),
        ("typed_none", b"", 418, b"null"),
        ("no_body", b"", 500, INTERNAL),
        ("plain", b"", 500, INTERNAL),
        ("body", b"", 200, b"{}"),
        ("body", b'{"b":[1],"a":2}', 200, b'{"a":2,"b":[1]}'),
        ("body", b"[1]", 400, REJECTED),
        ("body", b"{bad", 400, REJECTED),
        ("coro", b"abcd", 200, b'{"n":4}'),
    ],
)
def test_results_and_raises(name, body, status, text):
    engine = results_engine()
    got_status, headers, got = call(engine, "POST", f"/api/{name}", body)
    assert (got_status, got) == (status, text)
    if status == 204:
        assert b"content-type" not in headers


def test_body_cap_is_checked_before_the_handler_runs():
    calls = []

    def cap(b: Bytes):
        calls.append(len(b))

    engine = engine_with(lambda app: app.handler_extract("cap", cap))
    limit = 16_785_408
    status, _, body = call(engine, "POST", "/api/cap", b"x" * (limit + 1))
    # the platform's invalid-input answer, its detail kept from the client
    assert (status, calls) == (400, [])
    assert json.loads(body)["code"] == "INVALID_INPUT"
    status, _, _ = call(engine, "POST", "/api/cap", b"x" * limit)
    assert (status, calls) == (204, [limit])


def test_coroutines_run_on_the_serving_loop():
    threads = []

    async def handler():
        threads.append(threading.current_thread().name)
        return asyncio.get_running_loop() is loop_holder[0]

    loop_holder = []
    engine = engine_with(lambda app: app.handler_extract("where", handler))

    async def main():
        loop_holder.append(asyncio.get_running_loop())
        return await asyncio.get_running_loop().run_in_executor(
            None, lambda: call(engine, "POST", "/api/where", loop=loop_holder[0]))

    status, _, body = asyncio.run(main())
    assert (status, body) == (200, b"true")
    assert threads == [threading.main_thread().name]


def test_dependencies_are_cached_per_request_and_chained():
    made = []

    def settings():
        made.append("settings")
        return {"dsn": "x"}

    def pool(cfg=Depends(settings)):
        made.append("pool")
        return ["pool", cfg["dsn"]]

    async def session(p=Depends(pool), cfg=Depends(settings)):
        made.append("session")
        return p + [cfg["dsn"]]

    def fresh():
        made.append("fresh")
        return len(made)

    def handler(s=Depends(session), again=Depends(settings), f1=Depends(fresh, use_cache=False),
                f2=Depends(fresh, use_cache=False)):
        return {"s": s, "again": again, "fresh": [f1, f2]}

    engine = engine_with(lambda app: app.handler_extract("dep", handler))
    for _ in range(2):
        made.clear()
        status, _, body = call(engine, "POST", "/api/dep")
        assert status == 200
        assert json.loads(body) == {"s": ["pool", "x", "x"], "again": {"dsn": "x"}, "fresh": [4, 5]}
        assert made == ["settings", "pool", "session", "fresh", "fresh"]


def test_dependency_cycles_and_bad_markers_are_refused_at_registration():
    def a(x=None):
        return 1

    def b(y=Depends(a)):
        return 2

    a.__defaults__ = (Depends(b),)
    app = Orlan()
    with pytest.raises(ex.OrlanDependencyCycleError) as e:
        app.handler_extract("cycle", lambda v=Depends(a): v)
    names = [n.rsplit(".", 1)[-1] for n in str(e.value).removeprefix("dependency cycle: ").split(" -> ")]
    assert names == ["a", "b", "a"]

    marker = Depends(a)
    marker.use_cache = 1
    with pytest.raises(TypeError):
        app.handler_extract("bad", lambda v=marker: v)
    with pytest.raises(TypeError):
        app.handler_extract("not_callable", 42)

    # the default decides before the annotation; a default without use_cache is ordinary
    class HalfMarker:
        dependable = staticmethod(lambda: 1)

    def handler(h: Headers = Depends(lambda: "dep"), q: Query = HalfMarker()):
        return [h, kind_of(q)]

    engine = engine_with(lambda app: app.handler_extract("order", handler))
    assert json.loads(call(engine, "POST", "/api/order")[2]) == ["dep", "dict"]


def test_a_raising_dependency_is_a_handler_error():
    def broken():
        raise RuntimeError("db down")

    engine = engine_with(lambda app: app.handler_extract("h", lambda d=Depends(broken): d))
    assert call(engine, "POST", "/api/h")[::2] == (500, INTERNAL)


def test_state_is_the_object_bound_at_registration():
    from rudivir._rudivir import OrlanAsgiEngine

    app = Orlan(state={"name": "first"})
    app.handler_extract("st", _state_handler)
    engine = OrlanAsgiEngine(app)
    assert json.loads(call(engine, "POST", "/api/st")[2]) == {"name": "first"}


def _state_handler(s: State):
    return s


def test_unresolved_type_argument_warns_once_per_key():
    code = (
        "from __future__ import annotations\n"
        "from rudivir.orlan.extractors import Path\n"
        "def make():\n"
        "    class Local: pass\n"
        "    def handler(item_id: Path[Local]):\n"
        "        return item_id\n"
        "    return handler\n"
    )
    scope = {}
    exec(compile(code, "pep563_module", "exec"), scope)
    handler = scope["make"]()
    app = Orlan()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        app.endpoint_extract("pep563", "/p/{item_id}", ["GET"], handler)
        app.endpoint_extract("pep563", "/q/{item_id}", ["GET"], handler)
        app.endpoint_extract("bare", "/r/{item_id}", ["GET"], _path_handler)
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert len(texts) == 1
    assert texts[0].startswith("orlan.endpoint_extract: handler 'pep563' parameter 'item_id' annotated 'Path[Local]'")
    assert "the handler will receive the raw path string." in texts[0]


def test_without_multidict_a_headers_parameter_is_an_internal_error(caplog, monkeypatch):
    engine = engine_with(lambda app: app.handler_extract("h", _headers_handler))
    monkeypatch.setitem(sys.modules, "multidict", None)
    caplog.set_level(logging.DEBUG)
    status, _, body = call(engine, "POST", "/api/h")
    assert (status, body) == (500, envelope("Internal Server Error", "Internal server error"))
    records = [r for r in caplog.records if r.getMessage() == "orlan.extract.internal_error"]
    assert records and records[0].detail.startswith("multidict>=6.0 is required for extractor handlers: ")
    assert records[0].context == "build headers"


def _headers_handler(h: Headers):
    return dict(h)


def test_handler_failures_log_without_leaking_details(caplog):
    caplog.set_level(logging.DEBUG, logger="_rudivir.orlan_extract")
    engine = results_engine()
    status, _, body = call(engine, "POST", "/api/plain")
    assert status == 500 and b"secret" not in body

    def named(message):
        return [r for r in caplog.records if r.getMessage() == message]

    deadline = time.monotonic() + 10  # records reach logging off the engine's threads
    while not named("orlan.extract.internal_error") and time.monotonic() < deadline:
        time.sleep(0.02)
    [error] = named("orlan.extract.internal_error")
    assert (error.levelno, error.handler, error.context, error.detail) == (
        logging.ERROR, "plain", "handler raised", "KeyError: 'secret detail'")
    assert [r.error for r in named("orlan.handler_extract.raised")] == ["'secret detail'"]


def test_extractor_handlers_served_by_start():
    """Orlan.start serves the same handlers, their Python calls on the application's pool."""
    import httpx
    from serving import wait_bound

    from rudivir._rudivir import OrlanConfig

    def item(item_id: Path[int], q: Query):
        return {"id": item_id, "q": q, "thread": threading.current_thread().name}

    async def later(b: Bytes):
        await asyncio.sleep(0)
        return (201, {"n": len(b)})

    app = Orlan(config=OrlanConfig(host="127.0.0.1", port=0))
    app.endpoint_extract("item", "/items/{item_id}", ["GET"], item)
    app.handler_extract("later", later)
    server = threading.Thread(target=app.start, daemon=True)
    server.start()
    try:
        port = wait_bound(app, server)
        with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=10) as client:
            r = client.get("/items/3", params={"q": "z"})
            assert r.status_code == 200
            body = r.json()
            assert (body["id"], body["q"]) == (3, {"q": "z"})
            assert body["thread"] != threading.current_thread().name
            r = client.post("/api/later", content=b"abc")
            assert (r.status_code, r.json()) == (201, {"n": 3})
    finally:
        app.shutdown()
        server.join(30)
