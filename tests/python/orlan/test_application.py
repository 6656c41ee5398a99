"""The Orlan application object: construction and queries, handler registration, serving
Python handlers to real HTTP clients on 127.0.0.1, and shutdown (programmatic, SIGINT and
SIGTERM)."""

import gc
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import httpx
import pytest

from rudivir._rudivir import AuthGuard, Orlan, OrlanConfig
from rudivir.orlan.extractors import Depends
from serving import wait_bound, wait_until_up

CONSUMED = ("Orlan.start() has been called; this Orlan instance is no longer mutable. Construct a new "
            "Orlan() to register additional handlers, plugins, or routes.")
ALREADY = "Orlan.start() has already been called; this Orlan instance is consumed."


class Served:
    """An Orlan app serving on a background thread; stop() shuts it down and joins."""

    def __init__(self, app):
        self.app, self.error = app, None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        self.port = wait_bound(app, self.thread)
        self.client = httpx.Client(base_url=f"http://127.0.0.1:{self.port}", timeout=10)

    def _serve(self):
        try:
            self.app.start()
        except BaseException as e:  # reported to the test through self.error
            self.error = e

    def stop(self):
        self.client.close()
        self.app.shutdown()
        self.thread.join(15)
        assert not self.thread.is_alive(), "start() did not return after shutdown()"
        if self.error:
            raise self.error


def make_app(**config):
    cfg = dict(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=5)
    cfg.update(config)
    return Orlan(OrlanConfig(**cfg))


@pytest.fixture
def serve():
    running = []

    def start(app):
        s = Served(app)
        running.append(s)
        return s

    yield start
    for s in running:
        if s.thread.is_alive():
            s.stop()


# ---- construction and queries ---------------------------------------------------------


def test_defaults_and_queries():
    app = Orlan()
    assert repr(app) == "Orlan(handlers=0, bind=0.0.0.0:3000)"
    assert app.health_check() == {"status": "ok", "handlers": 0}
    assert app.state() is None
    assert app.get_registered_handlers() == []
    assert repr(app.config) == 'OrlanConfig(host="0.0.0.0", port=3000, enable_api=true, enable_cli=true, enable_mcp=true)'
    marker = object()
    assert Orlan(state=marker).state() is marker


@pytest.mark.parametrize("kwargs, name", [({"config": 42}, "OrlanConfig"), ({"preset": "saas"}, "Preset")])
def test_constructor_refuses_wrong_types(kwargs, name):
    with pytest.raises(TypeError, match=name):
        Orlan(**kwargs)


def test_final_class():
    with pytest.raises(TypeError):
        class Sub(Orlan):  # noqa: F841
            pass


def test_config_is_copied_and_bind_address():
    cfg = OrlanConfig(host="::1", port=8080)
    assert cfg.bind_address() == "::1:8080"
    app = Orlan(cfg)
    assert repr(app) == "Orlan(handlers=0, bind=::1:8080)"
    assert app.config.port == 8080 and app.config is not app.config
    assert OrlanConfig(port=4000, api_port=5000).port == 5000
    assert OrlanConfig(api_port=None).port == 3000
    assert repr(OrlanConfig(enable_cli=False)) == (
        'OrlanConfig(host="0.0.0.0", port=3000, enable_api=true, enable_cli=false, enable_mcp=true)')


@pytest.mark.parametrize("kwargs, error", [
    ({"port": 70000}, OverflowError),
    ({"port": None}, TypeError),
    ({"host": None}, TypeError),
    ({"enable_api": 1}, TypeError),
])
def test_config_argument_errors(kwargs, error):
    with pytest.raises(error):
        OrlanConfig(**kwargs)


def test_registration_records():
    app = Orlan()
    app.handler("a", lambda d: d, description="first")
    app.register("b", lambda d: d)
    # A guard drops the description.
    app.register_handler("c", lambda d: d, description="hidden", guard=AuthGuard.require_auth())
    assert app.handler_count() == 3
    assert app.get_registered_handlers() == [
        {"name": "a", "description": "first", "param_count": 0},
        {"name": "b", "description": None, "param_count": 0},
        {"name": "c", "description": None, "param_count": 0},
    ]
    assert app.health_check() == {"status": "ok", "handlers": 3}


def test_async_def_refused_at_registration():
    app = Orlan()

    async def handler(d):
        return d

    with pytest.raises(TypeError, match="handler returned a coroutine; async handlers are served by handler_extract"):
        app.handler("h", handler)
    assert app.handler_count() == 0


@pytest.mark.parametrize("bad, arg", [(5, "name"), ("p", "params")])
def test_registration_argument_errors(bad, arg):
    app = Orlan()
    with pytest.raises(TypeError) as info:
        if arg == "name":
            app.handler(bad, lambda d: d)
        else:
            app.handler("x", lambda d: d, params=bad)
    assert app.handler_count() == 0
    assert arg in str(info.value) or any(arg in n for n in getattr(info.value, "__notes__", []))


# ---- serving --------------------------------------------------------------------------


def test_serves_python_handlers(serve):
    app = make_app()
    seen = []

    def echo(d):
        seen.append(threading.current_thread().name)
        return d

    def boom(d):
        raise ValueError("secret detail")

    app.handler("echo", echo)
    app.handler("boom", boom)
    app.handler("pair", lambda d: (201, {"a": 1}))
    s = serve(app)
    r = s.client.post("/api/echo", json={"x": 1})
    assert (r.status_code, r.json()) == (200, {"x": 1})
    # The call ran on a thread that is not the server's own Python thread.
    assert seen and seen[0] != s.thread.name
    r = s.client.post("/api/boom", json={})
    assert (r.status_code, r.json()) == (500, {"error": "internal server error", "code": "INTERNAL_ERROR"})
    # A tuple is a list here; a status-and-body pair means nothing special.
    r = s.client.post("/api/pair", json={})
    assert (r.status_code, r.json()) == (200, [201, {"a": 1}])
    r = s.client.get("/health")
    assert r.status_code == 200
    s.stop()


def test_returned_coroutine_is_closed_and_fails(serve):
    app = make_app()
    state = {}

    async def body():
        try:
            return 1
        finally:
            state["finally"] = True

    def handler(d):
        coro = body()
        state["coro"] = coro
        return coro

    app.handler("c", handler)
    s = serve(app)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = s.client.post("/api/c", json={})
        assert r.status_code == 500
        assert state["coro"].cr_frame is None  # closed, not left pending
        state.clear()
        gc.collect()
    s.stop()


def test_consumed_after_start(serve):
    app = make_app()
    app.handler("echo", lambda d: d)
    s = serve(app)
    # While start() serves on another thread the platform is gone; refusals leave it running.
    with pytest.raises(RuntimeError) as info:
        app.handler("late", lambda d: d)
    assert str(info.value) == CONSUMED
    with pytest.raises(RuntimeError) as info:
        app.start()
    assert str(info.value) == ALREADY
    assert s.client.post("/api/echo", json={"k": "v"}).json() == {"k": "v"}
    assert repr(app) == "Orlan(<consumed by start()>)"
    s.stop()
    for call in (app.handler_count, app.health_check, app.get_registered_handlers, lambda: app.config):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == CONSUMED
    app.shutdown()  # no server: no effect


def test_shutdown_waits_for_in_flight_request(serve):
    app = make_app()
    entered = threading.Event()

    def slow(d):
        entered.set()
        time.sleep(0.5)
        return {"done": True}

    app.handler("slow", slow)
    s = serve(app)
    result = {}

    def call():
        result["r"] = s.client.post("/api/slow", json={})

    t = threading.Thread(target=call)
    t.start()
    assert entered.wait(30)
    app.shutdown()
    t.join(10)
    s.thread.join(10)
    assert not s.thread.is_alive()
    assert result["r"].status_code == 200 and result["r"].json() == {"done": True}


def test_bound_port_is_the_one_listening(serve):
    app = make_app()
    app.handler("echo", lambda d: d)
    assert app.bound_port() is None
    s = serve(app)
    assert s.port == app.bound_port() and 0 < s.port < 65536
    wait_until_up(s.port)
    assert s.client.post("/api/echo", json={"p": 1}).json() == {"p": 1}
    s.stop()
    assert app.bound_port() is None


@pytest.mark.parametrize("when", ["before start", "while starting"])
def test_shutdown_asked_before_serving_stops_start_once_bound(when):
    app = make_app()
    app.handler("echo", lambda d: d)
    if when == "before start":
        app.shutdown()
    server = threading.Thread(target=app.start, daemon=True)
    server.start()
    if when == "while starting":
        app.shutdown()  # whether start() has armed yet or not
    server.join(15)
    assert not server.is_alive(), "start() kept serving after shutdown()"
    assert app.bound_port() is None
    app.shutdown()  # start() has returned: nothing left to stop


def test_shutdown_before_start_still_reports_a_failed_bind():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        app = Orlan(OrlanConfig(host="127.0.0.1", port=taken.getsockname()[1]))
        app.shutdown()
        with pytest.raises(RuntimeError, match="^server start failed: "):
            app.start()


def test_port_in_use_fails_start():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        app = Orlan(OrlanConfig(host="127.0.0.1", port=port))
        with pytest.raises(RuntimeError, match="^server start failed: "):
            app.start()
        assert repr(app) == "Orlan(<consumed by start()>)"


def test_concurrent_requests_and_threads(serve):
    """Python calls run concurrently with other Python threads: the server holds no
    interpreter lock while it waits, and a handler that sleeps does not stall the others.
    Overrides change under the running server, and refused registrations leave it serving."""
    app = make_app()
    app.handler("echo", lambda d: d)
    app.handler("sleep", lambda d: time.sleep(0.3) or {"slept": True})

    def real():
        return "real"

    app.handler_extract("dep", lambda v=Depends(real): {"v": v})
    s = serve(app)
    errors = []

    def worker(i):
        try:
            with httpx.Client(base_url=f"http://127.0.0.1:{s.port}", timeout=10) as c:
                for j in range(20):
                    r = c.post("/api/echo", json={"i": i, "j": j})
                    assert r.json() == {"i": i, "j": j}
                    # Another worker's override may be in force: either answer, never a mix.
                    with app.override(real, lambda: f"fake{i}"):
                        assert c.post("/api/dep").json()["v"] in {"real"} | {f"fake{k}" for k in range(8)}
                with pytest.raises(RuntimeError):
                    app.register(f"x{i}", lambda d: d)
        except BaseException as e:
            errors.append(e)

    sleeper = threading.Thread(target=lambda: s.client.post("/api/sleep", json={}))
    sleeper.start()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    started = time.monotonic()
    for t in threads:
        t.start()
    # Meanwhile this thread keeps running Python.
    spins = 0
    while any(t.is_alive() for t in threads):
        spins += 1
        time.sleep(0.001)
    for t in threads:
        t.join()
    sleeper.join()
    assert not errors, errors
    # Each with-block restores what it displaced, so blocks interleaved across threads can
    # leave one worker's fake standing.
    assert len(app.dependency_overrides()) <= 1
    assert spins > 0
    assert time.monotonic() - started < 20
    s.stop()


SIGINT_APP = textwrap.dedent("""
    import logging, signal, sys
    # Set here, not inherited: a parent started with SIGINT ignored passes that on.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(name)s %(message)s")
    from rudivir._rudivir import Orlan, OrlanConfig
    import threading, time
    app = Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=5))
    app.handler("echo", lambda d: d)

    def tell_port():
        while app.bound_port() is None:
            time.sleep(0.01)
        print("serving", app.bound_port(), flush=True)

    threading.Thread(target=tell_port, daemon=True).start()
    app.start()
    print("returned", flush=True)
""")


def test_sigint_ends_start_on_main_thread():
    env = dict(os.environ)
    proc = subprocess.Popen([sys.executable, "-c", SIGINT_APP], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        said, port = proc.stdout.readline().split()
        assert said == "serving"
        r = httpx.post(f"http://127.0.0.1:{port}/api/echo", json={"a": [1]}, timeout=10)
        assert r.json() == {"a": [1]}
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert "returned" in out
    assert "orlan.shutdown.sigint" in err


SIGTERM_APP = textwrap.dedent("""
    import logging, signal, sys, threading, time
    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(name)s %(message)s")
    from rudivir._rudivir import Orlan, OrlanConfig
    app = Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=10))

    def slow(d):
        print("entered", flush=True)
        time.sleep(1.0)
        return {"done": True}

    app.handler("slow", slow)
    if sys.argv[1] == "own":
        def own(signum, frame):
            print("own handler", flush=True)
            app.shutdown()
        signal.signal(signal.SIGTERM, own)
    else:
        # Set here, not inherited from whatever started the tests.
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    before = signal.getsignal(signal.SIGTERM)

    def tell_port():
        while app.bound_port() is None:
            time.sleep(0.01)
        print("serving", app.bound_port(), flush=True)

    threading.Thread(target=tell_port, daemon=True).start()
    app.start()
    print("returned", signal.getsignal(signal.SIGTERM) is before, flush=True)
""")


@pytest.mark.parametrize("handler, event", [("default", "orlan.shutdown.sigterm"),
                                            ("own", "orlan.shutdown.programmatic")])
def test_sigterm_drains_in_flight_requests(handler, event):
    # What process managers stop with: the in-flight request completes and the process
    # exits 0. A handler the application installed is the one that runs.
    import rudivir
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(rudivir.__file__)))
    proc = subprocess.Popen([sys.executable, "-c", SIGTERM_APP, handler], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=package_root))
    try:
        said, port = proc.stdout.readline().split()
        assert said == "serving"
        result = {}
        client = threading.Thread(target=lambda: result.update(
            r=httpx.post(f"http://127.0.0.1:{port}/api/slow", json={}, timeout=20)))
        client.start()
        assert proc.stdout.readline().strip() == "entered"
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        client.join(20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert (result["r"].status_code, result["r"].json()) == (200, {"done": True})
    # start() put back the disposition it found.
    assert out.splitlines()[-1] == "returned True", out
    assert ("own handler" in out) == (handler == "own")
    assert event in err
