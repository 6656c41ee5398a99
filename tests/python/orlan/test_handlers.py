"""Handler adapters served to httpx on 127.0.0.1: declared parameters, exception overrides
from the enterprise error-handler settings, router handlers, route-style endpoints, and the
refusal of coroutines."""

import json
import logging
import socket
import threading
import time
import warnings

import httpx
import pytest
from app_serving import wait_for
from serving import wait_bound

from rudivir._rudivir import (EntAuthConfig, EnterpriseMiddlewareConfig, ErrorHandlerConfig, HandlerInfo, HandlerParam, HttpMethod,
                              MiddlewareConfig, Orlan, OrlanConfig, OrlanRouter)


@pytest.fixture
def served():
    running = []

    def start(app_setup):
        app = Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=2))
        app_setup(app)
        thread = threading.Thread(target=app.start, daemon=True)
        thread.start()
        port = wait_bound(app, thread)
        client = httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=10)
        running.append((app, thread, client))
        return client

    yield start
    for app, thread, client in running:
        client.close()
        app.shutdown()
        thread.join(15)
        assert not thread.is_alive()


class Boom(Exception):
    pass


class Fatal(Exception):
    class Inner(Exception):
        pass


class SubBoom(Boom):
    pass


def with_overrides(app, *entries):
    errors = ErrorHandlerConfig()
    for entry in entries:
        errors.register_exception(*entry)
    enterprise = EnterpriseMiddlewareConfig(auth=EntAuthConfig(required=False), error_handler=errors)
    app.set_middleware(MiddlewareConfig().with_enterprise(enterprise))


def raiser(exc):
    def handler(d):
        raise exc("secret detail")
    return handler


def test_overrides_map_raises_to_typed_responses(served):
    def setup(app):
        with_overrides(app, (Boom, 499, "E_BOOM"), ("Boom", 503, "E_SECOND"), (Fatal.Inner, 500, "E_FATAL"),
                       ("Inner", 418, "E_BARE"))
        app.handler("boom", raiser(Boom))
        app.handler("fatal", raiser(Fatal.Inner))
        app.handler("sub", raiser(SubBoom))
        router = OrlanRouter(prefix="r")
        router.handler("boom", raiser(Boom))
        app.include_router(router)
        app.endpoint("/ep", [HttpMethod.POST], raiser(Boom))

    client = served(setup)
    # The adapter names the class in x-orlan-error-class; the error-handler layer the same
    # settings install reads it and keeps it from the client.
    r = client.post("/api/boom", json={})
    assert (r.status_code, r.json()) == (499, {"code": "E_BOOM", "error": "Request rejected"})
    assert "secret" not in r.text and "x-orlan-error-class" not in r.headers
    r = client.post("/api/fatal", json={})
    body = r.json()
    assert (r.status_code, body["error"], body["code"]) == (500, "Internal server error", "E_FATAL")
    # A subclass does not match its parent's entry; router handlers and endpoints never consult
    # the table.
    # The error-handler layer the settings install writes the 500 in its own envelope.
    for path in ("/api/sub", "/api/r/boom", "/ep"):
        r = client.post(path, json={})
        assert r.status_code == 500 and "E_BOOM" not in r.text and "secret" not in r.text, (path, r.text)


INTERNAL = {"error": "internal server error", "code": "INTERNAL_ERROR"}
ERROR_LOGGER = "rudivir_orlan.error"


def test_handler_failures_are_server_errors(served, caplog):
    # A raise no override maps, a result that cannot become JSON and a handler that cannot
    # be called are the server's failures: 500, the detail only in the error log.
    caplog.set_level(logging.ERROR, logger=ERROR_LOGGER)

    def setup(app):
        app.handler("raises", raiser(Boom))
        app.handler("nested", raiser(Fatal.Inner))
        app.handler("keys", lambda d: {1: "secret detail"})
        app.handler("number", 42)
        router = OrlanRouter(prefix="r")
        router.handler("raises", raiser(Boom))
        router.handler("keys", lambda d: {1: "secret detail"})
        app.include_router(router)
        app.endpoint("/ep", [HttpMethod.POST], raiser(Boom))
        app.endpoint("/ep-keys", [HttpMethod.POST], lambda d: {1: "secret detail"})
        app.handler("typed", lambda d: d["n"] + 1, params=[HandlerParam("n", "int")])

    client = served(setup)
    cases = [
        ("/api/raises", "Python handler raised: Boom: secret detail"),
        ("/api/nested", "Python handler raised: Fatal.Inner: secret detail"),
        ("/api/keys", "failed to convert handler result: TypeError: dict keys must be strings"),
        ("/api/number", "Python handler raised: TypeError: 'int' object is not callable"),
        ("/api/r/raises", "Python handler raised: Boom: secret detail"),
        ("/api/r/keys", "failed to convert handler result: TypeError: dict keys must be strings"),
    ]
    for path, detail in cases:
        caplog.clear()
        r = client.post(path, json={})
        assert (r.status_code, r.json()) == (500, INTERNAL), (path, r.text)
        # Log events reach Python's logging off the engine's threads, so the record may
        # follow the answer by a moment.
        wait_for(lambda: any(rec.name == ERROR_LOGGER for rec in caplog.records))
        logged = [rec for rec in caplog.records if rec.name == ERROR_LOGGER]
        assert [(rec.levelno, rec.getMessage(), rec.error, rec.code) for rec in logged] == [
            (logging.ERROR, "orlan.api_error status=5xx", "internal error: " + detail, "INTERNAL_ERROR")], path
    # A route-style endpoint answers every handler failure with its own 500 body, and logs
    # the cause as the other registrations do.
    for path, detail in (("/ep", "handler error: Boom: secret detail"),
                         ("/ep-keys", "failed to convert result: TypeError: dict keys must be strings")):
        caplog.clear()
        r = client.post(path, json={})
        assert (r.status_code, r.json()) == (500, {"error": "internal server error"}), (path, r.text)
        wait_for(lambda: any(rec.name == ERROR_LOGGER for rec in caplog.records))
        logged = [rec for rec in caplog.records if rec.name == ERROR_LOGGER]
        assert [(rec.levelno, rec.getMessage(), rec.error) for rec in logged] == [
            (logging.ERROR, "orlan.api_error status=5xx", "internal error: " + detail)], path
    # What the request got wrong is still the client's: a missing parameter, inputs that are
    # not an object.
    for body, code in ((b"{}", "MISSING_PARAM"), (b"[1]", "INVALID_INPUT")):
        r = client.post("/api/typed", content=body, headers={"content-type": "application/json"})
        assert (r.status_code, r.json()["code"]) == (400, code), r.text


EXTRACT_LOGGER = "_rudivir.orlan_extract"
EXTRACT_INTERNAL = {"error": {"code": "Internal Server Error", "message": "Internal server error"}}


class Typed(Exception):
    def __init__(self, status_code, body):
        super().__init__("secret detail")
        self.status_code, self.body = status_code, body


def extractor_failures(app):
    from rudivir.orlan.extractors import Depends, TypedHeader

    def database():
        raise ConnectionError("secret detail")

    def raises():
        raise Boom("secret detail")

    async def raises_later():
        raise TimeoutError("secret detail")

    def typed():
        raise Typed(409, {"conflict": 1})

    def number(n: TypedHeader[int]):
        return n

    app.handler_extract("raises", raises)
    app.handler_extract("async", raises_later)
    app.handler_extract("dependency", lambda db=Depends(database): db)
    app.handler_extract("text_status", lambda: ("201", {}))
    app.handler_extract("status_42", lambda: (42, {}))
    app.handler_extract("informational", lambda: (101, {}))
    app.handler_extract("keys", lambda: {1: "secret detail"})
    app.handler_extract("typed", typed)
    app.handler_extract("number", number)
    app.handler_extract("body", lambda body: body)
    app.endpoint_extract("path_raises", "/x/raises", [HttpMethod.GET], raises)


def test_extractor_handler_failures_are_server_errors(served, caplog):
    # A raise in the handler or a dependency, and a return value that cannot be answered,
    # are the server's failures: 500, the class and text only in the ERROR record.
    caplog.set_level(logging.DEBUG, logger=EXTRACT_LOGGER)
    client = served(extractor_failures)
    cases = [
        ("/api/raises", "handler raised", "Boom: secret detail"),
        ("/api/async", "handler raised", "TimeoutError: secret detail"),
        ("/api/dependency", "dependency raised", "ConnectionError: secret detail"),
        ("/api/text_status", "handler result", "TypeError: handler returned 2-tuple; first element must be int status code"),
        ("/api/status_42", "handler result", "ValueError: invalid status: 42"),
        ("/api/informational", "handler result", "ValueError: invalid status: 101"),
        ("/api/keys", "handler result", "TypeError: dict keys must be strings"),
        ("/x/raises", "handler raised", "Boom: secret detail"),
    ]
    for path, context, detail in cases:
        caplog.clear()
        r = client.request("GET" if path.startswith("/x/") else "POST", path)
        assert (r.status_code, r.json()) == (500, EXTRACT_INTERNAL), (path, r.text)
        assert "secret" not in r.text
        wait_for(lambda: any(rec.levelno == logging.ERROR for rec in caplog.records))
        errors = [rec for rec in caplog.records if rec.levelno == logging.ERROR]
        assert [(rec.name, rec.getMessage(), rec.context, rec.detail) for rec in errors] == [
            (EXTRACT_LOGGER, "orlan.extract.internal_error", context, detail)], path
        assert not hasattr(errors[0], "request_id")  # no error layer: the answer carries no id
    # The application's own answers and the request's faults stay what they were.
    r = client.post("/api/typed")
    assert (r.status_code, r.json()) == (409, {"conflict": 1})
    r = client.post("/api/number", headers={"n": "abc"})
    assert (r.status_code, r.json()) == (400, {"error": {"code": "Bad Request", "message": "invalid input"}})
    r = client.post("/api/body", content=b"[1]")
    assert (r.status_code, r.json()) == (400, {"error": {"code": "Bad Request", "message": "Request rejected"}})


def test_error_records_carry_the_request_id_of_the_answer(served, caplog):
    # With the error layer installed every 500 names an id; the ERROR record of its cause
    # carries the same one.
    caplog.set_level(logging.ERROR)

    def setup(app):
        with_overrides(app)
        app.handler("legacy", raiser(Boom))
        app.endpoint("/ep", [HttpMethod.POST], raiser(Boom))
        extractor_failures(app)

        def feed(ctx):
            raise Boom("secret detail")
            yield "never"

        app.register_sse("/feed", feed)

    client = served(setup)
    for path, logger in (("/api/legacy", ERROR_LOGGER), ("/ep", ERROR_LOGGER), ("/api/raises", EXTRACT_LOGGER),
                         ("/api/dependency", EXTRACT_LOGGER), ("/api/keys", EXTRACT_LOGGER),
                         ("/feed", ERROR_LOGGER)):
        caplog.clear()
        method = "GET" if path == "/feed" else "POST"
        r = client.request(method, path, json={}, headers={"x-request-id": "chosen-by-the-client"})
        assert r.status_code == 500 and r.json()["code"] == "INTERNAL_ERROR", (path, r.text)
        request_id = r.headers["x-request-id"]
        assert request_id == r.json()["request_id"] != "chosen-by-the-client"
        wait_for(lambda: any(rec.name == logger for rec in caplog.records))
        assert [rec.request_id for rec in caplog.records if rec.name == logger] == [request_id], path


def test_params_router_and_endpoint(served):
    def setup(app):
        app.handler("greet", lambda d: {"hello": d["name"]},
                    params=[HandlerParam("name", "str"), HandlerParam("n", "int", required=False)])
        router = OrlanRouter("/v1", tags=["beta"])
        router.handler("echo", lambda d: d, description="echoes")
        router.handler("pair", lambda d: (1, "two"))
        app.include_router(router)
        app.endpoint("/items", [HttpMethod.GET, HttpMethod.POST], lambda d: {"got": d}, json_response=True)
        assert app.handler_count() == 3 and app.endpoint_count() == 1
        records = {h["name"]: h for h in app.get_registered_handlers()}
        assert records["greet"]["param_count"] == 2
        assert records["/v1/echo"]["description"] == "echoes"

    client = served(setup)
    assert client.post("/api/greet", json={"name": "ada"}).json() == {"hello": "ada"}
    missing = client.post("/api/greet", json={})
    assert missing.status_code == 400
    # The auto-route of an included handler is "/api/" and its full name.
    assert client.post("/api//v1/echo", json={"x": 1}).json() == {"x": 1}
    assert client.post("/api//v1/pair", json={}).json() == [1, "two"]
    assert client.get("/items", params={"q": "z"}).json() == {"got": {"q": "z"}}


def test_results_echo_inputs_and_replace_them(served):
    # The strs made for a call are taken back as the texts they came from; one dropped by
    # the handler frees its address for a new str of the same size, which must convert as
    # what it now holds.
    def replace(d):
        out = {}
        for key in list(d):
            del d[key]
            out[key] = "".join(["n", key[1:]])
        return out

    def setup(app):
        app.handler("echo", lambda d: d)
        app.handler("replace", replace)
        app.handler("mixed", lambda d: {"same": d["s"], "inner": [d["s"], d["nested"]["k"]], d["s"]: tuple(d["list"])})

    client = served(setup)
    body = {"s": "héllo ✓", "nested": {"k": ["a", "b", {"deep": "x" * 300}], "ключ": None}, "list": [1, 2.5, True, "z"]}
    assert client.post("/api/echo", json=body).json() == body
    keys = {f"k{i:03d}": f"v{i:03d}" for i in range(200)}
    assert client.post("/api/replace", json=keys).json() == {k: "n" + k[1:] for k in keys}
    assert client.post("/api/mixed", json=body).json() == {
        "same": "héllo ✓", "inner": ["héllo ✓", body["nested"]["k"]], "héllo ✓": [1, 2.5, True, "z"]}


def test_results_that_change_their_inputs_in_place(served):
    # A handler handing back its own argument after changing it answers what it made of it:
    # the inputs are taken back as the result only when nothing in them changed.
    def typed(v):
        if isinstance(v, dict):
            return {k: typed(x) for k, x in v.items()}
        if isinstance(v, list):
            return [typed(x) for x in v]
        return (type(v).__name__, v)

    changes = [
        lambda d: None,
        lambda d: d["list"].append(3),
        lambda d: d["list"].__setitem__(0, "changed"),
        lambda d: d["nested"].__setitem__("k", "v"),
        lambda d: d.__setitem__("n", True),
        lambda d: d.__setitem__("n", 1.0),
        lambda d: d.__setitem__("f", 2),
        lambda d: d.__setitem__("s", d["s"] + "!"),
        lambda d: d.pop("s"),
        lambda d: d.__setitem__("a", d.pop("a")),
        lambda d: d.__setitem__("list", tuple(d["list"])),
        lambda d: d["nested"].__setitem__("extra", None),
    ]

    def changed_by(change):
        def handler(d):
            change(d)
            return d
        return handler

    def setup(app):
        for i, change in enumerate(changes):
            app.handler(f"change{i}", changed_by(change))

    client = served(setup)
    body = {"a": 0, "f": 2.5, "list": [1, "x", None, False], "n": 1, "nested": {"k": [1, 2]}, "s": "héllo"}
    for i, change in enumerate(changes):
        expected = json.loads(json.dumps(body))
        change(expected)
        got = client.post(f"/api/change{i}", json=body)
        assert got.status_code == 200, (i, got.text)
        assert typed(got.json()) == typed(json.loads(json.dumps(expected))), i


def test_coroutines_are_refused(served):
    async def coro_handler(d):
        return d

    app = Orlan()
    router = OrlanRouter()
    for register in (lambda f: app.handler("a", f), lambda f: router.handler("a", f),
                     lambda f: app.endpoint("/a", [HttpMethod.GET], f)):
        with pytest.raises(TypeError, match="async handlers are served by handler_extract and endpoint_extract"):
            register(coro_handler)

    made = []

    def returns_coroutine(d):
        made.append(coro_handler(d))
        return made[-1]

    client = served(lambda a: a.handler("sneaky", returns_coroutine))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a "never awaited" warning would fail here
        r = client.post("/api/sneaky", json={})
        assert r.status_code == 500
        assert made and made[0].cr_frame is None  # closed, never run


@pytest.mark.parametrize("params", ["abc", [1], 5, [HandlerParam("a"), "b"]])
def test_params_argument_refusals(params):
    with pytest.raises(TypeError) as raised:
        Orlan().handler("h", lambda d: d, params=params)
    assert raised.value.__notes__ == ["while processing 'params'"]


def test_metadata_classes():
    assert repr(HandlerParam("q")) == 'HandlerParam("q", required=true)'
    assert not HandlerParam("q", "float", required=False).required
    with pytest.raises(ValueError, match='unknown param type: "String"'):
        HandlerParam("q", "String")
    assert repr(OrlanRouter()) == "OrlanRouter(prefix='', handlers=0, tags=[])"
    r = OrlanRouter("v1", ["beta"])
    r.handler("x", lambda d: d)
    assert repr(r) == "OrlanRouter(prefix='v1', handlers=1, tags=[\"beta\"])" and r.handler_count() == 1
    info = HandlerInfo("/x", "get", tags=["a"])
    assert (info.method, info.description, info.tags, repr(info)) == (
        "get", None, ["a"], 'HandlerInfo(path="/x", method="get")')
    assert repr(HttpMethod.DELETE) == "HttpMethod.DELETE" and HttpMethod.GET == HttpMethod.GET
    with pytest.raises(TypeError):
        HttpMethod()
    with pytest.raises(TypeError):
        Orlan().endpoint("/a", "GET", lambda d: d)
    with pytest.raises(TypeError):
        Orlan().include_router(object())


def test_threads_register_and_shut_down_while_serving():
    app = Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=2))
    app.handler("echo", lambda d: d)
    returned = threading.Event()
    thread = threading.Thread(target=lambda: (app.start(), returned.set()), daemon=True)
    thread.start()
    port = wait_bound(app, thread)
    failures = []
    barrier = threading.Barrier(8)

    def worker(i):
        try:
            with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=10) as client:
                for j in range(25):
                    assert client.post("/api/echo", json={"i": i, "j": j}).json() == {"i": i, "j": j}
                    app.set_state((i, j))
                    assert app.state() is not None
                    with pytest.raises(RuntimeError, match="no longer mutable"):
                        app.handler(f"late{i}", lambda d: d)
                    assert repr(app) == "Orlan(<consumed by start()>)"
            barrier.wait(10)
            app.shutdown()
        except BaseException as e:  # reported below
            failures.append(e)

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert not failures, failures
    assert returned.wait(15)
    with pytest.raises(RuntimeError, match="already been called"):
        app.start()


def test_handler_runs_a_workflow_from_the_call_queue(served):
    from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder, WorkflowRegistry

    nodes = NodeRegistry()
    nodes.register_callback("Double", lambda i: {"v": i["x"] * 2}, ["x"], ["v"])
    b = WorkflowBuilder()
    b.add_node("Double", "d")
    flows = WorkflowRegistry()
    flows.register("double", b.build(nodes))
    runtime = Runtime(nodes)

    def handler(d):
        # A blocking entry point called straight from a handler.
        return flows.execute("double", runtime, {"x": d["x"]})["results"]["d"]

    client = served(lambda app: app.handler("double", handler))
    results = []

    def hit(x):
        results.append(client.post("/api/double", json={"x": x}).json())

    threads = [threading.Thread(target=hit, args=(x,)) for x in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert sorted(r["v"] for r in results) == [2 * x for x in range(16)]


def test_pending_middleware_applies_at_start_and_survives_it(served):
    from rudivir._rudivir import Preset

    holder = {}

    def setup(app):
        holder["app"] = app
        app.preset(Preset.none_preset())
        app.set_middleware(MiddlewareConfig().with_enterprise(
            EnterpriseMiddlewareConfig(auth=EntAuthConfig(required=False))))
        app.handler("echo", lambda d: d)

    client = served(setup)
    r = client.post("/api/echo", json={"a": 1})
    # The enterprise security headers of the stored configuration reached the server.
    assert r.json() == {"a": 1} and r.headers["x-frame-options"] == "DENY"
    app = holder["app"]
    with pytest.raises(RuntimeError, match="no longer mutable"):
        app.set_middleware(MiddlewareConfig())
    # With a configuration pending, a second start names the consumed platform.
    with pytest.raises(RuntimeError, match="no longer mutable"):
        app.start()
    assert client.post("/api/echo", json={"b": 2}).json() == {"b": 2}


EXIT_WHILE_SERVING = """
import threading, time
import httpx
from rudivir._rudivir import Orlan, OrlanConfig
app = Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=1))
app.handler("echo", lambda d: d)
app.subscribe(lambda e: None)
threading.Thread(target=app.start, daemon=True).start()
for _ in range(3000):
    port = app.bound_port()
    if port is not None:
        break
    time.sleep(0.01)
assert port is not None, "the app did not listen"
assert httpx.post(f"http://127.0.0.1:{port}/api/echo", json={"a": 1}).json() == {"a": 1}
print("served", flush=True)
"""


def test_interpreter_exit_while_a_daemon_thread_serves():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", EXIT_WHILE_SERVING], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "served"


def test_handlers_calling_their_own_server_get_stand_in_workers():
    # Each outer call holds a worker while it waits for an inner call to the same app: with
    # only the two regular workers this would never finish.
    app = Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=2))
    app.handler("inner", lambda d: {"inner": d["n"]})
    app.handler("outer", lambda d: httpx.post(f"{base}/api/inner", json=d, timeout=20).json())
    thread = threading.Thread(target=app.start, daemon=True)
    thread.start()
    base = f"http://127.0.0.1:{wait_bound(app, thread)}"  # read by "outer" when it is called
    results = []

    def hit(n):
        results.append(httpx.post(f"{base}/api/outer", json={"n": n}, timeout=20).json())

    try:
        callers = [threading.Thread(target=hit, args=(n,)) for n in range(6)]
        started = time.monotonic()
        for c in callers:
            c.start()
        for c in callers:
            c.join(30)
        assert sorted(r["inner"] for r in results) == list(range(6))
        assert time.monotonic() - started < 15
    finally:
        app.shutdown()
        thread.join(15)
