"""NatsEventBus against the services script's nats-server (RUDIVIR_TEST_NATS_URL)."""

import logging
import math
import os
import threading
import time
import uuid

import pytest

from event_helpers import Collector, settle
from rudivir._rudivir import DomainEvent, NatsEventBus

URL = os.environ.get("RUDIVIR_TEST_NATS_URL")
if URL is None and os.environ.get("CI") == "true":
    pytest.fail("RUDIVIR_TEST_NATS_URL is not set under CI=true", pytrace=False)
pytestmark = pytest.mark.skipif(URL is None, reason="RUDIVIR_TEST_NATS_URL is not set")


def topic():
    # Under the stream's subjects, and new for every test: consumers deliver the history.
    return f"rudivir.events.py{uuid.uuid4().hex}"


@pytest.fixture
def bus():
    b = NatsEventBus(URL, allow_plaintext=True, connect_timeout_secs=5.0)
    yield b
    try:
        b.shutdown(timeout_secs=5.0)
    except RuntimeError:
        pass


def test_tls_is_required_by_default():
    with pytest.raises(RuntimeError) as err:
        NatsEventBus(URL, connect_timeout_secs=5.0)
    assert str(err.value).startswith(("TLS required: ", "backend unavailable: "))


def test_unreachable_broker():
    with pytest.raises(RuntimeError, match="^backend unavailable: NATS connect failed: "):
        NatsEventBus("nats://127.0.0.1:1", allow_plaintext=True, connect_timeout_secs=0.5)


def test_fresh_bus(bus):
    size = bus.max_payload_bytes()
    assert isinstance(size, int) and size > 0
    assert bus.subscription_count() == 0 and len(bus) == 0
    assert repr(bus) == f"NatsEventBus(subscriptions=0, max_payload=Some({size}))"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"allow_plaintext": None}, TypeError, None),
    ({"allow_plaintext": 1}, TypeError, None),
    ({"stream": 5}, TypeError, None),
    ({"publish_buffer": -1}, OverflowError, None),
    ({"publish_buffer": 1.0}, TypeError, None),
    ({"max_redeliveries": 2**32}, OverflowError, None),
    ({"publish_buffer": 0}, ValueError, "publish_buffer must be between 1 and 2305843009213693951 (got 0)"),
    ({"publish_buffer": 2**61}, ValueError,
     "publish_buffer must be between 1 and 2305843009213693951 (got 2305843009213693952)"),
    ({"backpressure_timeout_secs": -1}, ValueError,
     "timeout seconds must be a finite, non-negative duration value representable as a Duration (got -1)"),
    ({"shutdown_drain_secs": math.nan}, ValueError,
     "timeout seconds must be a finite, non-negative duration value representable as a Duration (got NaN)"),
    ({"connect_timeout_secs": math.inf}, ValueError,
     "timeout seconds must be a finite, non-negative duration value representable as a Duration (got inf)"),
    ({"connect_timeout_secs": "1"}, TypeError, None),
])
def test_constructor_arguments_refused_before_connecting(kwargs, error, message):
    # The address is unreachable: reaching the broker would raise RuntimeError instead.
    with pytest.raises(error) as err:
        NatsEventBus("nats://127.0.0.1:1", **{"allow_plaintext": True, **kwargs})
    if message is not None:
        assert str(err.value) == message


def test_keyword_rules():
    with pytest.raises(TypeError):
        NatsEventBus(URL, "STREAM", allow_plaintext=True)
    b = NatsEventBus(url=URL, stream=None, allow_plaintext=True, publish_buffer=None, max_redeliveries=None,
                     backpressure_timeout_secs=0, shutdown_drain_secs=-0.0, connect_timeout_secs=None)
    b.shutdown()


def test_publish_subscribe_round_trip(bus, collector):
    t = topic()
    sid = bus.subscribe(t, collector)
    assert len(sid) == 36 and str(uuid.UUID(sid)) == sid
    assert len(bus) == bus.subscription_count() == 1
    event = DomainEvent("order.created", t, "api", {"order_id": 42, "big": 2**63 - 1}).with_metadata("env", "p")
    bus.publish(event)
    (got,) = collector.wait_for(1)
    assert got == {"id": event.id, "event_type": "order.created", "topic": t, "actor": "api",
                   "schema_version": 1, "correlation_id": event.correlation_id, "causation_id": None,
                   "timestamp": event.timestamp, "payload": {"big": 2**63 - 1, "order_id": 42},
                   "metadata": {"env": "p"}}
    bus.unsubscribe(sid)
    assert len(bus) == 0
    with pytest.raises(RuntimeError) as err:
        bus.unsubscribe(sid)
    assert str(err.value) == f"subscription not found: {sid}"


def test_unsubscribe_errors(bus):
    with pytest.raises(ValueError) as err:
        bus.unsubscribe("abc")
    assert str(err.value) == "invalid UUID: invalid length: found 3"
    never = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8"
    with pytest.raises(RuntimeError) as err:
        bus.unsubscribe(never)
    assert str(err.value) == f"subscription not found: {never.lower()}"


def test_publish_type_error(bus):
    with pytest.raises(TypeError):
        bus.publish({"topic": topic()})


def test_callback_may_publish_on_the_same_bus(bus, collector):
    inbound, outbound = topic(), topic()

    def relay(event):
        bus.publish(DomainEvent("relayed", outbound, "relay"))

    bus.subscribe(inbound, relay)
    bus.subscribe(outbound, collector)
    bus.publish(DomainEvent("e", inbound, "a"))
    (got,) = collector.wait_for(1)
    assert got["event_type"] == "relayed"


def test_non_callable_subscriber_is_logged(bus, caplog):
    caplog.set_level(logging.WARNING, logger="_rudivir.event_bus")
    t = topic()
    bus.subscribe(t, 42)
    bus.publish(DomainEvent("e", t, "a"))
    deadline = time.monotonic() + 10
    wanted = "Python event handler error: TypeError: 'int' object is not callable"
    while time.monotonic() < deadline:
        if any(r.getMessage() == wanted for r in caplog.records):
            break
        time.sleep(0.02)
    else:
        raise AssertionError("no handler warning")


def test_after_shutdown():
    b = NatsEventBus(URL, allow_plaintext=True)
    collector = Collector()
    b.subscribe(topic(), collector)
    b.shutdown(timeout_secs=2.5)
    assert isinstance(repr(b), str) and b.max_payload_bytes() > 0
    for call in (lambda: b.publish(DomainEvent("e", topic(), "a")), lambda: b.subscribe(topic(), collector)):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == "bus shutdown"
    with pytest.raises(ValueError, match="^timeout seconds must be"):
        b.shutdown(timeout_secs=-0.5)


def test_events_cross_buses_and_release_drains():
    t = topic()
    receiver = NatsEventBus(URL, allow_plaintext=True)
    collector = Collector()
    receiver.subscribe(t, collector)
    sender = NatsEventBus(URL, allow_plaintext=True)
    for i in range(5):
        sender.publish(DomainEvent("e", t, "a", {"i": i}))
    del sender  # released without an explicit shutdown
    got = collector.wait_for(5)
    assert sorted(g["payload"]["i"] for g in got) == list(range(5))
    receiver.shutdown()
    settle(0.1)


def test_threads_publish_concurrently(bus, collector):
    t = topic()
    bus.subscribe(t, collector)

    def worker():
        for _ in range(10):
            bus.publish(DomainEvent("e", t, "a"))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(collector.wait_for(40)) == 40


class _SilentBroker:
    """A loopback server that greets like a NATS server and answers pings, and then answers
    nothing else (no JetStream request gets a reply), or, with greet=False, says nothing."""

    def __init__(self, greet):
        import socket
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen()
        self.url = f"nats://127.0.0.1:{self._sock.getsockname()[1]}"
        self._greet = greet
        self._conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._conns.append(conn)
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        if not self._greet:
            return
        conn.sendall(b'INFO {"server_id":"silent","version":"2.9.10","proto":1,"headers":true,'
                     b'"max_payload":1048576,"jetstream":true}\r\n')
        pending = b""
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            pending += data
            while b"\r\n" in pending:
                line, pending = pending.split(b"\r\n", 1)
                if line.startswith(b"PING"):
                    conn.sendall(b"PONG\r\n")

    def close(self):
        self._sock.close()
        for conn in self._conns:
            conn.close()


@pytest.mark.parametrize("greet, message", [
    (False, "^backend unavailable: NATS connect failed: "),
    (True, "^backend unavailable: JetStream stream ensure failed: "),
])
def test_construction_is_bounded_by_connect_timeout(greet, message):
    broker = _SilentBroker(greet)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=message):
            NatsEventBus(broker.url, allow_plaintext=True, connect_timeout_secs=1.0)
        # The client's own JetStream wait alone is 5 s per request.
        assert time.monotonic() - started < 3.0
    finally:
        broker.close()
