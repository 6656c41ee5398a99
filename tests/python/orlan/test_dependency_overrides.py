"""Replacing dependables of extractor handlers: the override map an Orlan application shares
with its handlers, and the with-block that swaps one dependable for a fake. Requests go
through an ASGI engine, which consumes the application, so every call below also shows the
methods working after the platform has been taken."""

import json
import logging
import time

import pytest

from rudivir._rudivir import Orlan, OrlanAsgiEngine, _OrlanOverride
from rudivir.orlan.extractors import Depends, State

LOGGER = "_rudivir.orlan"


def real():
    return "real"


def fake_a():
    return "a"


def fake_b():
    return "b"


@pytest.fixture
def served():
    """(app, ask): ask() answers what the handler's dependency gave on one request."""
    app = Orlan()
    app.handler_extract("dep", lambda v=Depends(real): {"v": v})
    engine = OrlanAsgiEngine(app)

    def ask():
        scope = {"type": "http", "method": "POST", "path": "/api/dep", "headers": [], "query_string": b""}
        start, *bodies = engine.dispatch(scope, [{"type": "http.request", "body": b"", "more_body": False}], None)
        assert start["status"] == 200
        return json.loads(b"".join(b["body"] for b in bodies))["v"]

    return app, ask


def test_overrides_reach_handlers_registered_earlier(served):
    app, ask = served
    assert ask() == "real"
    assert app.clear_dependency_override(real) is False
    app.set_dependency_override(real, fake_a)
    assert ask() == "a"
    assert app.dependency_overrides() == {id(real): fake_a}
    assert app.clear_dependency_override(real) is True
    assert app.clear_dependency_override(real) is False
    assert ask() == "real"


def test_with_blocks_restore_what_was_in_force(served):
    app, ask = served
    # nested blocks for one dependable unwind in order
    with app.override(real, fake_a):
        assert ask() == "a"
        with app.override(real, fake_b) as inner:
            assert isinstance(inner, _OrlanOverride)
            assert ask() == "b"
        assert ask() == "a"
    assert ask() == "real"
    assert app.dependency_overrides() == {}

    # a block over a standing override puts it back
    app.set_dependency_override(real, fake_a)
    with app.override(real, fake_b):
        assert ask() == "b"
    assert ask() == "a"

    # an exception in the block propagates and still restores
    with pytest.raises(KeyError):
        with app.override(real, fake_b):
            raise KeyError("x")
    assert ask() == "a"


def test_a_manager_serves_one_block(served):
    app, ask = served
    manager = app.override(real, fake_b)
    with manager:
        pass
    with pytest.raises(RuntimeError) as e:
        manager.__enter__()
    assert str(e.value) == (
        "orlan.override(...) context manager already entered; construct a fresh override() per with-block.")
    assert ask() == "real"
    # exit without enter finds no prior and removes whatever is stored for the key
    app.set_dependency_override(real, fake_a)
    assert app.override(real, fake_b).__exit__() is False
    assert ask() == "real"
    with pytest.raises(TypeError):
        _OrlanOverride()


def test_the_snapshot_is_a_copy_and_clear_removes_everything(served, caplog):
    app, ask = served
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    ask()  # the engine reads the logging levels before it waits
    app.set_dependency_override(real, fake_a)
    app.set_dependency_override(fake_b, fake_a)
    snapshot = app.dependency_overrides()
    del snapshot[id(real)]
    assert app.dependency_overrides() == {id(real): fake_a, id(fake_b): fake_a}
    assert app.clear_dependency_overrides() is None
    assert app.dependency_overrides() == {}
    assert ask() == "real"
    app.clear_dependency_overrides()

    def cleared():
        return [getattr(r, "cleared", None) for r in caplog.records
                if r.name == LOGGER and r.getMessage() == "orlan.dependency_overrides.clear"]

    deadline = time.monotonic() + 30
    while len(cleared()) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert cleared() == [2, 0]


def test_the_map_holds_the_fake_alive_but_not_the_dependable():
    import gc
    import weakref

    app = Orlan()

    class Fake:
        def __call__(self):
            return "fake"

    fake = Fake()
    witness = weakref.ref(fake)
    app.set_dependency_override(real, fake)
    del fake
    gc.collect()
    assert witness() is not None
    app.clear_dependency_overrides()
    gc.collect()
    assert witness() is None


def _state(s: State):
    return s


def test_state_rebinding_reaches_only_later_handlers():
    first, second = {"n": 1}, {"n": 2}
    app = Orlan(state=first)
    app.handler_extract("early", _state)
    app.set_state(None)
    assert app.state() is None
    app.handler_extract("unbound", _state)
    app.set_state(second)
    app.handler_extract("late", _state)
    engine = OrlanAsgiEngine(app)
    # set_state never looks at the platform: it works after the engine took it.
    app.set_state({"n": 3})

    def ask(name):
        scope = {"type": "http", "method": "POST", "path": f"/api/{name}", "headers": [], "query_string": b""}
        start, *bodies = engine.dispatch(scope, [{"type": "http.request", "body": b"", "more_body": False}], None)
        return start["status"], b"".join(b["body"] for b in bodies)

    assert ask("early") == (200, b'{"n":1}')
    assert ask("late") == (200, b'{"n":2}')
    assert ask("unbound")[0] != 200
