"""WebSocket sessions of OrlanAsgiEngine driven directly: connect, receive, poll, wait, the
outbound pump and disconnect, with the route's broadcaster, plus the broadcaster, message
and event-bus classes."""

import asyncio
import threading
import time

import pytest

from rudivir._rudivir import EventBus, Orlan, OrlanAsgiEngine, WsBroadcaster, WsMessage


class Route:
    """One WebSocket route at /ws whose callbacks record what they saw."""

    def __init__(self, capacity=256, welcome=None, direct=None):
        self.events = []
        app = Orlan()

        def on_connect(cid, info):
            self.events.append(("connect", cid, info))
            if direct:
                self.hub.send_to(cid, direct)
            return welcome

        def on_message(cid, text):
            self.events.append(("message", cid, text))
            return None if text == "quiet" else "echo:" + text

        def on_disconnect(cid, status):
            self.events.append(("disconnect", cid, status))

        self.hub = app.register_websocket("/ws", on_message, on_connect, on_disconnect, capacity=capacity)
        self.engine = OrlanAsgiEngine(app)

    def connect(self, **scope):
        return self.engine.ws_connect({"type": "websocket", "path": "/ws", **scope})

    def connection_ids(self):
        return [e[1] for e in self.events if e[0] == "connect"]


def refused_status(outcome):
    """The status of the router's answer to a refused connect."""
    accepted, session_id, (start, body) = outcome
    assert (accepted, session_id, start["type"], body["type"]) == (
        False, 0, "websocket.http.response.start", "websocket.http.response.body")
    return start["status"]


def test_connect_refusals_and_session_ids():
    r = Route(welcome="welcome")
    assert refused_status(r.engine.ws_connect({"type": "websocket", "path": "/other"})) == 404
    assert refused_status(r.engine.ws_connect({"type": "websocket"})) == 200  # no path is "/", a plain GET route
    assert refused_status(r.engine.ws_connect({"type": "websocket", "path": "/ws/"})) == 404
    assert refused_status(r.connect(headers=[(b"origin", b"https://elsewhere.example")])) == 403
    assert refused_status(r.connect(headers=[(b"bad name", b"v")])) == 400
    with pytest.raises(ValueError) as e:
        r.engine.ws_connect({"type": "http", "path": "/ws"})
    assert str(e.value) == "OrlanAsgiEngine.ws_connect handles only 'websocket' scopes, got \"http\""
    for headers, kind in [([("a", b"b")], "str"), ([(1, 2)], "int")]:
        with pytest.raises(ValueError) as e:
            r.connect(headers=headers)
        assert str(e.value) == f"expected ASGI bytes/bytearray, got {kind}"
    assert r.hub.connection_count() == 0 and r.events == []
    first = r.connect(type="WebSocket", headers=[(b"Host", b"h"), (b"Origin", b"http://h"), (b"origin", b"b"),
                                                 (b"User-Agent", b"t")])
    assert first[:3] == (True, 1, ["welcome"])
    info = r.events[0][2]
    assert info["origin"] == "http://h" and info["user_agent"] == "t" and info["headers"]["origin"] == "http://h"
    assert info["claims"] is None
    r.engine.ws_disconnect(1)
    assert r.connect()[1] == 2


def test_frames_sent_during_connect_join_the_welcome():
    r = Route(direct="direct")
    assert r.connect()[2] == ["direct"]


def test_receive_poll_and_closed_sessions():
    r = Route(capacity=2)
    _, sid, _ = r.connect()
    assert r.engine.ws_receive(sid, "hi") == ["echo:hi"]
    assert r.engine.ws_receive(sid, "quiet") == []
    for i in range(5):
        assert r.hub.broadcast("other", f"b{i}") == 1
    assert r.engine.ws_poll(sid) == ["b3", "b4"]
    assert r.engine.ws_poll(sid) == []
    own = r.connection_ids()[0]
    r.hub.broadcast(own, "mine")
    r.hub.send_to(own, "direct")
    assert r.engine.ws_poll(sid) == ["direct"]
    r.engine.ws_disconnect(sid)
    r.engine.ws_disconnect(sid)  # the second runs no callback
    assert [e[0] for e in r.events].count("disconnect") == 1
    assert r.events[-1][2] == "disconnected"
    with pytest.raises(RuntimeError) as e:
        r.engine.ws_receive(sid, "x")
    assert str(e.value) == f"unknown websocket session id {sid}"
    assert r.engine.ws_poll(sid) == [] and r.engine.ws_wait_outbound(sid) is None
    assert not r.hub.has_connection(own)
    with pytest.raises(ValueError) as e:
        r.hub.send_to(own, "late")
    assert str(e.value) == f"connection_id not found in registry: {own}"
    with pytest.raises(OverflowError):
        r.engine.ws_poll(-1)


def test_broadcast_counts_and_wait_outbound():
    r = Route()
    sessions = [r.connect()[1] for _ in range(3)]
    ids = r.connection_ids()
    assert r.hub.broadcast(ids[0], "from first") == 3
    assert r.hub.broadcast("anyone", "all") == 3
    assert r.engine.ws_wait_outbound(sessions[0]) == ["all"]
    assert r.engine.ws_wait_outbound(sessions[1]) == ["from first", "all"]
    # a wait blocks until a frame comes, with the interpreter lock released
    threading.Timer(0.2, lambda: r.hub.send_to(ids[2], "later")).start()
    assert r.engine.ws_wait_outbound(sessions[2]) == ["from first", "all"]
    assert r.engine.ws_wait_outbound(sessions[2]) == ["later"]
    # a disconnect ends a wait in flight
    threading.Timer(0.2, lambda: r.engine.ws_disconnect(sessions[2])).start()
    assert r.engine.ws_wait_outbound(sessions[2]) is None
    assert r.hub.connection_count() == 2


def test_the_pump_delivers_batches_then_none_once():
    r = Route()
    _, sid, _ = r.connect()
    cid = r.connection_ids()[0]

    async def main():
        loop = asyncio.get_running_loop()
        got = asyncio.Queue()
        r.engine.ws_start_outbound_pump(sid, loop, got.put_nowait)
        assert r.engine.ws_poll(sid) == []  # the pump owns the outbound half
        r.hub.send_to(cid, "one")
        assert await asyncio.wait_for(got.get(), 5) == ["one"]
        await loop.run_in_executor(None, r.engine.ws_disconnect, sid)
        assert await asyncio.wait_for(got.get(), 5) is None
        await asyncio.sleep(0.1)
        assert got.empty()
        closed = asyncio.Queue()
        r.engine.ws_start_outbound_pump(sid, loop, closed.put_nowait)
        assert await asyncio.wait_for(closed.get(), 5) is None

    asyncio.run(main())


def test_a_pump_on_a_closed_loop_ends_silently():
    r = Route()
    _, sid, _ = r.connect()
    loop = asyncio.new_event_loop()
    r.engine.ws_start_outbound_pump(sid, loop, lambda frames: None)
    loop.close()
    r.hub.send_to(r.connection_ids()[0], "x")
    time.sleep(0.2)
    r.engine.ws_disconnect(sid)
    assert r.hub.connection_count() == 0


def test_disconnect_during_a_receive_closes_after_it():
    r = Route()
    release = threading.Event()
    entered = threading.Event()
    app = Orlan()

    def on_message(cid, text):
        entered.set()
        release.wait(30)
        return "late"

    hub = app.register_websocket("/ws", on_message, None, lambda cid, status: r.events.append(("bye", status)))
    engine = OrlanAsgiEngine(app)
    _, sid, _ = engine.ws_connect({"type": "websocket", "path": "/ws"})
    out = []
    worker = threading.Thread(target=lambda: out.append(engine.ws_receive(sid, "x")))
    worker.start()
    assert entered.wait(30)
    engine.ws_disconnect(sid)
    release.set()
    worker.join(5)
    assert out == [["late"]]
    assert r.events == [("bye", "disconnected")]
    assert hub.connection_count() == 0
    with pytest.raises(RuntimeError):
        engine.ws_receive(sid, "y")


def test_broadcaster_and_message_values():
    hub = WsBroadcaster()
    assert (repr(hub), hub.connection_count(), hub.broadcast("a", "b")) == ("WsBroadcaster(connections=0)", 0, 0)
    assert repr(WsBroadcaster(capacity=1)) == "WsBroadcaster(connections=0)"
    for bad in (0, 2**61):
        with pytest.raises(ValueError):
            WsBroadcaster(bad)
    with pytest.raises(OverflowError):
        WsBroadcaster(-1)
    with pytest.raises(ValueError) as e:
        hub.send_to("abc", "x")
    assert str(e.value) == "connection_id not found in registry: abc"
    m = WsMessage("conn-1", "hello")
    assert (repr(m), m.sender_id, m.content) == ("WsMessage(sender=conn-1, content=hello)", "conn-1", "hello")
    assert repr(WsMessage("s", "x" * 50)) == f"WsMessage(sender=s, content={'x' * 50})"
    assert repr(WsMessage("s", "x" * 51)) == f"WsMessage(sender=s, content={'x' * 50}...)"
    assert repr(WsMessage("s", "x" * 49 + "é")) == f"WsMessage(sender=s, content={'x' * 49}...)"
    with pytest.raises(TypeError):
        WsMessage("s", b"bytes")
    for cls in (EventBus,):
        with pytest.raises(TypeError):
            cls()


def wait_for(predicate, deadline=5.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def test_event_bus_publish_subscribe_and_on():
    app = Orlan()
    bus = app.event_bus()
    bus.publish("before")  # nobody listens: dropped
    everything, exact, other_case = [], [], []
    bus.subscribe(everything.append)
    bus.on("heartbeat", exact.append)
    bus.on("Heartbeat", other_case.append)
    assert repr(bus) == "EventBus(subscribers=3)"
    bus.publish("heartbeat")
    bus.publish("x", {"t": (1, 2), "n": None})
    assert wait_for(lambda: len(everything) == 2)
    assert everything == [{"type": "heartbeat", "payload": None}, {"type": "x", "payload": {"n": None, "t": "(1, 2)"}}]
    assert wait_for(lambda: exact == [{"type": "heartbeat", "payload": None}])
    time.sleep(0.1)
    assert other_case == []
    with pytest.raises(TypeError) as e:
        bus.publish("x", [1])
    assert e.value.__notes__ == ["while processing 'payload'"]
    with pytest.raises(TypeError):
        bus.publish("x", {1: "a"})
    assert bus.sse_url() == "http://localhost:3000/events/stream"
    assert bus.sse_url(port=8080, event_type="handler_completed").endswith(
        ":8080/events/stream?event_type=handler_completed")
    assert bus.sse_url(event_type="a b&c").endswith("?event_type=a b&c")
    with pytest.raises(OverflowError):
        bus.sse_url(port=70000)
