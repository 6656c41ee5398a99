"""Helpers for tests that serve something on 127.0.0.1 while other test processes do the same.

A port picked by binding port 0 and closing the socket again can be taken by another process
before the server binds it, so servers here bind port 0 themselves and report the port they
got (`wait_bound`). Where a port must be known before the server starts (a child process, a
card that names its own address), `on_a_free_port` starts again on another port when the one
picked was taken meanwhile. `closed_port` holds a port nothing listens on, for tests that need
a refused connection."""
import contextlib
import errno
import socket
import time


def wait_bound(app, thread=None, deadline=30.0):
    """The port a starting Orlan app listens on, once it listens. Fails when `thread` (the one
    running start()) ends first or nothing listens within `deadline` seconds."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        port = app.bound_port()
        if port is not None:
            return port
        if thread is not None and not thread.is_alive():
            raise AssertionError("start() returned before the app listened")
        time.sleep(0.01)
    raise AssertionError(f"the app did not listen within {deadline} s")


def wait_until_up(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port}")


def _picked_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_in_use(error):
    """Whether `error` (an OSError, or a message naming it) says the address was already in use."""
    if isinstance(error, OSError) and error.errno == errno.EADDRINUSE:
        return True
    return "address already in use" in str(error).lower()


def on_a_free_port(start, attempts=20):
    """start(port) on a port picked now, again on another one while the picked port turns out
    to be taken (start raises, or returns an error, that says the address is in use). Returns
    what start returned."""
    for attempt in range(attempts):
        port = _picked_port()
        try:
            return start(port)
        except Exception as e:  # noqa: BLE001 - only an address in use is retried
            if not port_in_use(e) or attempt == attempts - 1:
                raise
    raise AssertionError("unreachable")


@contextlib.contextmanager
def closed_port():
    """A port on 127.0.0.1 that refuses connections for as long as the block runs: it is
    bound (without address reuse, so no other socket can bind it) but not listening."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]
