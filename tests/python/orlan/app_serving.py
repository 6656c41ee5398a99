"""An Orlan application serving on a background thread of the test, for the application
tests: serve(setup) builds the app on a free 127.0.0.1 port, lets setup register on it and
starts it; the fixture shuts every app down at the end and re-raises what start() raised."""

import threading
import time

import httpx
import pytest

from rudivir._rudivir import Orlan, OrlanConfig
from serving import wait_bound

LOGGER = "_rudivir.orlan"
CONSUMED = ("Orlan.start() has been called; this Orlan instance is no longer mutable. Construct a new "
            "Orlan() to register additional handlers, plugins, or routes.")


def wait_for(predicate, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def logged(caplog, message):
    return [r for r in caplog.records if r.name == LOGGER and r.getMessage() == message]


class Served:
    def __init__(self, app):
        self.app, self.errors = app, []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        self.port = wait_bound(app, self.thread)
        self.client = httpx.Client(base_url=f"http://127.0.0.1:{self.port}", timeout=10)

    def _serve(self):
        try:
            self.app.start()
        except BaseException as e:  # handed to the test by stop()
            self.errors.append(e)

    def stop(self):
        self.client.close()
        self.app.shutdown()
        self.thread.join(15)
        assert not self.thread.is_alive(), "start() did not return after shutdown()"
        assert not self.errors, self.errors


def new_app(**config):
    """An app on 127.0.0.1 and port 0: the served app's port is the one it bound."""
    return Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=2, **config))


def start_failure(app):
    """What start() raises for an app whose router cannot be built."""
    with pytest.raises(RuntimeError) as raised:
        app.start()
    return str(raised.value)


@pytest.fixture
def serve():
    running = []

    def start(setup=None, **config):
        app = new_app(**config)
        if setup is not None:
            setup(app)
        served = Served(app)
        running.append(served)
        return served

    yield start
    for served in running:
        if served.thread.is_alive():
            served.stop()
