"""Callbacks the platform calls on its own schedule, against real clients on 127.0.0.1:
server-sent-event streams (npm eventsource and httpx), WebSocket routes (websockets) and
event-bus subscribers."""

import asyncio
import json
import logging
import os
import socket
import threading
import time

import httpx
import pytest

from rudivir._rudivir import Orlan, OrlanConfig
from node_peers import run_node
from serving import wait_bound

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
LOGGER = "_rudivir.orlan"


def wait_for(predicate, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


@pytest.fixture
def served():
    """served(setup) builds an app, lets setup register on it, serves it on a thread; yields
    the base URL. Every app is shut down at the end."""
    running = []

    def start(setup, **config):
        app = Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=2, **config))
        setup(app)
        errors = []

        def serve():
            try:
                app.start()
            except BaseException as e:  # handed to the test below
                errors.append(e)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        port = wait_bound(app, thread)
        running.append((app, thread, errors))
        return f"127.0.0.1:{port}"

    yield start
    for app, thread, errors in running:
        app.shutdown()
        thread.join(15)
        assert not thread.is_alive()
        assert not errors, errors


def warnings_of(caplog, message):
    return [r for r in caplog.records if r.name == LOGGER and r.getMessage() == message]


# ---- server-sent events -----------------------------------------------------------------


def eventsource(url, limit=0, names=()):
    out = run_node(os.path.join(PEERS, "sse_client.cjs"), url, limit, ",".join(names), packages=["eventsource"],
                   timeout=30)
    return [json.loads(line) for line in out.stdout.splitlines()]


def test_generator_items_reach_eventsource(served):
    seen_ctx = []

    def factory(ctx):
        seen_ctx.append(ctx)
        yield "plain"
        yield {"data": "named", "event": "tick", "id": "7", "retry": 1000, "ignored": 1}
        yield {"data": "line1\nline2"}

    base = served(lambda app: app.register_sse("/ticks", factory))
    events = eventsource(f"http://{base}/ticks", names=["tick"])
    assert events == [
        {"type": "message", "data": "plain", "id": ""},
        {"type": "tick", "data": "named", "id": "7"},
        {"type": "message", "data": "line1\nline2", "id": "7"},
        {"type": "end"},
    ]
    assert set(seen_ctx[0]) == {"correlation_id", "last_event_id"} and seen_ctx[0]["last_event_id"] is None


def read_stream(url, headers=None):
    with httpx.stream("GET", url, headers=headers or {}, timeout=10) as r:
        assert r.status_code == 200 and r.headers["content-type"].startswith("text/event-stream")
        return "".join(r.iter_text())


@pytest.mark.parametrize("items, delivered, warning", [
    (["a", {"data": "b", "event": None}, "c"], ["a"], "SSE generator yielded an unmappable item"),
    (["a", {"event": "x"}], ["a"], "SSE generator yielded an unmappable item"),
    (["a", {"data": "b", "retry": -1}], ["a"], "SSE generator yielded an unmappable item"),
    (["a", {"data": "b", "retry": 1.5}], ["a"], "SSE generator yielded an unmappable item"),
    (["a", 5], ["a"], "SSE generator yielded an unmappable item"),
    (["a", "b\ud800"], ["a"], "SSE generator yielded an unmappable item"),  # no UTF-8 form
    (["a", ZeroDivisionError], ["a"], "SSE generator raised during iteration"),
])
def test_stream_ends_at_a_bad_item(served, caplog, items, delivered, warning):
    caplog.set_level(logging.WARNING, logger=LOGGER)

    def factory(ctx):
        for item in items:
            if item is ZeroDivisionError:
                raise ZeroDivisionError("boom")
            yield item

    base = served(lambda app: app.register_sse("/s", factory))
    body = read_stream(f"http://{base}/s")
    assert [line[len("data: "):] for line in body.splitlines() if line.startswith("data: ")] == delivered
    assert wait_for(lambda: len(warnings_of(caplog, warning)) == 1)


def fails_before_its_first_event(ctx):
    rows = 1 / 0  # a load in the generator's body runs at the first pull
    yield from rows


def yields_an_unmappable_first_item(ctx):
    yield 5


@pytest.mark.parametrize("factory, detail", [
    (lambda ctx: 1 / 0, "SSE stream_factory raised: ZeroDivisionError: division by zero"),
    (lambda ctx: 42, "SSE stream_factory result is not iterable: TypeError: 'int' object is not iterable"),
    (fails_before_its_first_event,
     "SSE generator raised before its first event: ZeroDivisionError: division by zero"),
    (yields_an_unmappable_first_item, "SSE generator's first item cannot be sent: "
     "TypeError: SSE generator must yield a str or a dict with a 'data' key"),
])
def test_failing_factory_answers_an_internal_error(served, caplog, factory, detail):
    # The failure is the server's, told before any event-stream header goes out.
    caplog.set_level(logging.ERROR, logger="rudivir_orlan.error")
    base = served(lambda app: app.register_sse("/s", factory))
    r = httpx.get(f"http://{base}/s", headers={"x-correlation-id": "c-1"}, timeout=10)
    assert (r.status_code, r.headers["content-type"]) == (500, "application/json")
    assert r.json() == {"error": "internal server error", "code": "INTERNAL_ERROR"}
    # Log events reach Python's logging off the engine's threads, so the record may follow the
    # answer by a moment.
    def logged():
        return [(rec.levelno, rec.getMessage(), rec.error) for rec in caplog.records if rec.name == "rudivir_orlan.error"]
    wait_for(lambda: logged())
    assert logged() == [(logging.ERROR, "orlan.api_error status=5xx", "internal error: " + detail)]


def ends_at_once(ctx):
    return
    yield


@pytest.mark.parametrize("factory", [lambda ctx: iter(()), ends_at_once])
def test_an_empty_iterator_is_an_empty_stream(served, factory):
    base = served(lambda app: app.register_sse("/s", factory))
    assert read_stream(f"http://{base}/s") == ""


def test_blocking_factories_answer_503_in_time_and_dropped_clients_call_none(served, caplog):
    # Factories that block hold every thread the SSE calls have (64 and 62 stand-ins): each of
    # their clients hears 503 after the 10 s bound, a queued request whose client has closed
    # meanwhile never calls its factory, and once the factories return the routes serve again.
    caplog.set_level(logging.WARNING, logger="rudivir_orlan.sse")
    release = threading.Event()
    calls = []

    def factory(ctx):
        calls.append(ctx["correlation_id"])
        if ctx["correlation_id"].startswith("held-"):
            release.wait(60)
        return iter(["ok"])

    base = served(lambda app: app.register_sse("/s", factory))
    host, port = base.split(":")

    def request(correlation_id):
        sock = socket.create_connection((host, int(port)), timeout=30)
        sock.sendall(f"GET /s HTTP/1.1\r\nHost: {base}\r\nx-correlation-id: {correlation_id}\r\n\r\n".encode())
        return sock

    def status_of(sock):
        head = b""
        while b"\r\n\r\n" not in head:
            got = sock.recv(4096)
            if not got:
                break
            head += got
        sock.close()
        return head.split(b"\r\n", 1)[0], head.split(b"\r\n\r\n", 1)[-1]

    try:
        started = time.monotonic()
        held = [request(f"held-{i}") for i in range(126)]
        assert wait_for(lambda: len(calls) == 126, 20), len(calls)
        request("gone").close()
        queued = request("queued")
        time.sleep(0.6)  # a look of the route's watch sees the closed client
        answers = [status_of(sock) for sock in held]
        waited = time.monotonic() - started
        assert answers == [(b"HTTP/1.1 503 Service Unavailable", b'{"error":"service unavailable"}')] * 126
        assert 9.5 < waited < 20
        assert status_of(queued)[0] == b"HTTP/1.1 503 Service Unavailable"
    finally:
        release.set()
    assert wait_for(lambda: read_stream(f"http://{base}/s") == "data: ok\n\n")
    assert "gone" not in calls and "queued" not in calls
    # The 126 held and the queued one; the closed client's wait ended without a warning.
    def timeouts():
        return [rec for rec in caplog.records if rec.name == "rudivir_orlan.sse" and rec.levelno == logging.WARNING
                and rec.getMessage() == "orlan.sse.open.timeout"]
    assert wait_for(lambda: len(timeouts()) == 127)
    assert {rec.correlation_id for rec in timeouts()} == {f"held-{i}" for i in range(126)} | {"queued"}


def test_gone_client_closes_the_generator_and_capacity_holds_it_back(served):
    closed = threading.Event()
    pulled = []
    big = "x" * (1 << 20)

    def endless(ctx):
        try:
            while True:
                pulled.append(1)
                yield big
        finally:
            closed.set()

    base = served(lambda app: app.register_sse("/big", endless, capacity=2))
    with socket.create_connection(tuple(base.split(":")[0:1]) + (int(base.split(":")[1]),)) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(100)
        time.sleep(1.0)
        # A client that reads nothing: the channel (2) and the socket buffers are all the
        # generator may run ahead by.
        ahead = len(pulled)
        time.sleep(0.5)
        assert len(pulled) == ahead and ahead < 2 + 16
    assert closed.wait(10), "the generator was not closed after the client left"


def test_each_item_goes_out_before_the_next_is_pulled(served):
    # The generator waits for the client to have seen its item: a drain that kept the item
    # back until the next pull would hang here.
    seen = threading.Event()

    def waiting(ctx):
        for i in range(3):
            yield f"item {i}"
            if not seen.wait(10):
                yield "held back"
                return
            seen.clear()

    base = served(lambda app: app.register_sse("/wait", waiting))
    got = []
    with httpx.stream("GET", f"http://{base}/wait", timeout=10) as r:
        for line in r.iter_lines():
            if line.startswith("data: "):
                got.append(line[len("data: "):].rstrip("\r\n"))
                seen.set()
    assert got == ["item 0", "item 1", "item 2"]


def test_many_streams_at_once_keep_their_own_items_in_order(served):
    # Fast generators on many connections while another Python thread keeps asking for the
    # interpreter lock: every stream gets exactly its own items, in order.
    def numbered(ctx):
        name = ctx["correlation_id"]
        for i in range(400):
            yield f"{name} {i}"

    stop = threading.Event()

    def busy():
        while not stop.is_set():
            sum(range(1000))

    base = served(lambda app: app.register_sse("/n", numbered, capacity=4))
    spinner = threading.Thread(target=busy)
    spinner.start()
    results = {}

    def read(n):
        body = read_stream(f"http://{base}/n", {"x-correlation-id": f"c{n}"})
        results[n] = [line[len("data: "):] for line in body.splitlines() if line.startswith("data: ")]

    readers = [threading.Thread(target=read, args=(n,)) for n in range(24)]
    try:
        for t in readers:
            t.start()
        for t in readers:
            t.join(60)
    finally:
        stop.set()
        spinner.join()
    assert sorted(results) == list(range(24))
    for n, items in results.items():
        assert items == [f"c{n} {i}" for i in range(400)]


def test_a_blocked_generator_holds_no_other_stream_back(served):
    # One generator waits inside its next item, holding the worker that pulls it: the other
    # streams are drained on meanwhile, by however few workers, and the waiting one goes on
    # with its own items once it is let go.
    release = threading.Event()

    def streams(ctx):
        name = ctx["correlation_id"]
        for i in range(200):
            if name == "blocked" and i == 1 and not release.wait(20):
                yield "never released"
                return
            yield f"{name} {i}"

    base = served(lambda app: app.register_sse("/b", streams, capacity=4))
    results = {}

    def read(name):
        body = read_stream(f"http://{base}/b", {"x-correlation-id": name})
        results[name] = [line[len("data: "):] for line in body.splitlines() if line.startswith("data: ")]

    blocked = threading.Thread(target=read, args=("blocked",))
    blocked.start()
    others = [threading.Thread(target=read, args=(f"s{n}",)) for n in range(8)]
    for t in others:
        t.start()
    for t in others:
        t.join(15)
    assert sorted(results) == sorted(f"s{n}" for n in range(8)) and blocked.is_alive()
    release.set()
    blocked.join(15)
    for name in ["blocked"] + [f"s{n}" for n in range(8)]:
        assert results[name] == [f"{name} {i}" for i in range(200)], name


def test_sse_registration_refusals():
    app = Orlan()
    with pytest.raises(ValueError, match="register_sse: capacity must be >= 1"):
        app.register_sse("/s", lambda ctx: [], capacity=0)
    app.register_sse("/s", lambda ctx: [])
    assert app.sse_route_count() == 1


# ---- WebSocket --------------------------------------------------------------------------


def websocket_session(url, sends, extra_headers=None, expect=None):
    websockets = pytest.importorskip("websockets")

    async def run():
        got = []
        async with websockets.connect(url, extra_headers=extra_headers or {}) as ws:
            for text in sends:
                await ws.send(text)
            while expect is None or len(got) < expect:
                try:
                    got.append(await asyncio.wait_for(ws.recv(), 2))
                except asyncio.TimeoutError:
                    break
        return got

    return asyncio.run(run())


def test_websocket_callbacks(served, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    connects, disconnects = [], []

    def on_connect(cid, info):
        connects.append((cid, info))
        return "welcome " + info["headers"]["x-test"]

    def on_message(cid, text):
        if text == "raise":
            raise RuntimeError("bad message")
        if text == "none":
            return None
        if text == "number":
            return 5
        return "echo:" + text

    def setup(app):
        app.register_websocket("/ws", on_message, on_connect=on_connect,
                               on_disconnect=lambda cid, status: disconnects.append((cid, status)))
        app.register_websocket("/quiet", on_message, on_connect=lambda cid, info: 5)

    base = served(setup)
    got = websocket_session(f"ws://{base}/ws", ["1", "raise", "none", "number", "2", "3"],
                            extra_headers={"X-Test": "hello"}, expect=4)
    assert got == ["welcome hello", "echo:1", "echo:2", "echo:3"]
    cid, info = connects[0]
    assert info["headers"]["x-test"] == "hello" and info["host"] == base
    assert set(info) == {"origin", "host", "user_agent", "headers", "claims"}
    assert info["claims"] is None  # no JWT layer
    assert wait_for(lambda: disconnects == [(cid, "disconnected")])
    assert len(warnings_of(caplog, "WebSocket on_message handler raised an exception")) == 1
    assert websocket_session(f"ws://{base}/quiet", ["x"], expect=1) == ["echo:x"]


def test_websocket_replies_keep_their_order_across_many_connections(served):
    """Connections on every loop send bursts without waiting: each gets its replies in order.
    A frame the handler queues for its own connection goes out before the reply it returns,
    and a handler that returns its argument answers with exactly the text it was sent."""
    websockets = pytest.importorskip("websockets")
    hub = {}

    def on_message(cid, text):
        if text.startswith("pushed "):
            hub["ws"].send_to(cid, "first " + text)
            return "then " + text
        return text  # the very str it was given

    def setup(app):
        hub["ws"] = app.register_websocket("/ws", on_message)

    base = served(setup)
    conns, burst = 24, 30

    def sends(n):
        return [("pushed %d-%d" % (n, i)) if i % 3 == 0 else ("échø %d-%d \u2603" % (n, i)) for i in range(burst)]

    def expected(n):
        out = []
        for text in sends(n):
            out += ["first " + text, "then " + text] if text.startswith("pushed ") else [text]
        return out

    async def one(n):
        got = []
        async with websockets.connect(f"ws://{base}/ws") as ws:
            for text in sends(n):
                await ws.send(text)
            while len(got) < len(expected(n)):
                got.append(await asyncio.wait_for(ws.recv(), 10))
        return got

    async def run():
        return await asyncio.gather(*(one(n) for n in range(conns)))

    results = asyncio.run(run())
    for n, got in enumerate(results):
        assert got == expected(n)


# ---- event subscribers ------------------------------------------------------------------


def test_subscriber_gets_events_and_survives_its_own_raise(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    events = []

    def subscriber(event):
        events.append(event)
        if len(events) == 1:
            raise ValueError("first one fails")

    app = Orlan()
    app.subscribe(subscriber)
    for name in ("a", "b", "c"):
        app.handler(name, lambda d: d)
    assert wait_for(lambda: len(events) == 3)
    assert [e["name"] for e in events] == ["a", "b", "c"]
    assert set(events[0]) == {"type", "name", "timestamp"} and events[0]["type"] == "handler_registered"
    assert events[0]["timestamp"].endswith("+00:00")
    assert wait_for(lambda: len(warnings_of(caplog, "EventBus subscriber callback raised an error")) == 1)


def test_lagging_subscriber_logs_skipped_once(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    gate = threading.Event()
    events = []

    def slow(event):
        gate.wait(10)
        events.append(event["name"])

    app = Orlan(OrlanConfig(event_bus_capacity=4))
    app.subscribe(slow)
    app.handler("h0", lambda d: d)
    assert wait_for(lambda: len(events) == 0 and True)
    time.sleep(0.2)  # the subscriber now waits inside its first call
    for i in range(1, 12):
        app.handler(f"h{i}", lambda d: d)
    gate.set()
    lagged = lambda: warnings_of(caplog, "EventBus subscriber lagged behind, skipped events")  # noqa: E731
    assert wait_for(lambda: len(lagged()) == 1)
    assert lagged()[0].skipped > 0
    # After the skip it goes on from the oldest event the bus still holds, up to the last.
    assert wait_for(lambda: events and events[-1] == "h11")
    assert events[0] == "h0" and len(events) <= 1 + 4


def test_event_bus_handle_shares_the_application_bus():
    app = Orlan(OrlanConfig(event_bus_capacity=8))
    bus = app.event_bus()
    assert repr(bus) == "EventBus(subscribers=0)"
    got = []
    bus.subscribe(lambda e: got.append(e["name"]))
    assert repr(app.event_bus()) == "EventBus(subscribers=1)"
    app.handler("x", lambda d: d)
    assert wait_for(lambda: got == ["x"])
    with pytest.raises(TypeError):
        type(bus)()
